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

constexpr auto DialTimeout = 15s;
// How long a call waiting inside libssh may outlive its context before the
// connection is shut down under it.
constexpr auto KillGrace = 80ms;
// The longest a waiting thread sleeps before looking at its context again.
constexpr auto WaitSlice = 20ms;
constexpr const char* Ciphers =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,"
    "aes128-ctr,aes192-ctr,aes256-ctr";

bool is_status_error(int sftp_code) {
  return sftp_code != SSH_FX_OK && sftp_code != SSH_FX_CONNECTION_LOST &&
         sftp_code != SSH_FX_NO_CONNECTION && sftp_code != SSH_FX_BAD_MESSAGE;
}

// The connection's deadline is often the context's own, so the watchdog may
// end the connection a moment before the context notices its deadline; the
// caller is then told about its context, as it would be a moment later.
std::optional<Error> context_error(const ContextPtr& ctx) {
  if (ctx->done()) return ctx->err();
  if (auto own = ctx->deadline(); own && Clock::now() >= *own) return errors::deadline_exceeded();
  return std::nullopt;
}

}  // namespace

Error lost(const std::string& detail) {
  return Error("SSH connection lost: " + detail, ErrorKind::connection_lost);
}

RemoteFile::~RemoteFile() {
  std::lock_guard lock(session_->io_mu_);
  session_->to_close_.push_back(file_);
}

Result<std::shared_ptr<Session>> Session::Open(const ContextPtr& ctx, const Config& config,
                                               const std::string& known_hosts) {
  if (auto readable = readable_known_hosts(known_hosts); !readable) return fail(readable.error());
  const std::string address = dial_address(config.Host, config.Port);
  auto fd = dial_tcp(ctx, config.Host, config.Port, DialTimeout);
  if (!fd) return fail(fd.error());

  std::shared_ptr<Session> s(new Session());
  s->fd_ = *fd;
  s->watch_fd_ = ::dup(*fd);
  s->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  s->ssh_ = ssh_new();
  if (s->watch_fd_ < 0 || s->wake_fd_ < 0 || !s->ssh_) {
    if (!s->ssh_) ::close(s->fd_);
    return fail(errors::from_errno(errno, "socket"));
  }
  s->set_deadline(deadline(ctx));
  s->watchdog_ = std::jthread([raw = s.get()] { raw->watch(); });

  socket_t socket = s->fd_;
  unsigned int port = static_cast<unsigned int>(config.Port);
  bool process_config = false;
  ssh_options_set(s->ssh_, SSH_OPTIONS_FD, &socket);
  ssh_options_set(s->ssh_, SSH_OPTIONS_HOST, config.Host.c_str());
  ssh_options_set(s->ssh_, SSH_OPTIONS_PORT, &port);
  if (!config.User.empty()) ssh_options_set(s->ssh_, SSH_OPTIONS_USER, config.User.c_str());
  ssh_options_set(s->ssh_, SSH_OPTIONS_KNOWNHOSTS, known_hosts.c_str());
  // Only the application's own file decides which keys are trusted.
  ssh_options_set(s->ssh_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s->ssh_, SSH_OPTIONS_PROCESS_CONFIG, &process_config);
  // AES-GCM first: processors with AES instructions run it several times
  // faster than ChaCha20 on both ends, which is what bounds a loopback or LAN
  // stream; every common cipher stays available for servers without it.
  ssh_options_set(s->ssh_, SSH_OPTIONS_CIPHERS_C_S, Ciphers);
  ssh_options_set(s->ssh_, SSH_OPTIONS_CIPHERS_S_C, Ciphers);

  // Until the session is handed out, the connection is this caller's alone:
  // its context ending may shut the socket down at once.
  AfterDone stop = ctx->after_done([raw = s.get()] { raw->shutdown(); });
  auto failure = [&](const std::string& what) -> Error {
    if (auto ended = context_error(ctx)) return *ended;
    if (s->timed_out_) return Error("SSH connection to " + address + " timed out", ErrorKind::connection_lost);
    return Error(what + ": " + ssh_get_error(s->ssh_));
  };

  if (ssh_connect(s->ssh_) != SSH_OK) return fail(failure("SSH handshake with " + address + " failed"));
  if (auto checked = check_host_key(s->ssh_, known_hosts, address, config.Trust); !checked) {
    return fail(checked.error());
  }
  int auth = ssh_userauth_password(s->ssh_, nullptr, config.Password.c_str());
  if (auth == SSH_AUTH_DENIED || auth == SSH_AUTH_PARTIAL) {
    return fail("SSH login to " + address + " failed: check the user name and password");
  }
  if (auth != SSH_AUTH_SUCCESS) return fail(failure("SSH login to " + address + " failed"));
  s->sftp_ = sftp_new(s->ssh_);
  if (!s->sftp_) return fail(failure("Could not start SFTP on " + address));
  if (sftp_init(s->sftp_) != SSH_OK) return fail(failure("Could not start SFTP on " + address));
  stop.reset();
  if (ctx->done()) return fail(ctx->err());
  return s;
}

Session::~Session() {
  shutdown();
  stop_ = true;
  wake_watchdog();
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

void Session::set_deadline(Clock::time_point deadline) {
  if (deadline < deadline_.Exchange(deadline)) wake_watchdog();
}

void Session::shutdown() {
  ended_ = true;
  if (watch_fd_ >= 0) ::shutdown(watch_fd_, SHUT_RDWR);
  wake_watchdog();
}

void Session::wake_watchdog() {
  if (wake_fd_ < 0) return;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

// The background task of the connection: it notices the peer hanging up,
// ends the connection when its deadline passes, and shuts down calls that
// outlived their context.
void Session::watch() {
  while (!stop_) {
    const auto now = Clock::now();
    const Clock::time_point deadline = deadline_.Load();
    const Clock::time_point limit = std::min(deadline, kill_at_.Load());
    if (now >= limit) {
      if (now >= deadline) timed_out_ = true;
      shutdown();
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
      shutdown();
      return;
    }
  }
}

AfterDone Session::guard(const ContextPtr& ctx) {
  return ctx->after_done([this] {
    kill_at_.Store(Clock::now() + KillGrace);
    wake_watchdog();
  });
}

void Session::disarm() { kill_at_.Store(Clock::time_point::max()); }

Result<std::unique_lock<CancellableMutex>> Session::lock(const ContextPtr& ctx) {
  return LockUnder(io_mu_, ctx);
}

Error Session::last_error(const std::string& what) {
  if (ended_ && timed_out_) return Error("SSH connection timed out", ErrorKind::connection_lost);
  const char* text = ssh_get_error(ssh_);
  std::string detail = text && *text ? text : "the connection ended";
  if (ended_ || !ssh_is_connected(ssh_) || ssh_get_error_code(ssh_) == SSH_FATAL) return lost(detail);
  int code = sftp_ ? sftp_get_error(sftp_) : SSH_FX_OK;
  switch (code) {
    case SSH_FX_NO_SUCH_FILE:
    case SSH_FX_NO_SUCH_PATH:
      return Error(what + ": file does not exist", ErrorKind::not_exist);
    case SSH_FX_PERMISSION_DENIED:
      return Error(what + ": permission denied", ErrorKind::permission_denied);
    case SSH_FX_FILE_ALREADY_EXISTS:
      return Error(what + ": file already exists", ErrorKind::exists);
    default:
      if (!is_status_error(code)) return lost(detail);
      return Error(what + ": " + detail);
  }
}

void Session::notify_progress() {
  {
    std::lock_guard lock(progress_mu_);
    ++progress_;
  }
  progress_cv_.notify_all();
}

void Session::fail_pending(const Error& error) {
  for (auto& request : pending_) {
    request->done = true;
    request->result = fail(error);
  }
  pending_.clear();
}

void Session::pump() {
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
      Error error = last_error("read " + std::string(request->file->name ? request->file->name : ""));
      if (ended_ || !ssh_is_connected(ssh_) || ssh_get_error_code(ssh_) == SSH_FATAL) {
        shutdown();
        fail_pending(error);
        return;
      }
      request->result = fail(error);
      request->data.clear();
    } else {
      request->data.resize(static_cast<std::size_t>(rc));
      request->result = static_cast<std::size_t>(rc);
    }
    request->done = true;
    pending_.pop_front();
  }
}

Status Session::drain(const ContextPtr& ctx, std::unique_lock<CancellableMutex>&) {
  while (!pending_.empty()) {
    pump();
    if (pending_.empty()) break;
    if (ended_) {
      fail_pending(last_error("read"));
      break;
    }
    if (ctx->done()) return fail(ctx->err());
    wait_readable(ctx, WaitSlice);
  }
  return {};
}

void Session::close_deferred() {
  for (sftp_file file : to_close_) sftp_close(file);
  to_close_.clear();
}

void Session::wait_readable(const ContextPtr& ctx, Clock::duration timeout) {
  pollfd fds[2] = {{watch_fd_, POLLIN, 0}, {ctx->fd(), POLLIN, 0}};
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  ::poll(fds, 2, static_cast<int>(ms));
}

Status Session::with_session(const ContextPtr& ctx, const std::function<Status(sftp_session)>& call) {
  auto held = lock(ctx);
  if (!held) return fail(held.error());
  if (ended_) return fail(last_error("sftp"));
  AfterDone armed = guard(ctx);
  Status result = drain(ctx, *held);
  if (result) {
    close_deferred();
    result = call(sftp_);
  }
  armed.reset();
  disarm();
  held->unlock();
  notify_progress();
  if (!result) {
    if (auto ended = context_error(ctx)) return fail(*ended);
  }
  return result;
}

Result<std::unique_ptr<RemoteFile>> Session::open(const ContextPtr& ctx, const std::string& path) {
  sftp_file file = nullptr;
  auto opened = with_session(ctx, [&](sftp_session sftp) -> Status {
    file = sftp_open(sftp, path.c_str(), O_RDONLY, 0);
    if (!file) return fail(last_error("open " + path));
    sftp_file_set_nonblocking(file);
    return {};
  });
  if (!opened) {
    if (file) {
      std::lock_guard lock(io_mu_);
      to_close_.push_back(file);
    }
    return fail(opened.error());
  }
  return std::make_unique<RemoteFile>(shared_from_this(), file);
}

Result<std::shared_ptr<ReadRequest>> Session::begin_read(const ContextPtr& ctx, const RemoteFile& file,
                                                         std::int64_t offset, std::uint32_t length) {
  auto held = lock(ctx);
  if (!held) return fail(held.error());
  if (ended_) return fail(last_error("read"));
  AfterDone armed = guard(ctx);
  sftp_seek64(file.handle(), static_cast<std::uint64_t>(offset));
  int id = sftp_async_read_begin(file.handle(), length);
  armed.reset();
  disarm();
  if (id < 0) {
    Error error = last_error("read");
    if (ended_ || !ssh_is_connected(ssh_)) shutdown();
    return fail(error);
  }
  auto request = std::make_shared<ReadRequest>();
  request->file = file.handle();
  request->offset = offset;
  request->length = length;
  request->id = static_cast<std::uint32_t>(id);
  pending_.push_back(request);
  return request;
}

Result<std::size_t> Session::await(const ContextPtr& ctx, const std::shared_ptr<ReadRequest>& request) {
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lock(progress_mu_);
      seen = progress_;
    }
    auto held = lock(ctx);
    if (!held) return fail(held.error());
    if (!request->done && !ended_) {
      AfterDone armed = guard(ctx);
      pump();
      armed.reset();
      disarm();
    }
    if (request->done || ended_) {
      if (!request->done) fail_pending(last_error("read"));
      auto result = request->result;
      held->unlock();
      notify_progress();
      if (!result) {
        if (auto ended = context_error(ctx)) return fail(*ended);
      }
      return result;
    }
    if (ctx->done()) return fail(ctx->err());
    // Nothing for us yet: one thread waits for the socket, the others for its progress.
    bool expected = false;
    if (pumping_.compare_exchange_strong(expected, true)) {
      held->unlock();
      notify_progress();
      wait_readable(ctx, WaitSlice);
      pumping_ = false;
    } else {
      held->unlock();
      std::unique_lock lock(progress_mu_);
      progress_cv_.wait_for(lock, WaitSlice, [&] { return progress_ != seen; });
    }
    if (ctx->done()) return fail(ctx->err());
  }
}

}  // namespace tovali::remote::sftp
