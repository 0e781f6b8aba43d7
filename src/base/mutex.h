// A std::mutex the thread-safety analysis knows about, and its scoped lock.
// Condition variables wait on the Mutex itself through
// std::condition_variable_any (Mutex is BasicLockable); the waiting function
// holds a MutexLock around the wait, so the analysis sees the lock held
// before and after, which is what the wait guarantees.
#pragma once

#include <mutex>

#include "base/thread_annotations.h"

namespace tovali {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // The standard's lower-case names, so condition variables and std locks take it.
  void lock() ACQUIRE() { mu_.lock(); }                                   // NOLINT(readability-identifier-naming)
  void unlock() RELEASE() { mu_.unlock(); }                               // NOLINT(readability-identifier-naming)
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }            // NOLINT(readability-identifier-naming)

  // Tells the analysis the lock is held where it cannot see it taken (a
  // callback run by a function that holds it).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  // Takes over a lock already held (after a successful try_lock).
  MutexLock(Mutex& mu, std::adopt_lock_t) REQUIRES(mu) : mu_(mu) {}
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace tovali
