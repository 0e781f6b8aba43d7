#include "remote/sftp/sftp_session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "remote/sftp/known_hosts.h"
#include "remote/dial.h"

namespace tovali::remote::sftp {
namespace {

using namespace std::chrono_literals;

constexpr auto kDialTimeout = 15s;
// How long a call waiting inside libssh may outlive its context before the
// connection is shut down under it.
constexpr auto kKillGrace = 80ms;
// The longest a waiting thread sleeps before looking at its context again.
constexpr auto kWaitSlice = 20ms;
constexpr const char* kCiphers =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,"
    "aes128-ctr,aes192-ctr,aes256-ctr";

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

RemoteFile::~RemoteFile() {
  std::lock_guard lock(session_->io_mu_);
  session_->to_close_.push_back(file_);
}

Result<std::shared_ptr<Session>> Session::Open(const ContextPtr& ctx, const Config& config,
                                               const std::string& known_hosts) {
  if (auto readable = ReadableKnownHosts(known_hosts); !readable) return Fail(readable.error());
  const std::string address = DialAddress(config.host, config.port);
  auto fd = DialTcp(ctx, config.host, config.port, kDialTimeout);
  if (!fd) return Fail(fd.error());

  std::shared_ptr<Session> s(new Session());
  s->fd_ = *fd;
  s->watch_fd_ = ::dup(*fd);
  s->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  s->ssh_ = ssh_new();
  if (s->watch_fd_ < 0 || s->wake_fd_ < 0 || !s->ssh_) {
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
  // AES-GCM first: processors with AES instructions run it several times
  // faster than ChaCha20 on both ends, which is what bounds a loopback or LAN
  // stream; every common cipher stays available for servers without it.
  ssh_options_set(s->ssh_, SSH_OPTIONS_CIPHERS_C_S, kCiphers);
  ssh_options_set(s->ssh_, SSH_OPTIONS_CIPHERS_S_C, kCiphers);

  // Until the session is handed out, the connection is this caller's alone:
  // its context ending may shut the socket down at once.
  AfterDone stop = ctx->WhenDone([raw = s.get()] { raw->Shutdown(); });
  auto failure = [&](const std::string& what) -> Error {
    if (auto ended = ContextError(ctx)) return *ended;
    if (s->timed_out_) return Error("SSH connection to " + address + " timed out", ErrorKind::kConnectionLost);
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
  return s;
}

Session::~Session() {
  Shutdown();
  stop_ = true;
  WakeWatchdog();
  if (watchdog_.joinable()) watchdog_.join();
  {
    std::lock_guard lock(io_mu_);
    // The socket is shut down, so these fail at once and only free memory.
    for (sftp_file file : to_close_) sftp_close(file);
    to_close_.clear();
    pending_.clear();
    if (sftp_) sftp_free(sftp_);
    if (ssh_) ssh_free(ssh_);  // closes fd_
  }
  if (watch_fd_ >= 0) ::close(watch_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Session::SetDeadline(Clock::time_point deadline) {
  if (deadline < deadline_.Exchange(deadline)) WakeWatchdog();
}

void Session::Shutdown() {
  ended_ = true;
  if (watch_fd_ >= 0) ::shutdown(watch_fd_, SHUT_RDWR);
  WakeWatchdog();
}

void Session::WakeWatchdog() {
  if (wake_fd_ < 0) return;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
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

Result<std::unique_lock<CancellableMutex>> Session::Lock(const ContextPtr& ctx) {
  return LockUnder(io_mu_, ctx);
}

Error Session::LastError(const std::string& what) {
  if (ended_ && timed_out_) return Error("SSH connection timed out", ErrorKind::kConnectionLost);
  const char* text = ssh_get_error(ssh_);
  std::string detail = text && *text ? text : "the connection ended";
  if (ended_ || !ssh_is_connected(ssh_) || ssh_get_error_code(ssh_) == SSH_FATAL) return Lost(detail);
  int code = sftp_ ? sftp_get_error(sftp_) : SSH_FX_OK;
  switch (code) {
    case SSH_FX_NO_SUCH_FILE:
    case SSH_FX_NO_SUCH_PATH:
      return Error(what + ": file does not exist", ErrorKind::kNotExist);
    case SSH_FX_PERMISSION_DENIED:
      return Error(what + ": permission denied", ErrorKind::kPermissionDenied);
    case SSH_FX_FILE_ALREADY_EXISTS:
      return Error(what + ": file already exists", ErrorKind::kExists);
    default:
      if (!IsStatusError(code)) return Lost(detail);
      return Error(what + ": " + detail);
  }
}

void Session::NotifyProgress() {
  {
    std::lock_guard lock(progress_mu_);
    ++progress_;
  }
  progress_cv_.notify_all();
}

void Session::FailPending(const Error& error) {
  for (auto& request : pending_) {
    request->done = true;
    request->result = Fail(error);
  }
  pending_.clear();
}

void Session::Pump() {
  while (!pending_.empty()) {
    auto& request = pending_.front();
    // libssh remembers an earlier end of file on the handle and would then
    // answer 0 without collecting this request's answer from the wire.
    request->file->eof = 0;
    request->data.resize(request->length);
    int rc = sftp_async_read(request->file, request->data.data(), request->length, request->id);
    if (rc == SSH_AGAIN) {
      // Keep going while bytes are arriving; give the lock up once the socket is dry.
      pollfd fd{watch_fd_, POLLIN, 0};
      if (::poll(&fd, 1, 0) > 0 && !ended_) continue;
      return;
    }
    if (rc < 0) {
      Error error = LastError("read " + std::string(request->file->name ? request->file->name : ""));
      if (ended_ || !ssh_is_connected(ssh_) || ssh_get_error_code(ssh_) == SSH_FATAL) {
        Shutdown();
        FailPending(error);
        return;
      }
      request->result = Fail(error);
      request->data.clear();
    } else {
      request->data.resize(static_cast<std::size_t>(rc));
      request->result = static_cast<std::size_t>(rc);
    }
    request->done = true;
    pending_.pop_front();
  }
}

Status Session::Drain(const ContextPtr& ctx, std::unique_lock<CancellableMutex>&) {
  while (!pending_.empty()) {
    Pump();
    if (pending_.empty()) break;
    if (ended_) {
      FailPending(LastError("read"));
      break;
    }
    if (ctx->Done()) return Fail(ctx->Err());
    WaitReadable(ctx, kWaitSlice);
  }
  return {};
}

void Session::CloseDeferred() {
  for (sftp_file file : to_close_) sftp_close(file);
  to_close_.clear();
}

void Session::WaitReadable(const ContextPtr& ctx, Clock::duration timeout) {
  pollfd fds[2] = {{watch_fd_, POLLIN, 0}, {ctx->Fd(), POLLIN, 0}};
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  ::poll(fds, 2, static_cast<int>(ms));
}

Status Session::WithSession(const ContextPtr& ctx, const std::function<Status(sftp_session)>& call) {
  auto held = Lock(ctx);
  if (!held) return Fail(held.error());
  if (ended_) return Fail(LastError("sftp"));
  AfterDone armed = Guard(ctx);
  Status result = Drain(ctx, *held);
  if (result) {
    CloseDeferred();
    result = call(sftp_);
  }
  armed.reset();
  Disarm();
  held->unlock();
  NotifyProgress();
  if (!result) {
    if (auto ended = ContextError(ctx)) return Fail(*ended);
  }
  return result;
}

Result<std::unique_ptr<RemoteFile>> Session::Open(const ContextPtr& ctx, const std::string& path) {
  sftp_file file = nullptr;
  auto opened = WithSession(ctx, [&](sftp_session sftp) -> Status {
    file = sftp_open(sftp, path.c_str(), O_RDONLY, 0);
    if (!file) return Fail(LastError("open " + path));
    sftp_file_set_nonblocking(file);
    return {};
  });
  if (!opened) {
    if (file) {
      std::lock_guard lock(io_mu_);
      to_close_.push_back(file);
    }
    return Fail(opened.error());
  }
  return std::make_unique<RemoteFile>(shared_from_this(), file);
}

Result<std::shared_ptr<ReadRequest>> Session::BeginRead(const ContextPtr& ctx, const RemoteFile& file,
                                                         std::int64_t offset, std::uint32_t length) {
  auto held = Lock(ctx);
  if (!held) return Fail(held.error());
  if (ended_) return Fail(LastError("read"));
  AfterDone armed = Guard(ctx);
  sftp_seek64(file.Handle(), static_cast<std::uint64_t>(offset));
  int id = sftp_async_read_begin(file.Handle(), length);
  armed.reset();
  Disarm();
  if (id < 0) {
    Error error = LastError("read");
    if (ended_ || !ssh_is_connected(ssh_)) Shutdown();
    return Fail(error);
  }
  auto request = std::make_shared<ReadRequest>();
  request->file = file.Handle();
  request->offset = offset;
  request->length = length;
  request->id = static_cast<std::uint32_t>(id);
  pending_.push_back(request);
  return request;
}

Result<std::size_t> Session::Await(const ContextPtr& ctx, const std::shared_ptr<ReadRequest>& request) {
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lock(progress_mu_);
      seen = progress_;
    }
    auto held = Lock(ctx);
    if (!held) return Fail(held.error());
    if (!request->done && !ended_) {
      AfterDone armed = Guard(ctx);
      Pump();
      armed.reset();
      Disarm();
    }
    if (request->done || ended_) {
      if (!request->done) FailPending(LastError("read"));
      auto result = request->result;
      held->unlock();
      NotifyProgress();
      if (!result) {
        if (auto ended = ContextError(ctx)) return Fail(*ended);
      }
      return result;
    }
    if (ctx->Done()) return Fail(ctx->Err());
    // Nothing for us yet: one thread waits for the socket, the others for its progress.
    bool expected = false;
    if (pumping_.compare_exchange_strong(expected, true)) {
      held->unlock();
      NotifyProgress();
      WaitReadable(ctx, kWaitSlice);
      pumping_ = false;
    } else {
      held->unlock();
      std::unique_lock lock(progress_mu_);
      progress_cv_.wait_for(lock, kWaitSlice, [&] { return progress_ != seen; });
    }
    if (ctx->Done()) return Fail(ctx->Err());
  }
}

}  // namespace tovali::remote::sftp
