// Preparing one preview: ffmpeg reads, through a capture, what playback from
// a point needs; those blocks are pinned and listed in a manifest, so a
// later session finds the preview ready without running ffmpeg again.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include "app/seek_debug.h"
#include "app/seek_math.h"
#include "app/seek_session.h"
#include "base/files.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/scope_exit.h"
#include "base/state_file.h"
#include "base/text.h"
#include "stream/store.h"

namespace tovali::app {
namespace {

using namespace std::chrono_literals;

constexpr auto kPlaybackPoll = 300ms;
constexpr double kPlaybackMargin = 8;  // seconds the player should have buffered first
constexpr std::size_t kRunErrorShown = 800;
constexpr auto kReadWait = 10s;  // ffmpeg gives up on a read that gets nothing this long
// A manifest lists at most a capture's budget of block numbers.
constexpr std::uint64_t kMaxManifestBytes = 65536;
constexpr std::size_t kMissingShown = 16;

std::string Seconds(Clock::duration d) {
  return strings::Fixed(std::chrono::duration<double>(d).count(), 3) + " s";
}

// The blocks a capture read that the cache no longer holds, for diagnostics.
std::string MissingBlocks(stream::Store& store, const stream::File& file, const std::vector<std::int64_t>& blocks) {
  std::string listed;
  std::size_t missing = 0;
  for (std::int64_t index : blocks) {
    if (store.HasCached(file, index)) continue;
    if (++missing <= kMissingShown) listed += (listed.empty() ? "" : ", ") + std::to_string(index);
  }
  if (missing > kMissingShown) listed += ", …";
  return std::to_string(missing) + " of " + std::to_string(blocks.size()) + " blocks not cached (" + listed + ")";
}

std::optional<std::vector<std::int64_t>> ReadManifest(const std::string& path, double start, double seconds) {
  auto text = files::ReadStateFile(path, kMaxManifestBytes);
  if (!text) return std::nullopt;
  auto manifest = json::Parse(*text);
  if (!manifest || !manifest->is_object()) return std::nullopt;
  const auto& blocks = manifest->value("blocks", json::Json());
  if (!manifest->value("start", json::Json()).is_number() || !manifest->value("seconds", json::Json()).is_number() ||
      !blocks.is_array()) {
    return std::nullopt;
  }
  // Exactly the stretch asked for: a preview for another start is another file's business.
  if ((*manifest)["start"].get<double>() != start || (*manifest)["seconds"].get<double>() != seconds) {
    return std::nullopt;
  }
  std::vector<std::int64_t> indices;
  for (const auto& block : blocks) {
    if (!block.is_number_integer()) return std::nullopt;
    indices.push_back(block.get<std::int64_t>());
  }
  return indices;
}

}  // namespace

Status SeekSession::WaitPlayback(const ContextPtr& scope) {
  for (;;) {
    bool searching;
    double position, duration;
    {
      MutexLock lock(mu_);
      searching = searching_;
      position = position_;
      duration = duration_;
    }
    const double margin = std::min(kPlaybackMargin, std::max(0.0, duration - position - 1));
    const double buffered = static_cast<double>(host_.buffer_bits->load()) / 1000;
    if (!searching && (!host_.playing->load() || buffered >= margin)) return {};
    if (scope->WaitFor(kPlaybackPoll)) return Fail(scope->Err());
  }
}

Result<std::pair<ContextPtr, std::function<void()>>> SeekSession::PreparationContext(const ContextPtr& scope) {
  for (;;) {
    if (auto waited = WaitPlayback(scope); !waited) return Fail(waited.error());
    MutexLock lock(mu_);
    if (searching_) continue;
    auto [child, cancel] = Context::WithCancel(scope);
    const std::uint64_t serial = ++prep_serial_;
    preparations_[serial] = cancel;
    auto self = shared_from_this();
    std::function<void()> done = [self, serial, cancel] {
      cancel();
      MutexLock lock(self->mu_);
      self->preparations_.erase(serial);
    };
    return std::pair{child, done};
  }
}

Result<PreparedSeek> SeekSession::Prepare(const ContextPtr& scope, bool image, double start, double seconds,
                                          Clock::duration limit) {
  if (scope->Done()) return Fail(scope->Err());
  stream::Store& store = *host_.store;
  const std::string base = paths::Join({host_.seeks, PreviewBaseName(file_.key, start, seconds, image)});
  const std::string image_path = image ? base + ".jpg" : std::string();
  const std::string manifest_path = base + ".json";
  const bool image_present = image && files::NonEmptyFile(image_path);

  if (auto blocks = ReadManifest(manifest_path, start, seconds); blocks && (!image || image_present)) {
    auto release = store.Pin(file_, *blocks);
    if (store.AllCached(file_, *blocks)) return PreparedSeek{image_path, release};
    release();
  }

  auto preparation = PreparationContext(scope);
  if (!preparation) return Fail(preparation.error());
  auto [prep, done] = *preparation;
  ScopeExit finish_preparation(done);

  // Thumbnails wait while previews are being made.
  host_.seek_busy->fetch_add(1);
  ScopeExit not_busy([this] { host_.seek_busy->fetch_sub(1); });

  if (!host_.media_slots->Acquire(prep)) return Fail(prep->Err());
  SlotQueue::Guard slot(host_.media_slots);

  auto [limited, end] = Context::WithTimeout(prep, limit);
  ScopeExit end_limit([end] { end(); });
  stream::CaptureRun capture = store.Capture(limited, file_);
  ScopeExit release_capture(capture.release);

  std::string temporary;
  ScopeExit remove_temporary([&temporary] {
    if (!temporary.empty()) ::unlink(temporary.c_str());
  });
  const bool make_image = image && !image_present;
  if (make_image) {
    std::string pattern = paths::Join({host_.seeks, ".seek-XXXXXX.jpg"});
    int fd = ::mkstemps(pattern.data(), 4);
    if (fd < 0) return Fail(Error("Could not create a preview file in " + host_.seeks));
    ::close(fd);
    temporary = pattern;
  }

  ProcessOptions options;
  options.low_priority = true;
  options.capture_stderr = true;
  options.args = {host_.ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-threads", "1",
                  "-filter_threads", "1", "-rw_timeout",
                  std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(kReadWait).count()), "-ss", strings::Fixed(start, 6), "-i", capture.url};
  if (make_image) {
    options.args.insert(options.args.end(),
                        {"-map", "0:v:0", "-frames:v", "1", "-vf", "scale=192:108:force_original_aspect_ratio=decrease",
                         "-an", "-sn", "-dn", "-threads", "1", "-update", "1", "-y", temporary});
  }
  // Copies the stretch to nowhere: its only purpose is to read, through the
  // capture, every block playback from `start` needs.
  options.args.insert(options.args.end(),
                      {"-map", "0:v:0", "-map", "0:a?", "-t", strings::Fixed(seconds, 6), "-c", "copy", "-f", "null", "-"});
  const Clock::time_point began = Clock::now();
  ProcessRun run = RunProcess(limited, options);
  const Clock::duration took = Clock::now() - began;
  if (!prep->Done() && limited->Done()) {
    return Fail(Error("ran out of time after " + Seconds(limit), ErrorKind::kDeadlineExceeded));
  }
  if (!run.status) {
    if (prep->Done()) return Fail(run.status.error());
    const std::string why = "ffmpeg: " + run.status.error().Text() + ": " + run.err.substr(0, kRunErrorShown);
    // A run that lasted past ffmpeg's own read timeout was starved of data, not refused by the file.
    if (took >= kReadWait) return Fail(Error("waited too long for data; " + why, ErrorKind::kDeadlineExceeded));
    return Fail(Error(why));
  }
  if (limited->Done()) return Fail(limited->Err());
  if (make_image) {
    if (!files::NonEmptyFile(temporary)) return Fail(Error("no preview at " + strings::Fixed(start, 2) + "s"));
    if (::rename(temporary.c_str(), image_path.c_str()) != 0) {
      return Fail(Error("Could not keep the preview at " + image_path));
    }
    temporary.clear();
  }
  if (auto budget = capture.capture->Err()) return Fail(*budget);

  const std::vector<std::int64_t> blocks = capture.capture->Blocks();
  auto release = store.Pin(file_, blocks);
  if (!store.AllCached(file_, blocks)) {
    std::string missing = MissingBlocks(store, file_, blocks);
    release();
    return Fail(Error("seek window incomplete: " + missing));
  }
  json::Json manifest = {{"start", start}, {"seconds", seconds}, {"blocks", blocks}};
  // Without the manifest the preview still serves this session; the next one prepares it again.
  if (auto text = json::Encode(manifest)) (void)files::WriteAtomic(manifest_path, *text, 0600, ".seek-");
  if (host_.cache_written) host_.cache_written();
  return PreparedSeek{image_path, release};
}

}  // namespace tovali::app
