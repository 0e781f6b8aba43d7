#include "remote/sftp/sftp_session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "remote/dial.h"
#include "remote/sftp/known_hosts.h"
#include "remote/sftp/sftp_messages.h"

namespace tovali::remote::sftp {
namespace {

using namespace std::chrono_literals;

constexpr auto kDialTimeout = 15s;
// How long a call waiting inside libssh may outlive its context before the
// connection is shut down under it.
constexpr auto kKillGrace = 80ms;
// 256-bit keys first, as strong as the ChaCha20-Poly1305 OpenSSH picks by
// default. AES-GCM leads because processors with AES instructions run it
// several times faster than ChaCha20 on both ends, which is what bounds a
// loopback or LAN stream; every common cipher stays available for servers
// without it.
constexpr const char* kCiphers =
    "aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes128-gcm@openssh.com,"
    "aes256-ctr,aes192-ctr,aes128-ctr";
// Our request ids live in the upper half, apart from libssh's own counter.
constexpr std::uint32_t kOwnIds = 0x80000000u;

bool IsStatusError(int sftp_code) {
  return sftp_code != SSH_FX_OK && sftp_code != SSH_FX_CONNECTION_LOST &&
         sftp_code != SSH_FX_NO_CONNECTION && sftp_code != SSH_FX_BAD_MESSAGE;
}

// The connection's deadline is often the context's own, so the watchdog may
// end the connection a moment before the context notices its deadline; the
// caller is then told about its context, as it would be a moment later.
std::optional<Error> ContextError(const ContextPtr& ctx) {
  if (ctx->Done()) return ctx->Err();
  if (auto own = ctx->Deadline(); own && Clock::now() >= *own) return errors::DeadlineExceeded();
  return std::nullopt;
}

}  // namespace

Error Lost(const std::string& detail) {
  return Error("SSH connection lost: " + detail, ErrorKind::kConnectionLost);
}

RemoteFile::~RemoteFile() { session_->CloseHandle(handle_); }

sftp_session Session::Held::Sftp() const {
  session_.io_mu_.AssertHeld();
  return session_.sftp_;
}

Error Session::Held::LastError(const std::string& what) const {
  session_.io_mu_.AssertHeld();
  return session_.LastError(what);
}

Result<std::shared_ptr<Session>> Session::Open(const ContextPtr& ctx, const Config& config,
                                               const std::string& known_hosts) {
  if (auto readable = ReadableKnownHosts(known_hosts); !readable) return Fail(readable.error());
  const std::string address = DialAddress(config.host, config.port);
  auto fd = DialTcp(ctx, config.host, config.port, kDialTimeout);
  if (!fd) return Fail(fd.error());

  std::shared_ptr<Session> s(new Session());
  // Nobody else sees the session before it is returned; the lock is for the
  // analysis of the fields it guards.
  MutexLock lock(s->io_mu_);
  s->fd_ = *fd;
  s->watch_fd_ = ::dup(*fd);
  s->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  s->pump_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  s->ssh_ = ssh_new();
  if (s->watch_fd_ < 0 || s->wake_fd_ < 0 || s->pump_fd_ < 0 || !s->ssh_) {
    if (!s->ssh_) ::close(s->fd_);
    return Fail(errors::FromErrno(errno, "socket"));
  }
  s->SetDeadline(Deadline(ctx));
  s->watchdog_ = std::jthread([raw = s.get()] { raw->Watch(); });

  socket_t socket = s->fd_;
  unsigned int port = static_cast<unsigned int>(config.port);
  bool process_config = false;
  ssh_options_set(s->ssh_, SSH_OPTIONS_FD, &socket);
  ssh_options_set(s->ssh_, SSH_OPTIONS_HOST, config.host.c_str());
  ssh_options_set(s->ssh_, SSH_OPTIONS_PORT, &port);
  if (!config.user.empty()) ssh_options_set(s->ssh_, SSH_OPTIONS_USER, config.user.c_str());
  ssh_options_set(s->ssh_, SSH_OPTIONS_KNOWNHOSTS, known_hosts.c_str());
  // Only the application's own file decides which keys are trusted.
  ssh_options_set(s->ssh_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s->ssh_, SSH_OPTIONS_PROCESS_CONFIG, &process_config);
  ssh_options_set(s->ssh_, SSH_OPTIONS_CIPHERS_C_S, kCiphers);
  ssh_options_set(s->ssh_, SSH_OPTIONS_CIPHERS_S_C, kCiphers);

  // Until the session is handed out, the connection is this caller's alone:
  // its context ending may shut the socket down at once.
  AfterDone stop = ctx->WhenDone([raw = s.get()] { raw->Shutdown(); });
  auto failure = [&](const std::string& what) -> Error {
    if (auto ended = ContextError(ctx)) return *ended;
    if (s->timed_out_) return Error("SSH connection to " + address + " timed out", ErrorKind::kConnectionLost);
    s->io_mu_.AssertHeld();
    return Error(what + ": " + ssh_get_error(s->ssh_));
  };

  if (ssh_connect(s->ssh_) != SSH_OK) return Fail(failure("SSH handshake with " + address + " failed"));
  if (auto checked = CheckHostKey(s->ssh_, known_hosts, address, config.trust); !checked) {
    return Fail(checked.error());
  }
  int auth = ssh_userauth_password(s->ssh_, nullptr, config.password.c_str());
  if (auth == SSH_AUTH_DENIED || auth == SSH_AUTH_PARTIAL) {
    return Fail("SSH login to " + address + " failed: check the user name and password");
  }
  if (auth != SSH_AUTH_SUCCESS) return Fail(failure("SSH login to " + address + " failed"));
  s->sftp_ = sftp_new(s->ssh_);
  if (!s->sftp_) return Fail(failure("Could not start SFTP on " + address));
  if (sftp_init(s->sftp_) != SSH_OK) return Fail(failure("Could not start SFTP on " + address));
  stop.reset();
  if (ctx->Done()) return Fail(ctx->Err());
  s->pump_ = std::jthread([raw = s.get()] { raw->Pump(); });
  return s;
}

Session::~Session() {
  Shutdown();
  stop_ = true;
  WakeWatchdog();
  WakePump();
  if (watchdog_.joinable()) watchdog_.join();
  if (pump_.joinable()) pump_.join();
  {
    MutexLock lock(io_mu_);
    // The socket is shut down, so these fail at once and only free memory.
    FailAll(EndedError());
    if (sftp_) sftp_free(sftp_);
    if (ssh_) ssh_free(ssh_);  // closes fd_
  }
  if (watch_fd_ >= 0) ::close(watch_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (pump_fd_ >= 0) ::close(pump_fd_);
}

void Session::SetDeadline(Clock::time_point deadline) {
  if (deadline < deadline_.Exchange(deadline)) WakeWatchdog();
}

void Session::Shutdown() {
  ended_ = true;
  if (watch_fd_ >= 0) ::shutdown(watch_fd_, SHUT_RDWR);
  WakeWatchdog();
  WakePump();
}

void Session::WakeWatchdog() {
  if (wake_fd_ < 0) return;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

void Session::WakePump() {
  if (pump_fd_ < 0) return;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(pump_fd_, &one, sizeof one);
}

// The background task of the connection: it notices the peer hanging up,
// ends the connection when its deadline passes, and shuts down calls that
// outlived their context.
void Session::Watch() {
  while (!stop_) {
    const auto now = Clock::now();
    const Clock::time_point deadline = deadline_.Load();
    const Clock::time_point limit = std::min(deadline, kill_at_.Load());
    if (now >= limit) {
      if (now >= deadline) timed_out_ = true;
      Shutdown();
      return;
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(limit - now) + 1ms;
    pollfd fds[2] = {{watch_fd_, POLLRDHUP, 0}, {wake_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(wait.count(), 1000)));
    if (n <= 0) continue;
    if (fds[1].revents & POLLIN) {
      std::uint64_t count;
      [[maybe_unused]] auto r = ::read(wake_fd_, &count, sizeof count);
    }
    if (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
      Shutdown();
      return;
    }
  }
}

AfterDone Session::Guard(const ContextPtr& ctx) {
  return ctx->WhenDone([this] {
    kill_at_.Store(Clock::now() + kKillGrace);
    WakeWatchdog();
  });
}

void Session::Disarm() { kill_at_.Store(Clock::time_point::max()); }

Error Session::LastError(const std::string& what) {
  if (ended_ && timed_out_) return EndedError();
  const char* text = ssh_get_error(ssh_);
  std::string detail = text && *text ? text : "the connection ended";
  if (ended_ || !ssh_is_connected(ssh_) || ssh_get_error_code(ssh_) == SSH_FATAL) return Lost(detail);
  int code = sftp_ ? sftp_get_error(sftp_) : SSH_FX_OK;
  if (!IsStatusError(code)) return Lost(detail);
  return StatusError(what, static_cast<std::uint32_t>(code), detail);
}

Error Session::EndedError() const {
  if (timed_out_) return Error("SSH connection timed out", ErrorKind::kConnectionLost);
  return Lost("the connection ended");
}

void Session::WaitReadable(const ContextPtr& ctx, Clock::duration timeout) {
  pollfd fds[2] = {{watch_fd_, POLLIN, 0}, {ctx->Fd(), POLLIN, 0}};
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  ::poll(fds, 2, static_cast<int>(ms));
}

Status Session::WithSession(const ContextPtr& ctx, const std::function<Status(Held&)>& call) {
  auto turn = LockUnder(call_mu_, ctx);
  if (!turn) return Fail(turn.error());
  Status result;
  callers_waiting_.fetch_add(1);
  {
    MutexLock lock(io_mu_);
    if (ended_) {
      result = Fail(LastError("sftp"));
    } else {
      AfterDone armed = Guard(ctx);
      result = Drain(ctx);
      if (result) {
        Held held(*this);
        result = call(held);
      }
      armed.reset();
      Disarm();
    }
  }
  callers_waiting_.fetch_sub(1);
  WakePump();
  if (!result) {
    if (auto ended = ContextError(ctx)) return Fail(*ended);
  }
  return result;
}

std::shared_ptr<Request> Session::MakeRequest(Request::Kind kind, std::string what) {
  auto request = std::make_shared<Request>();
  request->kind = kind;
  request->id = kOwnIds | (next_id_.fetch_add(1) & ~kOwnIds);
  request->what = std::move(what);
  return request;
}

Status Session::Post(std::shared_ptr<Request> request) {
  if (ended_) return Fail(EndedError());
  bool was_empty;
  {
    MutexLock lock(queue_mu_);
    was_empty = queued_.empty();
    queued_.push_back(std::move(request));
  }
  // A pump at work looks at the queue between answers; a resting one needs waking.
  if (was_empty) WakePump();
  return {};
}

void Session::CloseHandle(const std::string& handle) {
  if (ended_) return;
  auto request = MakeRequest(Request::Kind::kClose, "close");
  request->message = CloseMessage(request->id, handle);
  [[maybe_unused]] auto posted = Post(std::move(request));
}

Result<std::unique_ptr<RemoteFile>> Session::Open(const ContextPtr& ctx, const std::string& path) {
  if (ctx->Done()) return Fail(ctx->Err());
  auto request = MakeRequest(Request::Kind::kOpen, "open " + path);
  request->message = OpenMessage(request->id, path);
  if (auto posted = Post(request); !posted) return Fail(posted.error());
  if (!request->done.Wait(ctx)) {
    // The answer may have come meanwhile; its handle is then closed here.
    if (request->settled.exchange(true) && request->result) {
      RemoteFile unused(shared_from_this(), std::move(request->data), path);
    }
    return Fail(ctx->Err());
  }
  if (!request->result) {
    if (auto ended = ContextError(ctx)) return Fail(*ended);
    return Fail(request->result.error());
  }
  return std::make_unique<RemoteFile>(shared_from_this(), std::move(request->data), path);
}

Result<std::shared_ptr<Request>> Session::BeginRead(const RemoteFile& file, std::int64_t offset,
                                                    std::uint32_t length) {
  auto request = MakeRequest(Request::Kind::kRead, "read " + file.Path());
  request->offset = offset;
  request->length = length;
  request->message = ReadMessage(request->id, file.Handle(), offset, length);
  if (auto posted = Post(request); !posted) return Fail(posted.error());
  return request;
}

Result<std::size_t> Session::Await(const ContextPtr& ctx, const std::shared_ptr<Request>& request) {
  if (!request->done.Wait(ctx)) return Fail(ctx->Err());
  if (!request->result) {
    if (auto ended = ContextError(ctx)) return Fail(*ended);
  }
  return request->result;
}

}  // namespace tovali::remote::sftp
