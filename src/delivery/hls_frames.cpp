#include "delivery/hls_frames.h"

#include <algorithm>
#include <chrono>
#include <iterator>

#include "base/context.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/state_file.h"
#include "base/tasks.h"
#include "base/text.h"
#include "delivery/remux_cache.h"

namespace tovali::delivery {
namespace {

constexpr auto kFrameTime = std::chrono::seconds(20);
// One JPEG of any picture a receiver plays fits well inside this.
constexpr std::size_t kFrameLimit = 16777216;

// ffmpeg opens the segment by name: only a regular file of ours is handed
// to it, never a link to elsewhere or a pipe it would wait on.
bool ReadableSegment(const std::vector<std::string>& args) {
  auto input = std::find(args.begin(), args.end(), "-i");
  return input != args.end() && std::next(input) != args.end() &&
         files::OpenStateFile(*std::next(input), kSegmentLimit).has_value();
}

}  // namespace

std::optional<std::vector<std::string>> FrameArgs(const std::string& dir, const HlsIndex& index,
                                                  double seconds) {
  double start = 0;
  for (const HlsSegment& s : index.segments) {
    double end = start + s.seconds;
    if (end > seconds) {
      // The offset comes after the input: seeking within a stream-copied
      // segment before opening it lands past its only key frame, and then
      // nothing decodes. Decoding from the segment's start costs a few
      // seconds of video at most.
      return std::vector<std::string>{"-nostdin", "-v", "error", "-threads", "1",
                                      "-i", paths::Join({dir, s.name}),
                                      "-ss", strings::Fixed(seconds - start, 3),
                                      "-map", "0:v:0", "-frames:v", "1", "-q:v", "2",
                                      "-f", "image2pipe", "pipe:1"};
    }
    start = end;
  }
  return std::nullopt;
}

void ServeFrame(http::ResponseWriter& w, const http::Request& r, const HlsServing& serving,
                const HlsIndex& index, double seconds) {
  auto args = FrameArgs(serving.dir, index, seconds);
  if (!args || serving.cache == nullptr || !ReadableSegment(*args)) {
    http::WriteNotFound(w);
    return;
  }
  w.Headers().Set("Content-Type", "image/jpeg");
  if (r.method == "HEAD") return;

  auto [ctx, cancel] = Context::WithTimeout(r.ctx, kFrameTime);
  SlotQueue::Guard slot;
  if (SlotQueue* slots = serving.cache->Slots()) {
    if (!slots->Acquire(ctx)) {
      cancel();
      w.WriteHeader(200);
      return;
    }
    slot = SlotQueue::Guard(slots);
  }
  ProcessOptions options;
  options.args.push_back(serving.cache->Settings().binary);
  options.args.insert(options.args.end(), args->begin(), args->end());
  options.capture_stdout = true;
  options.stdout_limit = kFrameLimit;
  ProcessRun run = RunProcess(ctx, options);
  slot.Reset();
  cancel();
  if (!run.status || run.out.empty()) {
    http::WriteError(w, "Frame unavailable", 503);
    return;
  }
  w.Headers().Set("Content-Length", std::to_string(run.out.size()));
  w.WriteHeader(200);
  (void)w.Write(run.out);
}

}  // namespace tovali::delivery
