#include "base/cancellable_lock.h"

namespace tovali {

void CancellableMutex::lock() {
  MutexLock guard(mu_);
  // The wait gives the lock up and takes it again; the predicate runs with it held.
  freed_.wait(mu_, [this]() REQUIRES(mu_) { return !held_; });
  held_ = true;
}

bool CancellableMutex::try_lock() {
  MutexLock guard(mu_);
  if (held_) return false;
  held_ = true;
  return true;
}

bool CancellableMutex::LockUntilDone(const ContextPtr& ctx) {
  MutexLock guard(mu_);
  // The Context's stop token wakes the wait when the Context ends.
  if (!freed_.wait(mu_, ctx->StopToken(), [this]() REQUIRES(mu_) { return !held_; })) return false;
  held_ = true;
  return true;
}

void CancellableMutex::unlock() {
  {
    MutexLock guard(mu_);
    held_ = false;
  }
  // Every waiter: one woken alone might be leaving because its Context ended.
  freed_.notify_all();
}

Result<std::unique_lock<CancellableMutex>> LockUnder(CancellableMutex& mu, const ContextPtr& ctx) {
  if (!mu.LockUntilDone(ctx)) return Fail(ctx->Err());
  return std::unique_lock<CancellableMutex>(mu, std::adopt_lock);
}

}  // namespace tovali
