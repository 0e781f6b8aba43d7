#include "delivery/hls_job.h"

#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <utility>

#include "base/paths.h"
#include "base/process.h"
#include "delivery/hls_args.h"
#include "delivery/remux_cache.h"
#include "remote/local/local.h"
#include "stream/store.h"

namespace tovali::delivery {
namespace {

constexpr auto kPublishEvery = std::chrono::milliseconds(200);
constexpr auto kProgressEvery = std::chrono::seconds(1);

// Only the spawn itself fails with these kinds: an exit status or a signal
// is the other kind.
bool StartFailed(const Error& e) { return e.IsNotExist() || e.Is(ErrorKind::kPermissionDenied); }

// A local path as ffmpeg's input. Absolute paths are always read as files;
// anything else is made relative to the folder explicitly, so that a name
// like "concat:…" is never taken for one of ffmpeg's protocols.
std::string LocalInput(const std::string& path) {
  return paths::IsAbsolute(path) ? path : "./" + path;
}

}  // namespace

double HlsBufferGoal(double buffer_seconds) {
  double goal = std::isfinite(buffer_seconds) && buffer_seconds > 0 ? buffer_seconds : kDefaultBufferSeconds;
  return std::clamp(goal, 5.0, 300.0);
}

HlsJob::HlsJob(Remux& cache, std::string dir, Info info, double duration, Source source)
    : cache_(cache),
      dir_(std::move(dir)),
      info_(std::move(info)),
      duration_(duration),
      source_(std::move(source)),
      goal_(HlsBufferGoal(source_.buffer_seconds)),
      has_subtitles_(!SubtitleTracks(info_).empty()) {}

std::string HlsJob::Input() const {
  if (dynamic_cast<const remote::Local*>(source_.file.fs.get()) != nullptr) {
    return LocalInput(source_.file.entry.path);
  }
  if (source_.store == nullptr) return {};
  return source_.store->Url(source_.file, false);
}

void HlsJob::Run(const ContextPtr& ctx, const ContextPtr& caller, SlotQueue::Guard gate) {
  Status result = Work(ctx);
  bool report = false;
  {
    MutexLock lock(mu_);
    if (!result) err_ = result.error();
    report = !result && handed_off_;
  }
  gate.Reset();
  done_.Fire();
  settled_.Fire();
  // The receiver already plays: the user learns of the failure here. A
  // closed presentation or an ended session has nobody left to tell.
  if (report && !closing_ && !caller->Done() && source_.failed) source_.failed(result.error());
}

Status HlsJob::Work(const ContextPtr& ctx) {
  SlotQueue::Guard slot;
  if (SlotQueue* slots = cache_.Slots()) {
    if (source_.progress) source_.progress("Waiting to prepare this video for AirPlay…");
    if (auto taken = slots->Acquire(ctx); !taken) return taken;
    slot = SlotQueue::Guard(slots);
  }
  std::string input = Input();
  if (input.empty()) return Fail("Could not start AirPlay preparation");
  ProcessOptions options;
  options.args.push_back(cache_.Settings().binary);
  for (std::string& arg : HlsArgs(info_, input, dir_)) options.args.push_back(std::move(arg));

  ProcessRun run;
  Signal exited;
  std::jthread waiter([&] {
    run = RunProcess(ctx, options);
    exited.Fire();
  });
  // ffmpeg has not written its playlist at first; such errors just mean
  // there is nothing new to publish yet.
  while (!exited.WaitFor(kPublishEvery)) (void)Update(false);
  waiter.join();

  if (ctx->Done()) return Fail(ctx->Err());
  if (!run.status) {
    if (StartFailed(run.status.error())) return Fail("Could not start AirPlay preparation");
    return Fail(
        "AirPlay preparation failed. Check the source connection and free disk space; local playback is "
        "still available");
  }
  auto index = ReadHlsIndex(paths::Join({dir_, "raw.m3u8"}));
  if (!index || !HlsCovers(*index, duration_)) {
    return Fail("AirPlay preparation ended before the full video was ready");
  }
  return Update(true);
}

Status HlsJob::Update(bool final) {
  auto read = ReadHlsIndex(paths::Join({dir_, "raw.m3u8"}));
  if (!read) return Fail(read.error());
  HlsIndex index = std::move(*read);
  index.complete = final && index.complete;
  // ffmpeg writes a segment's cues after the segment itself; the newest one
  // waits until its subtitles are surely written.
  if (!index.complete && has_subtitles_ && !index.segments.empty()) index.segments.pop_back();
  const double buffered = HlsSeconds(index);
  const bool published = !index.segments.empty();
  const bool complete = index.complete;
  {
    MutexLock lock(mu_);
    index_ = std::move(index);
  }

  double position = 0;
  if (source_.position) {
    double reported = source_.position();
    if (std::isfinite(reported)) position = reported;
  }
  position = std::clamp(position, 0.0, duration_);
  if (!ready_.Fired() && published && (complete || buffered >= std::min(duration_, position + goal_))) {
    ready_.Fire();
    settled_.Fire();
  }
  if (ready_.Fired() || !source_.progress) return {};
  auto now = Clock::now();
  if (last_progress_ && now - *last_progress_ < kProgressEvery) return {};
  last_progress_ = now;
  char text[128];
  std::snprintf(text, sizeof text, "Preparing AirPlay — %.0f / %.0f s buffered…",
                std::max(0.0, buffered - position), std::min(goal_, duration_ - position));
  source_.progress(text);
  return {};
}

HlsSnapshot HlsJob::Snapshot() {
  MutexLock lock(mu_);
  return HlsSnapshot{index_, err_};
}

Status HlsJob::HandOut(const ContextPtr& caller) {
  MutexLock lock(mu_);
  if (err_) return Fail(*err_);
  if (caller->Done()) return Fail(caller->Err());
  if (index_.segments.empty()) return Fail("Could not prepare playable AirPlay segments");
  handed_off_ = true;
  return {};
}

}  // namespace tovali::delivery
