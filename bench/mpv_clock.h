// A windowless, silent libmpv player for benchmarks: it times how long a
// person would wait for the first frame of a URL and for each seek, and
// counts how often playback then stopped to wait for data.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "bench_support.h"

struct mpv_handle;
struct mpv_event;

namespace tovali::bench {

// Milliseconds of the monotonic clock, the same scale the WAN proxy logs in.
double NowMs();

// How often playback waited for data after its first frame.
struct CacheStalls {
  // "paused-for-cache" turning true: the picture froze to buffer.
  int pauses = 0;
  // The demuxer cache reporting an underrun: the decoder found no packet
  // waiting, which precedes a pause and may also pass without one.
  int underruns = 0;
  // Seconds spent paused for the cache, the pause still running included.
  double paused_seconds = 0;
};

class MpvClock {
 public:
  // Sets the options the desktop shell plays with, but without video or audio output.
  MpvClock();
  ~MpvClock();
  MpvClock(const MpvClock&) = delete;
  MpvClock& operator=(const MpvClock&) = delete;

  bool Ready() const { return handle_ != nullptr; }
  // Changes an option for the next file, as the shell does per source (a
  // longer network time-out for a torrent, say).
  void Set(const char* option, const std::string& value);
  // Loads `url`; seconds from `since` until playback starts, none on failure or timeout.
  std::optional<double> Load(const std::string& url, Clock::time_point since);
  // Seeks to `percent` of the file as the shell seeks (exact); seconds until playback restarts.
  std::optional<double> SeekPercent(double percent);
  // Lets playback run for `seconds`, draining events.
  void Play(double seconds);
  // A numeric property such as "time-pos" or "frame-drop-count"; none while mpv has no value.
  std::optional<double> Number(const char* property) const;
  // From now on counts the stalls of playback (call it once the first frame is shown).
  void WatchCache();
  CacheStalls Stalls() const;
  // mpv's own last warning or error, for a failed measurement.
  const std::string& Problem() const { return problem_; }

 private:
  std::optional<double> UntilRestart(Clock::time_point since, std::chrono::seconds limit);
  // Keeps what every event says about stalls and problems.
  void Note(const mpv_event& event);

  mpv_handle* handle_ = nullptr;
  std::string problem_;
  CacheStalls stalls_;
  bool paused_for_cache_ = false, underrun_ = false;
  Clock::time_point paused_since_;
};

}  // namespace tovali::bench
