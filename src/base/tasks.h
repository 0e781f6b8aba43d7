// Small synchronisation tools for tasks: a wait group, a counting slot queue
// and a one-shot signal.
#pragma once

#include <condition_variable>
#include <cstddef>
#include "base/context.h"
#include "base/mutex.h"

namespace tovali {

// Counts running tasks; wait() returns once the count is back at zero.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();
  // Waits at most `timeout`; true when the count reached zero.
  bool WaitFor(Clock::duration timeout);

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  int count_ GUARDED_BY(mu_) = 0;
};

// A bounded queue used as a set of slots: acquiring takes one of `capacity`
// places, waiting while all are taken; releasing gives it back.
class SlotQueue {
 public:
  explicit SlotQueue(std::size_t capacity) : capacity_(capacity) {}

  // Waits for a slot; fails with the context's error when it ends first.
  [[nodiscard]] Status Acquire(const ContextPtr& ctx);
  // Takes a slot only when one is free right now.
  bool TryAcquire();
  void Release();
  std::size_t InUse();
  std::size_t Capacity() const { return capacity_; }

  // Gives the slot back when it goes out of scope.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(SlotQueue* queue) : queue_(queue) {}
    Guard(Guard&& other) noexcept : queue_(other.queue_) { other.queue_ = nullptr; }
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { Reset(); }
    void Reset();

   private:
    SlotQueue* queue_ = nullptr;
  };

 private:
  const std::size_t capacity_;
  Mutex mu_;
  std::condition_variable_any cv_;
  std::size_t used_ GUARDED_BY(mu_) = 0;
};

// A one-shot event, like a closed channel: once fired it stays fired.
class Signal {
 public:
  void Fire();
  bool Fired();
  void Wait();
  // True when the signal fired; false when the context ended first.
  bool Wait(const ContextPtr& ctx);
  bool WaitFor(Clock::duration timeout);

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  bool fired_ GUARDED_BY(mu_) = false;
};

}  // namespace tovali
