/*
 * Makes blocking-style reads and writes on a non-blocking socket that another thread can stop.
 * Read and WriteAll first go through Wait, which polls in short slices and looks at the shut flag
 * and the deadline each time, and then try one recv or send. Shutdown sets the flag and shuts the
 * socket down but leaves the descriptor open; only the destructor closes it, so its number cannot
 * be reused while the object lives.
 */
#include "remote/ftp/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "remote/dial.h"

namespace tovali::remote {
namespace {

Error ClosedError() { return Error("use of closed network connection"); }
Error TimeoutError() { return Error("i/o timeout", ErrorKind::kDeadlineExceeded); }

}  // namespace

Result<std::unique_ptr<TcpConn>> TcpConn::Dial(const ContextPtr& ctx, const std::string& host,
                                               int port, Clock::duration timeout) {
  auto fd = DialTcp(ctx, host, port, timeout);
  if (!fd) return Fail(fd.error());
  // Reads and writes wait with poll under the connection's deadline.
  ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) | O_NONBLOCK);
  return std::unique_ptr<TcpConn>(new TcpConn(*fd));
}

// No other thread may still be using the object, as the descriptor's number can be given to
// another file right after this.
TcpConn::~TcpConn() { ::close(fd_); }

void TcpConn::Shutdown() {
  // The flag is set before the socket is shut down, so a thread that this wakes finds it set and
  // reports a closed connection, not an end of data. The exchange makes repeated calls harmless.
  if (!shut_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

Status TcpConn::Wait(short events) {
  for (;;) {
    if (shut_) return Fail(ClosedError());
    const auto deadline = deadline_.Load();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The cast rounds down, so less than a millisecond left already counts as timed out.
    if (left.count() <= 0) return Fail(TimeoutError());
    // Wake up now and then to notice a deadline moved earlier by another thread.
    int slice = static_cast<int>(std::min<std::int64_t>(left.count(), 100));
    pollfd fd = {fd_, events, 0};
    int ready = ::poll(&fd, 1, slice);
    // poll also returns a positive count for an error or a hang-up; the recv or send that follows
    // then reports the cause.
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) return Fail(errors::FromErrno(errno, "poll"));
  }
}

Result<std::size_t> TcpConn::Read(std::span<char> buffer) {
  for (;;) {
    if (auto ready = Wait(POLLIN); !ready) return Fail(ready.error());
    // The buffer must not be empty: recv would return 0 for it, which is taken for the end of the
    // data.
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (shut_) return Fail(ClosedError());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return Fail(errors::Eof());
    // A socket reported as ready may still have nothing to give, so EAGAIN goes back to waiting.
    if (errno != EAGAIN && errno != EINTR) return Fail(errors::FromErrno(errno, "read tcp"));
  }
}

Status TcpConn::WriteAll(std::string_view data) {
  while (!data.empty()) {
    if (auto ready = Wait(POLLOUT); !ready) return ready;
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the process. send may take only part of the data, and the loop continues with the rest.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno != EAGAIN && errno != EINTR) {
      return Fail(errors::FromErrno(errno, "write tcp"));
    }
  }
  return {};
}

std::string TcpConn::PeerAddress() const {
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
