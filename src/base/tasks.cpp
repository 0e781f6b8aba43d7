#include "base/tasks.h"

namespace tovali {

void WaitGroup::add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
  if (count_ <= 0) cv_.notify_all();
}

void WaitGroup::done() { add(-1); }

void WaitGroup::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return count_ <= 0; });
}

bool WaitGroup::wait_for(Clock::duration timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return count_ <= 0; });
}

Status SlotQueue::acquire(const ContextPtr& ctx) {
  std::unique_lock lock(mu_);
  if (!cv_.wait(lock, ctx->stop_token(), [this] { return used_ < capacity_; })) {
    return fail(ctx->err());
  }
  ++used_;
  return {};
}

bool SlotQueue::try_acquire() {
  std::lock_guard lock(mu_);
  if (used_ >= capacity_) return false;
  ++used_;
  return true;
}

void SlotQueue::release() {
  {
    std::lock_guard lock(mu_);
    if (used_ > 0) --used_;
  }
  cv_.notify_one();
}

std::size_t SlotQueue::in_use() {
  std::lock_guard lock(mu_);
  return used_;
}

SlotQueue::Guard& SlotQueue::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    reset();
    queue_ = other.queue_;
    other.queue_ = nullptr;
  }
  return *this;
}

void SlotQueue::Guard::reset() {
  if (queue_) queue_->release();
  queue_ = nullptr;
}

void Signal::fire() {
  {
    std::lock_guard lock(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

bool Signal::fired() {
  std::lock_guard lock(mu_);
  return fired_;
}

void Signal::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return fired_; });
}

bool Signal::wait(const ContextPtr& ctx) {
  std::unique_lock lock(mu_);
  return cv_.wait(lock, ctx->stop_token(), [this] { return fired_; });
}

bool Signal::wait_for(Clock::duration timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return fired_; });
}

}  // namespace tovali
