// Jumping to the next or previous scene change: ffmpeg's scene score over
// short stretches, walking from the position until a change turns up; what
// was scanned goes into the file's scene index.
#include <cmath>

#include "app/seek_session.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/scope_exit.h"
#include "base/state_file.h"
#include "base/text.h"
#include "stream/store.h"

namespace tovali::app {
namespace {

using namespace std::chrono_literals;

constexpr double kStepSeconds = 20;
constexpr double kStepBytes = 33554432;  // a scan reads about 32 MiB, half a capture's budget
constexpr double kLeadIn = 0.5;
constexpr double kShortestWindow = 0.01;
constexpr double kStartCountsAfter = 0.25;
constexpr auto kScanLimit = 45s;
// A whole search: walking a long stretch without cuts ends here with an answer.
constexpr auto kSearchLimit = 60s;
// Room for the scanned stretches and changes of the longest films.
constexpr std::uint64_t kMaxSceneIndexBytes = 4 << 20;

// The internal outcome of a search that ran out of video; the user sees another sentence.
struct NoSceneChange {};

Error NoChange() { return Error::WithPayload("no scene change in that direction", NoSceneChange{}); }

}  // namespace

void SeekSession::CancelScene() {
  MutexLock lock(mu_);
  if (scene_cancel_) scene_cancel_();
}

void SeekSession::RequestScene(int direction, std::uint64_t query, double position) {
  if (direction != 1 && direction != -1) return;
  ContextPtr scope;
  CancelFunc cancel;
  {
    MutexLock lock(mu_);
    if (ctx_->Done() || query <= scene_serial_) return;
    if (scene_cancel_) scene_cancel_();
    std::tie(scope, cancel) = Context::WithCancel(ctx_);
    scene_cancel_ = cancel;
    scene_serial_ = query;
    searching_ = true;
    // Previews give way while the user waits for a scene.
    for (auto& [serial, end] : preparations_) end();
    tasks_.Add();
  }
  auto self = shared_from_this();
  host_.run_in_background([self, scope, cancel, direction, query, position] {
    self->Emit({{"type", events::kSceneStatus},
                {"text", direction > 0 ? "Finding next scene…" : "Finding previous scene…"},
                {"query", query}});
    // Answered even when the file cannot be read: the length comes from the
    // probe, which ends within its own bounds.
    const bool known = self->WaitDuration(scope);
    auto [limited, end] = Context::WithTimeout(scope, kSearchLimit);
    auto found = known ? self->FindScene(limited, direction, position) : Result<double>(Fail(Error("no duration")));
    end();
    // A file ffprobe refused fails its scans too, and more buffering will not help.
    if (!scope->Done() && !found && (!known || self->Unreadable())) {
      self->Emit({{"type", events::kSceneStatus}, {"text", "This video could not be read to find scene changes"},
                  {"query", query}});
    } else if (!scope->Done()) {
      if (found) {
        self->Emit({{"type", events::kSceneSeek}, {"time", *found}, {"query", query}});
      } else if (found.error().As<NoSceneChange>()) {
        self->Emit({{"type", events::kSceneStatus},
                    {"text", "No scene change found in that direction"},
                    {"query", query}});
      } else {
        self->Emit({{"type", events::kSceneStatus},
                    {"text", "Could not finish scene detection; try again when more video is buffered"},
                    {"query", query}});
      }
    }
    {
      MutexLock lock(self->mu_);
      if (self->scene_serial_ == query) {
        self->searching_ = false;
        self->scene_cancel_ = CancelFunc{};
      }
    }
    cancel();
    self->tasks_.Done();
  });
}

Result<double> SeekSession::FindScene(const ContextPtr& scope, int direction, double position) {
  const double duration = State().second;
  if (!std::isfinite(position)) return Fail(NoChange());
  const double p = std::max(0.0, std::min(position, duration));
  const std::string index_path = paths::Join({host_.seeks, "scenes-v1-" + file_.key + ".json"});
  SceneIndex index;
  // A damaged or refused index is no index: the stretches are scanned again.
  if (auto text = files::ReadStateFile(index_path, kMaxSceneIndexBytes)) index = SceneIndex::Decode(*text);

  double step = kStepSeconds;
  if (file_.Size() > 0 && duration > 0) {
    step = std::max(1.0, std::min(kStepSeconds, kStepBytes * duration / static_cast<double>(file_.Size())));
  }
  double edge = p;
  while (!scope->Done()) {
    const double low = direction > 0 ? edge : std::max(0.0, edge - step);
    const double high = direction > 0 ? std::min(duration, edge + step) : edge;
    if (direction < 0) edge = low;
    if (high - low < kShortestWindow) break;
    if (auto known = index.Candidate(low, high, p, direction);
        known && index.Covers(std::min(p, *known), std::max(p, *known))) {
      return *known;
    }
    if (!index.Covers(low, high)) {
      const double from = std::max(0.0, low - kLeadIn);
      auto cuts = ScanScenes(scope, from, high - from);
      if (!cuts) return Fail(cuts.error());
      index.Add(*cuts, low, high);
      if (files::WriteAtomic(index_path, index.Encode(), 0600, ".scenes-") && host_.cache_written) {
        host_.cache_written();
      }
    }
    if (auto found = index.Candidate(low, high, p, direction)) return *found;
    if (direction > 0) edge = high;
  }
  if (scope->Done()) return Fail(scope->Err());
  // The start of the video counts as the previous scene.
  if (direction < 0 && p > kStartCountsAfter) return 0.0;
  return Fail(NoChange());
}

Result<std::vector<double>> SeekSession::ScanScenes(const ContextPtr& scope, double start, double seconds) {
  if (!host_.media_slots->Acquire(scope)) return Fail(scope->Err());
  SlotQueue::Guard slot(host_.media_slots);
  auto [limited, end] = Context::WithTimeout(scope, kScanLimit);
  stream::CaptureRun capture = host_.store->Capture(limited, file_);
  ScopeExit release([release = capture.release, end] {
    if (release) release();
    end();
  });

  ProcessOptions options;
  options.low_priority = true;
  options.capture_stderr = true;
  // Frames at 8 per second, 160 × 90, pass when their scene score tops 0.30;
  // showinfo prints each passed frame's time on standard error.
  options.args = {host_.ffmpeg, "-nostdin", "-hide_banner", "-nostats", "-loglevel", "info", "-hwaccel", "auto",
                  "-threads", "1", "-filter_threads", "1", "-rw_timeout", "10000000", "-ss", strings::Fixed(start, 6), "-t",
                  strings::Fixed(seconds, 6), "-i", capture.url, "-map", "0:v:0", "-an", "-sn", "-dn", "-vf",
                  "scale=160:90:force_original_aspect_ratio=decrease,fps=8,select='gt(scene,0.30)',showinfo",
                  "-fps_mode", "vfr", "-threads", "1", "-f", "null", "-"};
  ProcessRun run = RunProcess(limited, options);
  if (!run.status) return Fail(run.status.error());
  if (auto budget = capture.capture->Err()) return Fail(*budget);
  return ParseSceneTimes(run.err, start, seconds);
}

}  // namespace tovali::app
