#include "stream/block_buffers.h"

#include <pthread.h>
#include <sched.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "base/mutex.h"
#include "stream/file.h"

namespace tovali::stream {
namespace {

class Spares {
 public:
  std::unique_ptr<std::string> Take() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      WakeRefill();
      if (!idle_.empty()) {
        auto buffer = std::move(idle_.back());
        idle_.pop_back();
        return buffer;
      }
    }
    return Fresh();
  }

  void Give(std::string* buffer) EXCLUDES(mu_) {
    std::unique_ptr<std::string> owned(buffer);
    if (owned->capacity() < static_cast<std::size_t>(kBlockSize)) return;
    MutexLock lock(mu_);
    if (idle_.size() < kSpareBuffers) idle_.push_back(std::move(owned));
  }

  std::size_t Count() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return idle_.size();
  }

 private:
  // A buffer whose pages are already mapped: the first touch of each page
  // is a fault, which here costs more than copying the whole block.
  static std::unique_ptr<std::string> Fresh() {
    auto buffer = std::make_unique<std::string>();
    buffer->resize(static_cast<std::size_t>(kBlockSize));
    return buffer;
  }

  // Starts the refill thread on first use and wakes it when the spares run low.
  void WakeRefill() REQUIRES(mu_) {
    if (idle_.size() > kSpareBuffers / 2) return;
    if (!refill_started_) {
      refill_started_ = true;
      std::thread([this] { Refill(); }).detach();
    }
    refill_wake_.notify_one();
  }

  // Keeps the spares topped up off the fetch path, one buffer at a time.
  void Refill() EXCLUDES(mu_) {
    // Only idle processor time: the faults are what the fetches should not wait for.
    sched_param idle{};
    (void)pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
    for (;;) {
      {
        MutexLock lock(mu_);
        refill_wake_.wait(mu_, [this]() REQUIRES(mu_) { return idle_.size() < kSpareBuffers; });
      }
      auto buffer = Fresh();
      MutexLock lock(mu_);
      // Behind the buffers given back, which are taken first while their
      // bytes may still be in the processor's cache.
      if (idle_.size() < kSpareBuffers) idle_.push_front(std::move(buffer));
    }
  }

  Mutex mu_;
  std::deque<std::unique_ptr<std::string>> idle_ GUARDED_BY(mu_);  // taken from the back
  bool refill_started_ GUARDED_BY(mu_) = false;
  std::condition_variable_any refill_wake_;  // bound to mu_; the refill thread waits here
};

// Never destroyed: blocks may still be let go while the process exits, and
// the refill thread lives as long as the process.
Spares& TheSpares() {
  static auto* spares = new Spares;
  return *spares;
}

}  // namespace

std::shared_ptr<std::string> NewBlockBuffer(std::size_t length) {
  std::unique_ptr<std::string> buffer = TheSpares().Take();
  // The size is returned from the capture: the second argument may be the
  // grown capacity rather than the size asked for.
  buffer->resize_and_overwrite(length, [length](char*, std::size_t) { return length; });
  return std::shared_ptr<std::string>(buffer.release(), [](std::string* done) { TheSpares().Give(done); });
}

std::size_t SpareBlockBuffers() { return TheSpares().Count(); }

}  // namespace tovali::stream
