// A bare TCP client for server tests that need to misbehave: send a request
// half, trickle it, announce a body and never send it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"

namespace tovali::test {

inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  return address;
}

// A blocking connection to 127.0.0.1:port; -1 when it fails.
inline int dial(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// False when the server has closed the connection.
inline bool send_text(int fd, std::string_view text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

struct Reply {
  std::string text;
  bool closed = false;  // the server closed the connection

  // The status code of the first response, 0 when there is none.
  int status() const {
    if (!text.starts_with("HTTP/1.1 ") || text.size() < 12) return 0;
    return std::stoi(text.substr(9, 3));
  }
};

// What the server sends until it closes the connection or `limit` passes.
inline Reply read_until_closed(int fd, Clock::duration limit) {
  Reply reply;
  const auto until = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return reply;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return reply;
    char chunk[4096];
    ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      reply.closed = true;
      return reply;
    }
    reply.text.append(chunk, static_cast<std::size_t>(got));
  }
}

// True when the server has closed the connection: a read would end at once.
inline bool closed_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

}  // namespace tovali::test
