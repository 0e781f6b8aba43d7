#include "remote/smb/smb_dialect.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

#include "base/scope_exit.h"
#include "remote/dial.h"
#include "remote/entry.h"

namespace tovali::remote::smb {
namespace {

using namespace std::chrono_literals;

constexpr auto kProbeTimeout = 10s;

// An SMB1 NEGOTIATE request offering "NT LM 0.12" (SMB1) and the two SMB2
// dialect names; a server able to speak SMB2 answers in SMB2.
std::string NegotiateRequest() {
  std::string dialects;
  for (std::string_view name : {"NT LM 0.12", "SMB 2.002", "SMB 2.???"}) {
    dialects += '\x02';
    dialects += name;
    dialects += '\0';
  }
  std::string header(32, '\0');
  header.replace(0, 4, "\xFFSMB", 4);
  header[4] = '\x72';  // NEGOTIATE
  header[9] = '\x18';  // canonical path names, case-insensitive
  header[10] = '\x01';  // long names
  header[11] = '\x48';  // NT status codes, extended security
  std::string body;
  body += '\0';  // no parameter words
  body += static_cast<char>(dialects.size() & 0xFF);
  body += static_cast<char>(dialects.size() >> 8);
  body += dialects;
  const std::size_t length = header.size() + body.size();
  std::string packet = {'\0', static_cast<char>((length >> 16) & 0xFF), static_cast<char>((length >> 8) & 0xFF),
                        static_cast<char>(length & 0xFF)};
  return packet + header + body;
}

// Fills `buffer` from the socket, waiting beside the context.
Status ReadFull(const ContextPtr& ctx, int fd, std::span<char> buffer, Clock::time_point give_up) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now());
    if (left.count() <= 0) return Fail(Error("The SMB server did not answer in time", ErrorKind::kDeadlineExceeded));
    pollfd fds[2] = {{fd, POLLIN, 0}, {ctx->Fd(), POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000))) < 0 && errno != EINTR) {
      return Fail(errors::FromErrno(errno, "poll"));
    }
    if (ctx->Done()) return Fail(ctx->Err());
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::recv(fd, buffer.data() + got, buffer.size() - got, 0);
    if (n == 0) return Fail(errors::UnexpectedEof());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errors::FromErrno(errno, "recv"));
    }
    got += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Result<bool> ChoosesSmb1(const ContextPtr& ctx, const std::string& address, int port) {
  const auto give_up = std::min(Deadline(ctx), Clock::now() + kProbeTimeout);
  auto fd = DialTcp(ctx, address, port, give_up - Clock::now());
  if (!fd) return Fail(fd.error());
  ScopeExit close([&] { ::close(*fd); });
  const std::string request = NegotiateRequest();
  if (::send(*fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return Fail(errors::FromErrno(errno, "send"));
  }
  // The session header, then the protocol's four-byte signature.
  std::array<char, 8> start{};
  if (auto read = ReadFull(ctx, *fd, start, give_up); !read) return Fail(read.error());
  const std::string_view signature(start.data() + 4, 4);
  if (signature == "\xFFSMB") return true;
  if (signature == "\xFESMB") return false;
  return Fail("The server did not answer as an SMB server");
}

}  // namespace tovali::remote::smb
