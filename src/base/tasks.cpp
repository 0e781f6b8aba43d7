#include "base/tasks.h"

namespace tovali {

void WaitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
  if (count_ <= 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return count_ <= 0; });
}

bool WaitGroup::WaitFor(Clock::duration timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return count_ <= 0; });
}

Status SlotQueue::Acquire(const ContextPtr& ctx) {
  std::unique_lock lock(mu_);
  if (!cv_.wait(lock, ctx->StopToken(), [this] { return used_ < capacity_; })) {
    return Fail(ctx->Err());
  }
  ++used_;
  return {};
}

bool SlotQueue::TryAcquire() {
  std::lock_guard lock(mu_);
  if (used_ >= capacity_) return false;
  ++used_;
  return true;
}

void SlotQueue::Release() {
  {
    std::lock_guard lock(mu_);
    if (used_ > 0) --used_;
  }
  cv_.notify_one();
}

std::size_t SlotQueue::InUse() {
  std::lock_guard lock(mu_);
  return used_;
}

SlotQueue::Guard& SlotQueue::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    Reset();
    queue_ = other.queue_;
    other.queue_ = nullptr;
  }
  return *this;
}

void SlotQueue::Guard::Reset() {
  if (queue_) queue_->Release();
  queue_ = nullptr;
}

void Signal::Fire() {
  {
    std::lock_guard lock(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

bool Signal::Fired() {
  std::lock_guard lock(mu_);
  return fired_;
}

void Signal::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return fired_; });
}

bool Signal::Wait(const ContextPtr& ctx) {
  std::unique_lock lock(mu_);
  return cv_.wait(lock, ctx->StopToken(), [this] { return fired_; });
}

bool Signal::WaitFor(Clock::duration timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return fired_; });
}

}  // namespace tovali
