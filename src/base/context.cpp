#include "base/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <thread>

#include "base/mutex.h"

namespace tovali {
namespace {

// The deadline timer's lock; a global because the timer lives until exit and
// its entries' fields are guarded by it too.
Mutex timer_mu;

}  // namespace

struct Context::Private {};

// One thread ends every context whose deadline has passed. Entries are
// removed when their context is destroyed, so short-lived scopes with long
// time limits cost nothing once they are gone.
struct Context::TimerEntry {
  std::weak_ptr<Context> ctx;
  bool armed GUARDED_BY(timer_mu) = false;
  std::multimap<Clock::time_point, std::shared_ptr<TimerEntry>>::iterator position GUARDED_BY(timer_mu);
};

class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static DeadlineTimer* timer = new DeadlineTimer();  // lives until exit
    return *timer;
  }

  void Arm(const std::shared_ptr<Context::TimerEntry>& entry, Clock::time_point when) {
    MutexLock lock(timer_mu);
    entry->position = entries_.emplace(when, entry);
    entry->armed = true;
    cv_.notify_one();
  }

  void Disarm(const std::shared_ptr<Context::TimerEntry>& entry) {
    MutexLock lock(timer_mu);
    if (entry->armed) {
      entries_.erase(entry->position);
      entry->armed = false;
    }
  }

 private:
  DeadlineTimer() {
    std::thread([this] { Loop(); }).detach();
  }

  // Runs until exit, holding the lock except while waiting or ending a context.
  void Loop() {
    timer_mu.lock();
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(timer_mu);
        continue;
      }
      auto first = entries_.begin();
      // A copy: the entry may be erased while the lock is released.
      const Clock::time_point when = first->first;
      if (when > Clock::now()) {
        cv_.wait_until(timer_mu, when);
        continue;
      }
      auto entry = first->second;
      entries_.erase(first);
      entry->armed = false;
      timer_mu.unlock();
      if (auto ctx = entry->ctx.lock()) ctx->End(ErrorKind::kDeadlineExceeded);
      timer_mu.lock();
    }
  }

  std::condition_variable_any cv_;
  std::multimap<Clock::time_point, std::shared_ptr<Context::TimerEntry>> entries_ GUARDED_BY(timer_mu);
};

void CancelFunc::operator()() const {
  if (ctx_) ctx_->End(ErrorKind::kCanceled);
}

Context::Context(Private) {}

Context::~Context() {
  parent_link_.reset();
  if (timer_) DeadlineTimer::Instance().Disarm(timer_);
  fd_signal_.reset();
  if (event_fd_ >= 0) ::close(event_fd_);
}

ContextPtr Context::Background() {
  static const ContextPtr kRoot = std::make_shared<Context>(Private{});
  return kRoot;
}

std::pair<ContextPtr, CancelFunc> Context::WithCancel(const ContextPtr& parent) {
  auto ctx = std::make_shared<Context>(Private{});
  ctx->parent_ = parent;
  ctx->deadline_ = parent->deadline_;
  Context* raw = ctx.get();
  const Context* up = parent.get();
  ctx->parent_link_ = parent->WhenDone([raw, up] { raw->End(up->reason_.load()); });
  return {ctx, CancelFunc(ctx)};
}

std::pair<ContextPtr, CancelFunc> Context::WithTimeout(const ContextPtr& parent,
                                                        Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

std::pair<ContextPtr, CancelFunc> Context::WithDeadline(const ContextPtr& parent,
                                                         Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  if (ctx->deadline_ && *ctx->deadline_ <= deadline) return {ctx, cancel};
  ctx->deadline_ = deadline;
  if (deadline <= Clock::now()) {
    ctx->End(ErrorKind::kDeadlineExceeded);
    return {ctx, cancel};
  }
  ctx->timer_ = std::make_shared<TimerEntry>();
  ctx->timer_->ctx = ctx;
  DeadlineTimer::Instance().Arm(ctx->timer_, deadline);
  return {ctx, cancel};
}

void Context::End(ErrorKind reason) {
  ErrorKind none = ErrorKind::kOther;
  if (reason_.compare_exchange_strong(none, reason)) source_.request_stop();
}

Error Context::Err() const {
  return reason_.load() == ErrorKind::kDeadlineExceeded ? errors::DeadlineExceeded()
                                                        : errors::Canceled();
}

Status Context::Check() const {
  if (Done()) return Fail(Err());
  return {};
}

bool Context::WaitFor(Clock::duration timeout) const {
  Mutex mu;
  std::condition_variable_any cv;
  MutexLock lock(mu);
  return cv.wait_for(mu, StopToken(), timeout, [] { return false; }) || Done();
}

void Context::Wait() const {
  Mutex mu;
  std::condition_variable_any cv;
  MutexLock lock(mu);
  cv.wait(mu, StopToken(), [] { return false; });
}

AfterDone Context::WhenDone(std::function<void()> fn) const {
  return std::make_unique<std::stop_callback<std::function<void()>>>(source_.get_token(),
                                                                     std::move(fn));
}

int Context::Fd() const {
  MutexLock lock(fd_mu_);
  if (event_fd_ < 0) {
    event_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int fd = event_fd_;
    fd_signal_ = WhenDone([fd] {
      uint64_t one = 1;
      [[maybe_unused]] auto written = ::write(fd, &one, sizeof one);
    });
  }
  return event_fd_;
}

Status SleepFor(const ContextPtr& ctx, Clock::duration duration) {
  if (ctx->WaitFor(duration)) return Fail(ctx->Err());
  return {};
}

}  // namespace tovali
