/*
 * Prepares an HLS presentation in one of three ways, tried from cheapest to dearest: a ready copy
 * from the cache, a finished HLS folder, or a new ffmpeg job writing to a working folder. Both HLS
 * ways fill an HlsServing whose snapshot function tells the handler which segments exist, fixed
 * for a finished folder and live for a job. The presentation's close function settles what becomes
 * of the folder, so whoever receives the presentation has to call it.
 */
#include "delivery/hls_remux.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/crypto.h"
#include "base/files.h"
#include "base/paths.h"
#include "delivery/hls_handler.h"
#include "delivery/hls_index.h"
#include "delivery/hls_job.h"

namespace tovali::delivery {
namespace {

constexpr auto kJobTime = std::chrono::hours(2);
// Room kept free beyond the file's own size: the segments are about as large
// as the file, and the system needs some space of its own.
constexpr std::uint64_t kSpareBytes = 134217728;

constexpr const char* kReusing = "Using the prepared AirPlay copy…";

// The playlists and segments of one preparation, as every HLS presentation
// carries them.
Presentation HlsPresentation(const Info& info, double duration, std::shared_ptr<const HlsServing> serving) {
  Presentation p;
  p.entry_path = "master.m3u8";
  p.content_type = "application/vnd.apple.mpegurl";
  p.mode = "hls-remux";
  p.default_subtitle = DefaultSubtitle(info);
  p.duration = duration;
  p.progressive = true;
  p.handler = HlsHandler(std::move(serving));
  return p;
}

void Report(const Source& source, const std::string& text) {
  if (source.progress) source.progress(text);
}

// Whether the file system holding `dir` clearly lacks room for a file of
// `size` bytes; a failing query does not stop the preparation.
bool OutOfSpace(const std::string& dir, std::int64_t size) {
  // A size that is unknown or zero counts as fitting.
  if (size <= 0) return false;
  struct statvfs fs {};
  if (::statvfs(dir.c_str(), &fs) != 0) return false;
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. The cast comes
  // before the product so that it is computed in 64 bits.
  std::uint64_t available = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  return available < static_cast<std::uint64_t>(size) + kSpareBytes;
}

}  // namespace

Result<Presentation> HlsRemux::Prepare(const ContextPtr& ctx, const Source& source, const Info& info) {
  // The gate is held before the cache is searched, so the search, the pruning and the new folder
  // do not overlap with those of another Prepare.
  auto gate = cache_.AcquireGate(ctx);
  if (!gate) return Fail(gate.error());
  // The request may have ended while it waited for the gate.
  if (ctx->Done()) return Fail(ctx->Err());

  if (auto copy = cache_.Open(cache_.CacheName(info, source), info)) {
    Report(source, kReusing);
    return copy;
  }

  auto parsed = ParseDecimal(info.format.duration);
  if (!parsed || *parsed <= 0) return Fail("This video does not provide a duration for AirPlay preparation");
  const double duration = *parsed;

  const std::string& dir = cache_.Settings().dir;
  if (!files::MakeDirs(dir, 0700)) return Fail("Could not create the AirPlay preparation cache");

  const std::string finished = cache_.EntryName("hls-v1", source.file.key, info, ".hls");
  auto earlier = ReadHlsIndex(paths::Join({finished, "raw.m3u8"}));
  // A folder is only reused if its index covers the whole duration; otherwise the video is
  // prepared anew.
  if (earlier && HlsCovers(*earlier, duration)) {
    cache_.Reuse(finished);
    auto serving = std::make_shared<HlsServing>();
    serving->cache = &cache_;
    serving->dir = finished;
    serving->info = info;
    serving->duration = duration;
    // The lambda owns a copy of the index, so each snapshot is the same and carries no error.
    serving->snapshot = [index = *earlier] { return HlsSnapshot{index, std::nullopt}; };
    Presentation p = HlsPresentation(info, duration, std::move(serving));
    // Presentations are copied, and their close functions with them. The shared once_flag makes
    // all copies together run the body a single time.
    p.close = [cache = &cache_, finished, once = std::make_shared<std::once_flag>()] {
      std::call_once(*once, [&] {
        cache->Unpin(finished);
        cache->Prune();
      });
    };
    Report(source, kReusing);
    return p;
  }

  // Pruning comes before the space check, so that the room it frees is counted.
  cache_.PruneFor(source.file.Size());
  if (OutOfSpace(dir, source.file.Size())) {
    return Fail("Not enough free disk space to prepare this video for AirPlay");
  }
  const std::string working = paths::Join({dir, ".hls-" + crypto::RandomHex(8)});
  // mkdir fails if the name already exists, so two jobs cannot end up in one folder.
  if (::mkdir(working.c_str(), 0700) != 0) return Fail("Could not create the AirPlay preparation files");
  cache_.Pin(working);

  // The job ends with the caller's context, through `cancel_job`, or when kJobTime has passed,
  // whichever comes first.
  auto [job_ctx, cancel_job] = Context::WithTimeout(ctx, kJobTime);
  auto job = std::make_shared<HlsJob>(cache_, working, info, duration, source);
  auto serving = std::make_shared<HlsServing>();
  serving->cache = &cache_;
  serving->dir = working;
  serving->info = info;
  serving->duration = duration;
  serving->snapshot = [job] { return job->Snapshot(); };
  Presentation p = HlsPresentation(info, duration, std::move(serving));
  p.close = [cache = &cache_, job, cancel_job, working, finished, once = std::make_shared<std::once_flag>()] {
    // The order matters: the job is cancelled and waited for before the last snapshot is taken, so
    // Finish decides on the job's final state. It is told to keep the folder only for a complete
    // index without an error. Close therefore blocks until the job is done.
    std::call_once(*once, [&] {
      job->Closing();
      cancel_job();
      job->Done().Wait();
      HlsSnapshot last = job->Snapshot();
      cache->Finish(working, finished, !last.err && last.index.complete);
    });
  };

  // The job owns the gate from here and gives it back when ffmpeg has ended.
  std::thread([job, job_ctx, ctx, gate = std::move(*gate)]() mutable {
    // The thread is detached, but its shared pointer keeps the job alive after Prepare returns,
    // and close waits for it through Done.
    job->Run(job_ctx, ctx, std::move(gate));
  }).detach();

  (void)job->Settled().Wait(ctx);
  // The wait's own result is ignored because HandOut decides. On failure the caller gets no
  // presentation, so close has to run here to stop the job and deal with the folder.
  if (auto handed = job->HandOut(ctx); !handed) {
    p.close();
    return Fail(handed.error());
  }
  return p;
}

}  // namespace tovali::delivery
