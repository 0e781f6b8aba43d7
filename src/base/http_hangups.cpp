/*
 * A single thread blocks in epoll and runs the function stored for a socket whose peer has hung
 * up. Add files the function in ends_ under a new id and registers the socket with that id; Loop
 * uses the reported id to take the function out and call it. Remove undoes both halves, and mu_
 * guards the map between the threads.
 */
#include "base/http_hangups.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace tovali::http {
namespace {

// The stop's descriptor is registered under this id; watches count from 1.
constexpr std::uint64_t kStopped = 0;

}  // namespace

Result<std::unique_ptr<Hangups>> Hangups::Start() {
  auto [stopped, stop] = Context::WithCancel(Context::Background());
  int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) return Fail(errors::FromErrno(errno, "epoll"));
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kStopped;
  if (::epoll_ctl(epoll, EPOLL_CTL_ADD, stopped->Fd(), &event) != 0) {
    // Saved first, because close may overwrite errno.
    int code = errno;
    ::close(epoll);
    return Fail(errors::FromErrno(code, "epoll"));
  }
  // From here the destructor owns the cleanup, even when the thread fails to start; loop_ is then
  // not joinable.
  std::unique_ptr<Hangups> hangups(new Hangups(std::move(stopped), std::move(stop), epoll));
  try {
    hangups->loop_ = std::jthread([raw = hangups.get()] { raw->Loop(); });
  } catch (const std::system_error& e) {
    return Fail(errors::FromErrno(e.code().value(), "hang-up watch"));
  }
  return hangups;
}

Hangups::Hangups(ContextPtr stopped, CancelFunc stop, int epoll)
    : stopped_(std::move(stopped)), stop_(std::move(stop)), epoll_(epoll) {}

Hangups::~Hangups() {
  // The order matters: the stop wakes the loop, the join waits for it, and only then can its epoll
  // descriptor be closed.
  stop_();
  if (loop_.joinable()) loop_.join();
  ::close(epoll_);
}

Result<Hangups::Watch> Hangups::Add(int fd, CancelFunc end) {
  std::uint64_t id;
  {
    MutexLock lock(mu_);
    id = ++serial_;
    // Stored before the registration, since a socket already hung up may be reported at once and
    // Loop would find no function for it.
    ends_.emplace(id, std::move(end));
  }
  epoll_event event{};
  // One report is all a hang-up needs; the registration stays until removed.
  event.events = EPOLLRDHUP | EPOLLONESHOT;
  event.data.u64 = id;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
    int code = errno;
    MutexLock lock(mu_);
    ends_.erase(id);
    return Fail(errors::FromErrno(code, "epoll"));
  }
  Watch watch;
  watch.owner_ = this;
  watch.fd_ = fd;
  watch.id_ = id;
  return watch;
}

void Hangups::Remove(int fd, std::uint64_t id) {
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  MutexLock lock(mu_);
  ends_.erase(id);
}

void Hangups::Loop() {
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(epoll_, events, 64, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kStopped) return;
      // Ids are never reused, so a report for a watch already removed finds nothing.
      CancelFunc end;
      {
        MutexLock lock(mu_);
        auto found = ends_.find(events[i].data.u64);
        if (found == ends_.end()) continue;
        end = std::move(found->second);
        ends_.erase(found);
      }
      // Called with mu_ released, so the function may itself add or remove a watch without
      // deadlock.
      end();
    }
  }
}

Hangups::Watch& Hangups::Watch::operator=(Watch&& other) noexcept {
  if (this != &other) {
    // Ends the watch held so far before taking over the other, whose null owner then makes its own
    // Reset do nothing.
    Reset();
    owner_ = std::exchange(other.owner_, nullptr);
    fd_ = std::exchange(other.fd_, -1);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Hangups::Watch::Reset() {
  if (owner_ == nullptr) return;
  owner_->Remove(fd_, id_);
  owner_ = nullptr;
}

}  // namespace tovali::http
