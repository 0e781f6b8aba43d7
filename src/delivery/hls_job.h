// One HLS preparation: ffmpeg repackages the file into a working folder
// while this job watches ffmpeg's playlist, publishes the segments that are
// finished and tells when enough is buffered ahead of the local player for a
// receiver to start.
//
// Lifecycle: waiting for a media slot → running ffmpeg (publishing every
// 200 ms) → ready (the presentation is handed out; ffmpeg keeps running) →
// ended (ffmpeg exited or was stopped; on success the final index is
// published). The job's task holds the cache's preparation gate until it ends.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/tasks.h"
#include "delivery/hls_handler.h"
#include "delivery/hls_index.h"
#include "delivery/media.h"
#include "delivery/strategy.h"

namespace tovali::delivery {

class Remux;

// The buffer goal used when the source states none.
inline constexpr double kDefaultBufferSeconds = 30;

// The source's buffer seconds, 30 when not finite or not positive, clamped
// to 5…300.
double HlsBufferGoal(double buffer_seconds);

class HlsJob {
 public:
  // `dir` is the folder ffmpeg writes to; `duration` the video's, in seconds.
  HlsJob(Remux& cache, std::string dir, Info info, double duration, Source source);
  HlsJob(const HlsJob&) = delete;
  HlsJob& operator=(const HlsJob&) = delete;

  const std::string& Dir() const { return dir_; }
  const Info& MediaInfo() const { return info_; }
  double Duration() const { return duration_; }

  // The task: takes a media slot, runs ffmpeg bound to `ctx` and publishes
  // until it exits, then ends the job. `caller` is the context of whoever
  // the presentation is handed to; an error after the hand-off is reported
  // through the source's failed callback while `caller` lasts. The gate is
  // given back when the job ends.
  void Run(const ContextPtr& ctx, const ContextPtr& caller, SlotQueue::Guard gate) EXCLUDES(mu_);

  // Reads ffmpeg's playlist and publishes it; the index only counts as
  // complete when `final`. Raises Ready once enough is buffered and reports
  // progress until then. Called by the job's task only.
  [[nodiscard]] Status Update(bool final) EXCLUDES(mu_);

  // A copy of the published index and the error that ended the job.
  HlsSnapshot Snapshot() EXCLUDES(mu_);

  // The outcome of waiting for the job: its error, else the caller's
  // context's error, else an error when nothing is published yet. Without
  // error the presentation counts as handed out from now on.
  [[nodiscard]] Status HandOut(const ContextPtr& caller) EXCLUDES(mu_);

  // The presentation is being closed: an end caused by that is no failure
  // to report.
  void Closing() { closing_ = true; }

  Signal& Done() { return done_; }
  Signal& Ready() { return ready_; }
  // Raised with Ready and with Done, for whoever waits for either.
  Signal& Settled() { return settled_; }

 private:
  [[nodiscard]] Status Work(const ContextPtr& ctx);
  void End(const Status& result, const ContextPtr& caller) EXCLUDES(mu_);
  std::string Input() const;

  Remux& cache_;
  const std::string dir_;
  const Info info_;
  const double duration_;
  const Source source_;
  const double goal_;
  const bool has_subtitles_;

  Mutex mu_;
  HlsIndex index_ GUARDED_BY(mu_);
  std::optional<Error> err_ GUARDED_BY(mu_);
  bool handed_off_ GUARDED_BY(mu_) = false;

  std::atomic<bool> closing_{false};
  Signal done_;
  Signal ready_;
  Signal settled_;
  // Used by the job's task only.
  std::optional<Clock::time_point> last_progress_;
};

}  // namespace tovali::delivery
