// A bare TCP client for server tests that need to misbehave: send a request
// half, trickle it, announce a body and never send it, flood the server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// One response on a kept connection: the head, then a body of its
// Content-Length, all within `limit`. Status 0 when it did not come whole.
inline Reply read_response(int fd, Clock::duration limit) {
  Reply reply;
  const auto until = Clock::now() + limit;
  std::string text;
  std::size_t want = std::string::npos;  // the whole response's size, once the head is in
  while (text.size() < want) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return reply;
    char chunk[65536];
    ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      reply.closed = true;
      return reply;
    }
    text.append(chunk, static_cast<std::size_t>(got));
    if (auto end = text.find("\r\n\r\n"); want == std::string::npos && end != std::string::npos) {
      auto at = text.find("\r\nContent-Length: ");
      std::size_t length = at < end ? std::stoul(text.substr(at + 18)) : 0;
      want = end + 4 + length;
    }
  }
  reply.text = std::move(text);
  return reply;
}

// Clients without the right to anything that pipeline requests and never
// read the answers, on `connections` connections at once; each one the
// server closes is opened again at once, for as long as the flood lasts.
class Flood {
 public:
  Flood(std::uint16_t port, std::string request, int connections)
      : thread_([this, port, request = std::move(request), connections](std::stop_token stop) {
          Run(stop, port, request, connections);
        }) {}
  // Stops the flood and closes its connections.
  ~Flood() { thread_.request_stop(); }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  // Connections the server has closed so far.
  int Closed() const { return closed_; }
  // Requests sent so far.
  long Sent() const { return sent_; }

 private:
  void Run(const std::stop_token& stop, std::uint16_t port, const std::string& request,
           int connections) {
    std::string batch;
    for (int i = 0; i < 64; ++i) batch += request;
    const sockaddr_in address = loopback(port);
    std::vector<pollfd> fds(static_cast<std::size_t>(connections), pollfd{-1, 0, 0});
    // Where each connection is in its batch, so no request is sent torn.
    std::vector<std::size_t> at(fds.size(), 0);
    while (!stop.stop_requested()) {
      for (auto& p : fds) {
        if (p.fd >= 0) continue;
        at[static_cast<std::size_t>(&p - fds.data())] = 0;
        p.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (p.fd >= 0) {
          (void)::connect(p.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        }
        p.events = POLLOUT | POLLRDHUP;
      }
      if (::poll(fds.data(), fds.size(), 10) < 0 && errno != EINTR) break;
      for (auto& p : fds) {
        if (p.fd < 0) continue;
        std::size_t& offset = at[static_cast<std::size_t>(&p - fds.data())];
        if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
          ::close(p.fd);
          p.fd = -1;
          ++closed_;
        } else if ((p.revents & POLLOUT) != 0) {
          ssize_t n = ::send(p.fd, batch.data() + offset, batch.size() - offset,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n <= 0) continue;
          sent_ += static_cast<long>((offset + static_cast<std::size_t>(n)) / request.size() -
                                     offset / request.size());
          offset = (offset + static_cast<std::size_t>(n)) % batch.size();
        }
      }
      // Paced, so the flood holds its connections without taking every processor.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (auto& p : fds) {
      if (p.fd >= 0) ::close(p.fd);
    }
  }

  std::atomic<int> closed_ = 0;
  std::atomic<long> sent_ = 0;
  std::jthread thread_;  // last: it runs on the fields above
};

}  // namespace tovali::test
