#include "stream/block_buffers.h"

#include <pthread.h>
#include <sched.h>

#include <condition_variable>
#include <deque>
#include <stop_token>

#include "base/mutex.h"
#include "stream/file.h"

namespace tovali::stream {
namespace {

class Spares {
 public:
  std::unique_ptr<std::string> Take() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      // The spares are kept only for a process that has asked for a buffer.
      wanted_ = true;
      if (idle_.size() <= kSpareBuffers / 2) refill_wake_.notify_one();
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

  // Tops the spares up, one fresh buffer at a time, until `stop` is requested.
  void Keep(const std::stop_token& stop) EXCLUDES(mu_) {
    // Only idle processor time: the faults are what the fetches should not wait for.
    sched_param idle{};
    (void)pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
    for (;;) {
      {
        MutexLock lock(mu_);
        refill_wake_.wait(mu_, stop, [this]() REQUIRES(mu_) { return wanted_ && idle_.size() < kSpareBuffers; });
        if (stop.stop_requested()) return;
      }
      auto buffer = Fresh();
      MutexLock lock(mu_);
      // Behind the buffers given back, which are taken first while their
      // bytes may still be in the processor's cache.
      if (idle_.size() < kSpareBuffers) idle_.push_front(std::move(buffer));
    }
  }

 private:
  // A buffer whose pages are already mapped: the first touch of each page
  // is a fault, which here costs more than copying the whole block.
  static std::unique_ptr<std::string> Fresh() {
    auto buffer = std::make_unique<std::string>();
    buffer->resize(static_cast<std::size_t>(kBlockSize));
    return buffer;
  }

  Mutex mu_;
  std::deque<std::unique_ptr<std::string>> idle_ GUARDED_BY(mu_);  // taken from the back
  bool wanted_ GUARDED_BY(mu_) = false;      // a buffer has been asked for
  std::condition_variable_any refill_wake_;  // bound to mu_; Keep waits here
};

// Never destroyed: blocks may still be let go while the process exits.
Spares& TheSpares() {
  static auto* spares = new Spares;
  return *spares;
}

}  // namespace

std::shared_ptr<std::string> TakeBlockBuffer(std::size_t length) {
  std::unique_ptr<std::string> buffer = TheSpares().Take();
  // The size is returned from the capture: the second argument may be the
  // grown capacity rather than the size asked for.
  buffer->resize_and_overwrite(length, [length](char*, std::size_t) { return length; });
  return std::shared_ptr<std::string>(buffer.release(), [](std::string* done) { TheSpares().Give(done); });
}

std::size_t SpareBlockBuffers() { return TheSpares().Count(); }

void KeepSpareBlockBuffers(const std::stop_token& stop) { TheSpares().Keep(stop); }

}  // namespace tovali::stream
