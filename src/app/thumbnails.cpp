// A listing's background work: two workers make a small picture of each
// video, one pulls each video's head and tail into the block cache. Both
// follow the rows the user sees first and yield to a video that is starting.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "app/app.h"
#include "app/background_work.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/scope_exit.h"
#include "base/state_file.h"

namespace tovali::app {
namespace {

using namespace std::chrono_literals;

constexpr int kThumbnailWorkers = 2;
constexpr std::int64_t kPlaybackHealthyBits = 10000;  // 10 s buffered, in milliseconds
constexpr auto kYieldCheck = 500ms;
constexpr auto kThumbnailAttempt = 18s;
constexpr auto kPreloadAttempt = 30s;
constexpr std::size_t kRunErrorShown = 1200;
constexpr std::uint64_t kPruneEvery = 32;
// A 192 × 108 JPEG takes some kilobytes.
constexpr std::uint64_t kMaxThumbnailBytes = 1048576;

// One frame at `offset`, scaled to fit 192 × 108, on one thread; reads stall
// out after 10 s (the value is in microseconds).
std::vector<std::string> ThumbnailArguments(const std::string& ffmpeg, const std::string& url,
                                            const std::string& offset, const std::string& output) {
  return {ffmpeg,     "-nostdin", "-hide_banner", "-loglevel", "error", "-threads", "1", "-filter_threads", "1",
          "-rw_timeout", "10000000", "-ss", offset, "-i", url, "-an", "-sn", "-dn", "-frames:v", "1",
          "-vf", "scale=192:108:force_original_aspect_ratio=decrease", "-threads", "1", "-update", "1", "-y",
          output};
}

// A picture worth announcing: a regular file of ours, not empty, within its
// bound. Anything else under the name is made again and renamed over.
bool ThumbnailKept(const std::string& path) {
  auto file = files::OpenStateFile(path, kMaxThumbnailBytes);
  return file && file->Size() > 0;
}

}  // namespace

bool App::YieldToPlayback(const ContextPtr& scope, bool also_to_previews) {
  auto must_wait = [&] {
    return (playing_.load() && buffer_bits_.load() < kPlaybackHealthyBits) ||
           (also_to_previews && seek_busy_.load() > 0);
  };
  if (!must_wait()) return !scope->Done();
  // A report from the player, or the end of the scope, wakes the wait at
  // once; it checks again at least every half second, since previews end
  // without a report.
  AfterDone wake = scope->WhenDone([this] { PlaybackReported(); });
  MutexLock lock(playback_mu_);
  while (must_wait() && !scope->Done()) playback_cv_.wait_for(playback_mu_, kYieldCheck);
  return !scope->Done();
}

void App::PlaybackReported() {
  { MutexLock lock(playback_mu_); }
  playback_cv_.notify_all();
}

void App::StartThumbs(const remote::FsPtr& source, const WorkQueue::Videos& videos,
                      std::uint64_t generation) {
  if (std::getenv("TOVALI_DEBUG") && *std::getenv("TOVALI_DEBUG")) {
    std::cerr << "start thumbnails: " << videos->size() << " videos, generation " << generation << std::endl;
  }
  auto [scope, end] = Context::WithCancel(ctx_);
  auto queue = std::make_shared<WorkQueue>(videos);
  {
    MutexLock lock(mu_);
    if (generation != generation_ || !previews_) {
      end();
      return;
    }
    thumb_cancel_ = end;
    thumbs_ = queue;
  }
  for (int i = 0; i < kThumbnailWorkers; ++i) {
    RunInBackground(
        [this, source, queue, scope = scope, generation] { ThumbnailWorker(source, *queue, scope, generation); });
  }
}

void App::ThumbnailWorker(const remote::FsPtr& source, WorkQueue& queue, const ContextPtr& scope,
                          std::uint64_t generation) {
  while (!scope->Done()) {
    auto entry = queue.Next();
    if (!entry) return;
    stream::File file = store_->Register(source, *entry);
    const std::string image = paths::Join({cache_, "thumbnails", file.key + ".jpg"});
    if (!ThumbnailKept(image)) {
      if (!YieldToPlayback(scope, true)) return;
      MakeThumbnail(scope, file, image);
      if (scope->Done() || !ThumbnailKept(image)) continue;
    }
    emit_(events::Thumbnail(entry->path, image, generation));
  }
}

void App::MakeThumbnail(const ContextPtr& scope, const stream::File& file, const std::string& image) {
  if (!media_slots_.Acquire(scope)) return;
  SlotQueue::Guard slot(&media_slots_);
  // ffmpeg opens its output by name, follows links and writes over what is
  // there, so it writes into a fresh folder of this capture's own, which
  // nothing can have been planted in; the picture is then renamed into place.
  std::string folder = paths::Join({paths::Dir(image), std::string(kCaptureFolderPrefix) + "XXXXXX"});
  if (::mkdtemp(folder.data()) == nullptr) return;
  ScopeExit remove_folder([&folder] {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  });
  const std::string part = paths::Join({folder, "frame.jpg"});
  // Background priority: a thumbnail's reads never hold up the video playing.
  const std::string url = store_->Url(file, true);
  // From 3 s in, past black openings; from the start for clips shorter than that.
  for (const char* offset : {"3", "0"}) {
    auto [attempt, end] = Context::WithTimeout(scope, kThumbnailAttempt);
    ProcessOptions options;
    options.args = ThumbnailArguments(ffmpeg_, url, offset, part);
    options.low_priority = true;
    options.capture_stderr = true;
    ProcessRun run = RunProcess(attempt, options);
    if (!run.status && !scope->Done()) {
      std::cerr << "Thumbnail failed: " << run.status.error().Text() << ": " << run.err.substr(0, kRunErrorShown)
                << std::endl;
    }
    end();
    if (run.status && ThumbnailKept(part) && ::rename(part.c_str(), image.c_str()) == 0) {
      CacheWritten();
      return;
    }
    ::unlink(part.c_str());
    if (scope->Done()) return;
  }
}

void App::StartPreloads(const remote::FsPtr& source, const WorkQueue::Videos& videos,
                        std::uint64_t generation) {
  auto [scope, end] = Context::WithCancel(ctx_);
  auto queue = std::make_shared<WorkQueue>(videos);
  {
    MutexLock lock(mu_);
    if (generation != generation_ || !preload_ || !source) {
      end();
      return;
    }
    if (preload_cancel_) preload_cancel_();
    preload_cancel_ = end;
    preload_queue_ = queue;
  }
  RunInBackground([this, source, queue, scope = scope] { PreloadWorker(source, *queue, scope); });
}

void App::PreloadWorker(const remote::FsPtr& source, WorkQueue& queue, const ContextPtr& scope) {
  std::int64_t total = 0;
  while (!scope->Done()) {
    // Seek previews do not hold preloads back: both serve the video playing.
    if (!YieldToPlayback(scope, false)) return;
    auto entry = queue.Next();
    if (!entry) return;
    const PreloadPlan plan = PlanPreload(entry->size);
    total += plan.cost;
    if (total > kPreloadBudget) return;
    stream::File file = store_->Register(source, *entry);
    auto [attempt, end] = Context::WithTimeout(scope, kPreloadAttempt);
    // A preload that fails only means a slower start later.
    (void)store_->Prefetch(attempt, file, 0, plan.head);
    if (plan.has_tail) (void)store_->Prefetch(attempt, file, plan.tail_start, entry->size);
    end();
  }
}

void App::CacheWritten() {
  if ((cache_writes_.fetch_add(1) + 1) % kPruneEvery == 0) RunInBackground([this] { PruneAux(); });
}

void App::PruneAux() {
  // One prune at a time, and never a wait for it.
  if (!aux_mu_.try_lock()) return;
  MutexLock lock(aux_mu_, std::adopt_lock);
  PruneAuxiliary(cache_, kAuxiliaryBudget);
}

}  // namespace tovali::app
