#include "remote/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/tasks.h"

namespace tovali::remote {
namespace {

Error closed_error() { return Error("use of closed network connection"); }
Error timeout_error() { return Error("i/o timeout", ErrorKind::deadline_exceeded); }

// getaddrinfo cannot be interrupted, so it runs on a thread of its own and
// the caller stops waiting when its context ends.
Result<std::vector<sockaddr_storage>> resolve(const ContextPtr& ctx, const std::string& host,
                                              int port) {
  struct Lookup {
    std::mutex mu;
    std::vector<sockaddr_storage> found;  // guarded by mu
    int error = 0;                        // guarded by mu
    Signal done;
  };
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int error = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    {
      std::lock_guard lock(lookup->mu);
      lookup->error = error;
      for (addrinfo* a = list; a; a = a->ai_next) {
        sockaddr_storage address{};
        std::memcpy(&address, a->ai_addr, a->ai_addrlen);
        lookup->found.push_back(address);
      }
    }
    if (list) ::freeaddrinfo(list);
    lookup->done.fire();
  }).detach();
  if (!lookup->done.wait(ctx)) return fail(ctx->err());
  std::lock_guard lock(lookup->mu);
  if (lookup->error != 0 || lookup->found.empty()) {
    return fail("dial tcp: lookup " + host + ": " + ::gai_strerror(lookup->error));
  }
  return lookup->found;
}

socklen_t length_of(const sockaddr_storage& address) {
  return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

}  // namespace

Result<std::unique_ptr<TcpConn>> TcpConn::Dial(const ContextPtr& parent, const std::string& host,
                                               int port, Clock::duration timeout) {
  auto [ctx, end] = Context::with_timeout(parent, timeout);
  auto addresses = resolve(ctx, host, port);
  if (!addresses) {
    end();
    return fail(addresses.error());
  }
  Error last("dial tcp " + host + ": no address");
  for (const auto& address : *addresses) {
    int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last = errors::from_errno(errno, "socket");
      continue;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length_of(address)) != 0 &&
        errno != EINPROGRESS) {
      last = errors::from_errno(errno, "dial tcp");
      ::close(fd);
      continue;
    }
    pollfd fds[2] = {{fd, POLLOUT, 0}, {ctx->fd(), POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    if (ctx->done()) {
      ::close(fd);
      end();
      if (parent->done()) return fail(parent->err());
      return fail("dial tcp " + host + ":" + std::to_string(port) + ": i/o timeout");
    }
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) {
      last = errors::from_errno(error, "dial tcp", host + ":" + std::to_string(port));
      ::close(fd);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    end();
    return std::unique_ptr<TcpConn>(new TcpConn(fd));
  }
  end();
  return fail(last);
}

TcpConn::~TcpConn() { ::close(fd_); }

void TcpConn::Shutdown() {
  if (!shut_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

Status TcpConn::wait(short events) {
  for (;;) {
    if (shut_) return fail(closed_error());
    auto deadline = Clock::time_point(Clock::duration(deadline_.load()));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail(timeout_error());
    // Wake up now and then to notice a deadline moved earlier by another thread.
    int slice = static_cast<int>(std::min<std::int64_t>(left.count(), 100));
    pollfd fd = {fd_, events, 0};
    int ready = ::poll(&fd, 1, slice);
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) return fail(errors::from_errno(errno, "poll"));
  }
}

Result<std::size_t> TcpConn::Read(std::span<char> buffer) {
  for (;;) {
    if (auto ready = wait(POLLIN); !ready) return fail(ready.error());
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (shut_) return fail(closed_error());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return fail(errors::eof());
    if (errno != EAGAIN && errno != EINTR) return fail(errors::from_errno(errno, "read tcp"));
  }
}

Status TcpConn::WriteAll(std::string_view data) {
  while (!data.empty()) {
    if (auto ready = wait(POLLOUT); !ready) return ready;
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno != EAGAIN && errno != EINTR) {
      return fail(errors::from_errno(errno, "write tcp"));
    }
  }
  return {};
}

std::string TcpConn::peer_address() const {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) return "";
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr, text, sizeof text);
  } else {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr, text, sizeof text);
  }
  return text;
}

}  // namespace tovali::remote
