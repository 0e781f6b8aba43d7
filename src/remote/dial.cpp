#include "remote/dial.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/tasks.h"

namespace tovali::remote {
namespace {

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = 0;
};

// getaddrinfo cannot be interrupted, so it runs on a thread of its own and
// the caller stops waiting when its context ends.
Result<std::vector<Address>> Resolve(const ContextPtr& ctx, const std::string& host, int port) {
  struct Lookup {
    Mutex mu;
    std::vector<Address> found GUARDED_BY(mu);
    int error GUARDED_BY(mu) = 0;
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
      MutexLock lock(lookup->mu);
      lookup->error = error;
      for (addrinfo* a = list; a; a = a->ai_next) {
        Address address;
        std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
        address.length = a->ai_addrlen;
        address.family = a->ai_family;
        lookup->found.push_back(address);
      }
    }
    if (list) ::freeaddrinfo(list);
    lookup->done.Fire();
  }).detach();
  if (!lookup->done.Wait(ctx)) return Fail(ctx->Err());
  MutexLock lock(lookup->mu);
  if (lookup->error != 0 || lookup->found.empty()) {
    return Fail("Could not find the server " + host + ": " + ::gai_strerror(lookup->error));
  }
  return lookup->found;
}

// One non-blocking connect, waited for with poll beside the context's descriptor.
Result<int> ConnectOne(const ContextPtr& ctx, const Address& address, Clock::time_point give_up) {
  int fd = ::socket(address.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(errors::FromErrno(errno, "socket"));
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length);
  if (rc != 0 && errno != EINPROGRESS) {
    int code = errno;
    ::close(fd);
    return Fail(errors::FromErrno(code));
  }
  while (rc != 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now());
    if (left.count() <= 0) {
      ::close(fd);
      return Fail(Error("connection timed out", ErrorKind::kDeadlineExceeded));
    }
    pollfd fds[2] = {{fd, POLLOUT, 0}, {ctx->Fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) {
      int code = errno;
      ::close(fd);
      return Fail(errors::FromErrno(code, "poll"));
    }
    if (ctx->Done()) {
      ::close(fd);
      return Fail(ctx->Err());
    }
    if (n > 0 && fds[0].revents != 0) {
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) {
        ::close(fd);
        return Fail(errors::FromErrno(error));
      }
      rc = 0;
    }
  }
  // Callers wait with poll or a shutdown of their own; libssh wants a blocking socket.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

std::string DialAddress(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

Result<int> DialTcp(const ContextPtr& ctx, const std::string& host, int port, Clock::duration timeout) {
  const auto give_up = Clock::now() + timeout;
  const std::string address = DialAddress(host, port);
  auto found = Resolve(ctx, host, port);
  if (!found) return Fail(found.error());
  Error last;
  for (const auto& candidate : *found) {
    auto fd = ConnectOne(ctx, candidate, give_up);
    if (fd) return fd;
    if (fd.error().IsContextError() && ctx->Done()) return Fail(fd.error());
    last = fd.error();
  }
  return Fail(Error::Wrap("Could not connect to " + address, last));
}

Result<std::string> ResolveNumeric(const ContextPtr& ctx, const std::string& host) {
  auto found = Resolve(ctx, host, 0);
  if (!found) return Fail(found.error());
  const Address* chosen = &found->front();
  for (const auto& candidate : *found) {
    if (candidate.family == AF_INET) {
      chosen = &candidate;
      break;
    }
  }
  char text[NI_MAXHOST];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&chosen->storage), chosen->length, text, sizeof text, nullptr,
                    0, NI_NUMERICHOST) != 0) {
    return Fail("Could not find the server " + host);
  }
  return std::string(text);
}

}  // namespace tovali::remote
