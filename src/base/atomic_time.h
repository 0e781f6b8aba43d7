// A time point that threads read and write without a lock, such as the
// deadline a watchdog checks while the connection's user moves it.
#pragma once

#include <atomic>

#include "base/context.h"

namespace tovali {

class AtomicTimePoint {
 public:
  explicit AtomicTimePoint(Clock::time_point initial = Clock::time_point::max())
      : rep_(initial.time_since_epoch().count()) {}

  Clock::time_point Load() const { return From(rep_.load()); }
  void Store(Clock::time_point time) { rep_.store(time.time_since_epoch().count()); }
  // Stores `time` and returns the value it replaced.
  Clock::time_point Exchange(Clock::time_point time) {
    return From(rep_.exchange(time.time_since_epoch().count()));
  }

 private:
  static Clock::time_point From(Clock::rep rep) { return Clock::time_point(Clock::duration(rep)); }

  std::atomic<Clock::rep> rep_;
};

}  // namespace tovali
