#include "app/seek_session.h"

#include <cmath>

#include "app/seek_debug.h"
#include "app/seek_math.h"
#include "base/text.h"

namespace tovali::app {
namespace {

using namespace std::chrono_literals;

constexpr double kSeekJump = 12;        // a position change larger than this is a seek
constexpr double kPointLength = 6;      // seconds of playback a point keeps ready
constexpr auto kPointRetry = 30s;      // before another pass over points that failed
constexpr auto kTimedOutRetry = 5s;    // the same when one ran out of time: a busy moment passes
constexpr auto kRetryLimit = 90s;      // the time a point gets after its first attempt
constexpr int kPointAttempts = 3;
constexpr auto kMinuteCycle = 1s;

}  // namespace

SeekSession::SeekSession(std::string id, stream::File file, EventSink emit, SeekHost host)
    : id_(std::move(id)), file_(std::move(file)), emit_(std::move(emit)), host_(std::move(host)) {
  // A root scope: a playback outlives the command that started it.
  std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
}

SeekSession::~SeekSession() { cancel_(); }

void SeekSession::Start() {
  auto self = shared_from_this();
  tasks_.Add(3);
  host_.run_in_background([self] {
    self->ProbeWorker();
    self->tasks_.Done();
  });
  host_.run_in_background([self] {
    self->FixedWorker();
    self->tasks_.Done();
  });
  host_.run_in_background([self] {
    self->MinuteWorker();
    self->tasks_.Done();
  });
}

void SeekSession::Emit(Event event) {
  if (ctx_->Done()) return;
  event["session"] = id_;
  emit_(std::move(event));
}

void SeekSession::Stop() {
  MutexLock lock(mu_);
  cancel_();
}

std::pair<double, double> SeekSession::State() {
  MutexLock lock(mu_);
  return {position_, duration_};
}

void SeekSession::Update(double position, double duration) {
  if (ctx_->Done() || !std::isfinite(position)) return;
  {
    MutexLock lock(mu_);
    if (std::abs(position - position_) > kSeekJump && rolling_cancel_) rolling_cancel_();
    position_ = position;
    if (reported_ <= 0 && std::isfinite(duration) && duration > 0) {
      reported_ = duration;
      heard_.Fire();
      Settle();
    }
  }
  {
    MutexLock lock(wake_mu_);
    wake_pending_ = true;
  }
  wake_cv_.notify_one();
}

void SeekSession::Settle() {
  if (started_ || !probe_ended_) return;
  const double duration = measured_ > 0 ? measured_ : reported_;
  if (duration <= 0) return;
  duration_ = duration;
  started_ = true;
  Emit({{"type", events::kSeekPoints}, {"times", PointTimes(duration)}});
  ready_.Fire();
}

bool SeekSession::WaitDuration(const ContextPtr& scope) {
  if (!probed_.Wait(scope)) return false;
  MutexLock lock(mu_);
  return started_;
}

bool SeekSession::Unreadable() {
  MutexLock lock(mu_);
  return unreadable_;
}

void SeekSession::WaitForWake(Clock::duration timeout) {
  MutexLock lock(wake_mu_);
  wake_cv_.wait_for(wake_mu_, ctx_->StopToken(), timeout, [this] {
    wake_mu_.AssertHeld();
    return wake_pending_;
  });
  wake_pending_ = false;
}

void SeekSession::FixedWorker() {
  if (!ready_.Wait(ctx_)) return;
  const double duration = State().second;
  const std::vector<double> times = PointTimes(duration);
  std::map<int, PreparedSeek> kept;
  std::map<int, int> attempts;
  auto release_all = [&kept] {
    for (auto& [index, prepared] : kept) prepared.release();
    kept.clear();
  };
  for (;;) {
    bool pending = false, timed_out = false;
    for (int i = 0; i < static_cast<int>(times.size()); ++i) {
      if (kept.contains(i) || attempts[i] >= kPointAttempts) continue;
      if (ctx_->Done()) {
        release_all();
        return;
      }
      const int attempt = ++attempts[i];
      const Clock::duration limit =
          attempt == 1 ? host_.preparation_limit : std::max<Clock::duration>(kRetryLimit, host_.preparation_limit);
      auto prepared = Prepare(ctx_, true, times[i], std::min(kPointLength, duration - times[i]), limit);
      if (!prepared) {
        if (ctx_->Done()) break;
        // A scene search took the machine for a while: that was no attempt.
        if (prepared.error().IsCanceled()) --attempts[i];
        const bool again = attempts[i] < kPointAttempts;
        pending = pending || again;
        timed_out = timed_out || prepared.error().IsContextError();
        SeekDebug("Seek point " + std::to_string(i) + " at " + strings::Fixed(times[i], 2) + "s, attempt " +
                  std::to_string(attempt) + ": " + prepared.error().Text() + (again ? "; trying again later" : ""));
        Emit({{"type", events::kSeekPoint}, {"index", i}, {"time", times[i]}, {"ready", false}, {"retrying", again}});
        continue;
      }
      Emit({{"type", events::kSeekPoint},
            {"index", i},
            {"time", times[i]},
            {"image", prepared->image},
            {"ready", true}});
      kept[i] = std::move(*prepared);
    }
    // Points that failed are tried again after a pause, the rest stay pinned;
    // one that ran out of time had a busy moment, which passes soonest.
    if (ctx_->Done() || !pending) break;
    if (ctx_->WaitFor(timed_out ? kTimedOutRetry : kPointRetry)) break;
  }
  // What was made stays pinned until the playback ends.
  ctx_->Wait();
  release_all();
}

void SeekSession::MinuteWorker() {
  if (!ready_.Wait(ctx_)) return;
  struct Retained {
    SeekWindow window;
    PreparedSeek prepared;
  };
  std::map<int, Retained> retained;  // by direction
  auto release_all = [&retained] {
    for (auto& [direction, kept] : retained) kept.prepared.release();
    retained.clear();
  };
  while (!ctx_->Done()) {
    auto [position, duration] = State();
    std::map<int, bool> wanted;
    for (const SeekWindow& window : MinuteWindows(position, duration)) {
      wanted[window.direction] = true;
      auto kept = retained.find(window.direction);
      if (kept != retained.end()) {
        const SeekWindow& old = kept->second.window;
        std::tie(position, duration) = State();
        if (CoversMinute(old.direction, old.start, old.seconds, position, duration)) continue;
      }
      auto [scope, end] = Context::WithCancel(ctx_);
      {
        MutexLock lock(mu_);
        rolling_cancel_ = end;
      }
      auto prepared = Prepare(scope, false, window.start, window.seconds, host_.preparation_limit);
      end();
      {
        MutexLock lock(mu_);
        rolling_cancel_ = CancelFunc{};
      }
      if (ctx_->Done()) {
        if (prepared) prepared->release();
        release_all();
        return;
      }
      if (!prepared) continue;
      std::tie(position, duration) = State();
      if (!CoversMinute(window.direction, window.start, window.seconds, position, duration)) {
        prepared->release();
        continue;
      }
      if (kept != retained.end()) kept->second.prepared.release();
      retained[window.direction] = {window, std::move(*prepared)};
      Emit({{"type", events::kSeekWindow},
            {"direction", window.direction},
            {"start", window.start},
            {"end", window.start + window.seconds},
            {"ready", true}});
    }
    // A direction whose target left the video keeps nothing.
    for (auto it = retained.begin(); it != retained.end();) {
      if (wanted.contains(it->first)) {
        ++it;
      } else {
        it->second.prepared.release();
        it = retained.erase(it);
      }
    }
    WaitForWake(kMinuteCycle);
  }
  release_all();
}

}  // namespace tovali::app
