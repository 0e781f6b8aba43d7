// A mutex whose waiters give up when their Context ends. Waiting sleeps on a
// condition variable that both an unlock and the end of the Context wake, so
// a cancelled waiter returns at once instead of at the next polling slice.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace tovali {

// Held through std::unique_lock, which the thread-safety analysis cannot
// follow, so it is not declared a capability; annotated code uses Mutex.
class CancellableMutex {
 public:
  CancellableMutex() = default;
  CancellableMutex(const CancellableMutex&) = delete;
  CancellableMutex& operator=(const CancellableMutex&) = delete;

  // The standard's lower-case names, so std::lock_guard and std::unique_lock take it.
  void lock() EXCLUDES(mu_);      // NOLINT(readability-identifier-naming)
  void unlock() EXCLUDES(mu_);    // NOLINT(readability-identifier-naming)
  bool try_lock() EXCLUDES(mu_);  // NOLINT(readability-identifier-naming)
  // Waits for the lock until `ctx` ends; true when it was taken.
  bool LockUntilDone(const ContextPtr& ctx) EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::condition_variable_any freed_;  // waits on mu_; notified on unlock
  bool held_ GUARDED_BY(mu_) = false;
};

// The lock, held, or the Context's error when it ended first.
Result<std::unique_lock<CancellableMutex>> LockUnder(CancellableMutex& mu, const ContextPtr& ctx);

}  // namespace tovali
