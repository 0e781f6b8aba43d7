// A windowless, silent libmpv player for benchmarks: it times how long a
// person would wait for the first frame of a URL and for each seek.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "bench_support.h"

struct mpv_handle;

namespace tovali::bench {

// Milliseconds of the monotonic clock, the same scale the WAN proxy logs in.
double NowMs();

class MpvClock {
 public:
  // Sets the options the desktop shell plays with, but without video or audio output.
  MpvClock();
  ~MpvClock();
  MpvClock(const MpvClock&) = delete;
  MpvClock& operator=(const MpvClock&) = delete;

  bool Ready() const { return handle_ != nullptr; }
  // Loads `url`; seconds from `since` until playback starts, none on failure or timeout.
  std::optional<double> Load(const std::string& url, Clock::time_point since);
  // Seeks to `percent` of the file as the shell seeks (exact); seconds until playback restarts.
  std::optional<double> SeekPercent(double percent);
  // Lets playback run for `seconds`, draining events.
  void Play(double seconds);
  // A numeric property such as "time-pos" or "frame-drop-count"; none while mpv has no value.
  std::optional<double> Number(const char* property) const;
  // mpv's own last warning or error, for a failed measurement.
  const std::string& Problem() const { return problem_; }

 private:
  std::optional<double> UntilRestart(Clock::time_point since, std::chrono::seconds limit);

  mpv_handle* handle_ = nullptr;
  std::string problem_;
};

}  // namespace tovali::bench
