// Threads that stay for the next task instead of ending. Starting a thread
// costs about 70 µs on a small virtual machine, and the HTTP servers start
// two for every connection a player opens (its task and its hang-up watch):
// a seek or a short range request would pay that each time.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/mutex.h"
#include "base/tasks.h"

namespace tovali {

class ReusableThreads {
 public:
  // A thread with nothing to do ends after `idle_limit`.
  explicit ReusableThreads(Clock::duration idle_limit = std::chrono::seconds(10)) : idle_limit_(idle_limit) {}
  // Waits for the running tasks; the idle threads end at once.
  ~ReusableThreads();
  ReusableThreads(const ReusableThreads&) = delete;
  ReusableThreads& operator=(const ReusableThreads&) = delete;

  // Runs `task` on an idle thread, or on a new one. The signal fires once the
  // task has returned. Throws std::system_error when no thread can start.
  std::shared_ptr<Signal> Run(std::function<void()> task) EXCLUDES(mu_);

  // Threads alive now, busy or idle.
  int Threads() EXCLUDES(mu_);

 private:
  struct Queued {
    std::function<void()> task;
    std::shared_ptr<Signal> done;
  };

  void Loop() EXCLUDES(mu_);

  const Clock::duration idle_limit_;
  Mutex mu_;
  std::condition_variable_any work_;   // bound to mu_; idle threads wait here
  std::condition_variable_any ended_;  // bound to mu_; the destructor waits here
  std::deque<Queued> queue_ GUARDED_BY(mu_);
  int threads_ GUARDED_BY(mu_) = 0;
  int idle_ GUARDED_BY(mu_) = 0;  // threads free to take a queued task
  bool closing_ GUARDED_BY(mu_) = false;
};

}  // namespace tovali
