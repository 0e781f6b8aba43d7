// One playback of one file, and the seek aids prepared while it plays:
// twelve preview points, the stretches one minute ahead and behind kept in
// the cache, and scene searches. Its scope ends when another play, another
// source or shutdown replaces it; its events carry its id and stop then, so
// the shell never hears from a playback it has left.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/events.h"
#include "app/scene_index.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/tasks.h"
#include "stream/file.h"

namespace tovali::stream {
class Store;
}

namespace tovali::app {

// What a session borrows from the core. The session never takes the core's
// lock: it reads these atomics and fields that are set once.
struct SeekHost {
  stream::Store* store = nullptr;
  std::string seeks;   // the folder of previews, manifests and scene indexes
  std::string ffmpeg;
  std::string ffprobe;  // reads the file's own length, which players take from its header
  SlotQueue* media_slots = nullptr;  // at most two media jobs in the whole core
  std::atomic<std::int32_t>* seek_busy = nullptr;
  std::atomic<bool>* playing = nullptr;
  std::atomic<std::int64_t>* buffer_bits = nullptr;  // buffered seconds × 1000
  std::function<void()> cache_written;
  // Starts a task the core waits for at shutdown.
  std::function<void(std::function<void()>)> run_in_background;
  // How long a preview's first attempt may take; later attempts, made once
  // every point had its turn, get more.
  Clock::duration preparation_limit = std::chrono::seconds(45);
};

// A preview kept ready: its picture (none for windows) and the pin that
// keeps its blocks in the cache.
struct PreparedSeek {
  std::string image;
  std::function<void()> release;
};

class SeekSession : public std::enable_shared_from_this<SeekSession> {
 public:
  SeekSession(std::string id, stream::File file, EventSink emit, SeekHost host);
  ~SeekSession();
  SeekSession(const SeekSession&) = delete;
  SeekSession& operator=(const SeekSession&) = delete;

  // Starts the probe of the file's length and the point and minute workers;
  // they wait for a usable duration.
  void Start();

  const std::string& Id() const { return id_; }
  const stream::File& File() const { return file_; }
  const ContextPtr& Ctx() const { return ctx_; }
  // Counts the session's tasks; shutdown waits for them after Stop.
  WaitGroup& Tasks() { return tasks_; }

  // Emits `event` with "session" set to the id; nothing once stopped.
  void Emit(Event event);
  void Stop() EXCLUDES(mu_);

  // The player's position and duration, from "metrics" and "seek-position".
  // The player's duration is used only when the file's own probe tells none.
  void Update(double position, double duration) EXCLUDES(mu_);
  // The last position the player reported, in seconds.
  double Position() EXCLUDES(mu_) { return State().first; }
  // Starts a scene search; a newer query replaces the running one.
  void RequestScene(int direction, std::uint64_t query, double position) EXCLUDES(mu_);
  void CancelScene() EXCLUDES(mu_);

  // Finds the next or previous scene change from `position`.
  [[nodiscard]] Result<double> FindScene(const ContextPtr& scope, int direction, double position) EXCLUDES(mu_);

 private:
  std::pair<double, double> State() EXCLUDES(mu_);
  // Reads the file's plausible length with ffprobe, then settles the duration.
  void ProbeWorker();
  [[nodiscard]] Result<double> ProbeDuration(const ContextPtr& scope);
  // Fixes the duration once the probe has ended and some length is known,
  // and announces the points.
  void Settle() REQUIRES(mu_);
  // Waits for the probe to end; true when a duration is known then.
  bool WaitDuration(const ContextPtr& scope) EXCLUDES(mu_);
  // Whether ffprobe refused the file: damaged, truncated or empty.
  bool Unreadable() EXCLUDES(mu_);
  void FixedWorker();
  void MinuteWorker();
  // Waits for the player to be safe to compete with; fails when the scope ends.
  [[nodiscard]] Status WaitPlayback(const ContextPtr& scope) EXCLUDES(mu_);
  // A scope for one preparation that a scene search can cancel, and its done function.
  [[nodiscard]] Result<std::pair<ContextPtr, std::function<void()>>> PreparationContext(const ContextPtr& scope)
      EXCLUDES(mu_);
  // Fails with a deadline-exceeded kind when `limit` ran out, or when ffmpeg
  // gave up waiting for data.
  [[nodiscard]] Result<PreparedSeek> Prepare(const ContextPtr& scope, bool image, double start, double seconds,
                                             Clock::duration limit);
  [[nodiscard]] Result<std::vector<double>> ScanScenes(const ContextPtr& scope, double start, double seconds);
  // Waits up to `timeout` for a wake-up from Update or the end of the session.
  void WaitForWake(Clock::duration timeout);

  const std::string id_;
  const stream::File file_;
  const EventSink emit_;
  const SeekHost host_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  WaitGroup tasks_;
  Signal ready_;    // fired once, when the duration is settled
  Signal probed_;   // fired once, when the probe of the file's length has ended
  Signal heard_;    // fired once, when the player first reports a usable duration

  Mutex mu_;
  double duration_ GUARDED_BY(mu_) = 0;
  double reported_ GUARDED_BY(mu_) = 0;  // the player's first usable duration
  double measured_ GUARDED_BY(mu_) = 0;  // the probe's plausible length, 0 when it failed
  bool probe_ended_ GUARDED_BY(mu_) = false;
  bool unreadable_ GUARDED_BY(mu_) = false;  // ffprobe refused the file, rather than running out of time
  double position_ GUARDED_BY(mu_) = 0;
  bool started_ GUARDED_BY(mu_) = false;
  CancelFunc rolling_cancel_ GUARDED_BY(mu_);  // the minute window being prepared
  bool searching_ GUARDED_BY(mu_) = false;
  CancelFunc scene_cancel_ GUARDED_BY(mu_);
  std::uint64_t scene_serial_ GUARDED_BY(mu_) = 0;
  std::uint64_t prep_serial_ GUARDED_BY(mu_) = 0;
  std::map<std::uint64_t, CancelFunc> preparations_ GUARDED_BY(mu_);

  // One pending wake-up at most; Update never waits to post it.
  Mutex wake_mu_;
  std::condition_variable_any wake_cv_;
  bool wake_pending_ GUARDED_BY(wake_mu_) = false;
};

}  // namespace tovali::app
