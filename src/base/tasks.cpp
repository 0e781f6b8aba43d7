/*
 * Each of the three tools keeps its state under its own mutex and pairs it with a condition
 * variable. Waiters test the state again after every wake-up, so a spurious one does no harm, and
 * a change made before the wait began is still seen.
 */
#include "base/tasks.h"

namespace tovali {

void WaitGroup::Add(int n) {
  MutexLock lock(mu_);
  count_ += n;
  if (count_ <= 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  MutexLock lock(mu_);
  while (count_ > 0) cv_.wait(mu_);
}

bool WaitGroup::WaitFor(Clock::duration timeout) {
  MutexLock lock(mu_);
  return cv_.wait_for(mu_, timeout, [this] {
    mu_.AssertHeld();  // the wait runs its predicate with the lock held
    return count_ <= 0;
  });
}

Status SlotQueue::Acquire(const ContextPtr& ctx) {
  MutexLock lock(mu_);
  // On a stop this returns the predicate's last value, so a slot that is free is taken even if the
  // context has ended.
  if (!cv_.wait(mu_, ctx->StopToken(), [this] {
        mu_.AssertHeld();
        return used_ < capacity_;
      })) {
    return Fail(ctx->Err());
  }
  ++used_;
  return {};
}

bool SlotQueue::TryAcquire() {
  MutexLock lock(mu_);
  if (used_ >= capacity_) return false;
  ++used_;
  return true;
}

void SlotQueue::Release() {
  {
    MutexLock lock(mu_);
    // The count is unsigned; going below zero would wrap around and make every slot look taken.
    if (used_ > 0) --used_;
  }
  cv_.notify_one();
}

std::size_t SlotQueue::InUse() {
  MutexLock lock(mu_);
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
  // Cleared so that a second Reset, or the destructor after one, does not release the slot twice.
  queue_ = nullptr;
}

void Signal::Fire() {
  {
    MutexLock lock(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

bool Signal::Fired() {
  MutexLock lock(mu_);
  return fired_;
}

void Signal::Wait() {
  MutexLock lock(mu_);
  while (!fired_) cv_.wait(mu_);
}

bool Signal::Wait(const ContextPtr& ctx) {
  MutexLock lock(mu_);
  return cv_.wait(mu_, ctx->StopToken(), [this] {
    mu_.AssertHeld();
    return fired_;
  });
}

bool Signal::WaitFor(Clock::duration timeout) {
  MutexLock lock(mu_);
  return cv_.wait_for(mu_, timeout, [this] {
    mu_.AssertHeld();
    return fired_;
  });
}

}  // namespace tovali
