#include "base/reusable_threads.h"

#include <thread>

namespace tovali {

ReusableThreads::~ReusableThreads() {
  MutexLock lock(mu_);
  closing_ = true;
  work_.notify_all();
  ended_.wait(mu_, [this]() REQUIRES(mu_) { return threads_ == 0; });
}

std::shared_ptr<Signal> ReusableThreads::Run(std::function<void()> task) {
  auto done = std::make_shared<Signal>();
  MutexLock lock(mu_);
  queue_.push_back(Queued{std::move(task), done});
  if (static_cast<std::size_t>(idle_) >= queue_.size()) {
    work_.notify_one();
    return done;
  }
  try {
    // Detached: the destructor waits for threads_ instead of joining.
    std::thread([this] { Loop(); }).detach();
  } catch (...) {
    queue_.pop_back();
    throw;
  }
  ++threads_;
  ++idle_;  // counted as free until it takes a task
  return done;
}

int ReusableThreads::Threads() {
  MutexLock lock(mu_);
  return threads_;
}

void ReusableThreads::Loop() {
  for (;;) {
    Queued next;
    {
      MutexLock lock(mu_);
      work_.wait_for(mu_, idle_limit_, [this]() REQUIRES(mu_) { return !queue_.empty() || closing_; });
      if (queue_.empty()) {
        // Idle too long, or closing: the last touch of this object is the
        // notify under the lock the destructor needs to go on.
        --idle_;
        --threads_;
        ended_.notify_all();
        return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
      --idle_;
    }
    next.task();
    next.task = nullptr;  // what the task captured goes before anyone is told it ended
    {
      // Free again before anyone hears the task ended, so a task queued right
      // after finds this thread instead of starting another.
      MutexLock lock(mu_);
      ++idle_;
    }
    next.done->Fire();
  }
}

}  // namespace tovali
