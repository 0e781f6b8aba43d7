// Requests that fetch ahead of any reader: the warm-up of a file about to
// play and the background prefetch of preloads.
#include <algorithm>
#include <utility>

#include "stream/scheduler.h"

namespace tovali::stream {
namespace {

constexpr std::int64_t kWarmBlocks = 4;
constexpr std::int64_t kPrefetchSpan = 32;

}  // namespace

void Scheduler::Warm(const File& file) {
  // A child of the scheduler, not of a request: closing the player's
  // connections must not stop it; the next Warm or Close does.
  auto [ctx, cancel] = Context::WithCancel(ctx_);
  CancelFunc previous;
  {
    MutexLock lock(mu_);
    previous = std::exchange(warm_cancel_, cancel);
  }
  if (previous) previous();
  std::int64_t n = BlockCount(file.Size());
  Enqueue(ctx, file, 0, std::min(n, kWarmBlocks), Priority::kForeground);
  if (n > kWarmBlocks) Enqueue(ctx, file, std::max(kWarmBlocks, n - kWarmBlocks), n, Priority::kAhead);
}

Status Scheduler::Prefetch(const ContextPtr& ctx, const File& file, std::int64_t start,
                           std::int64_t end) {
  start = std::max<std::int64_t>(start, 0);
  end = std::min(end, file.Size());
  if (start >= end) return {};
  std::int64_t first = start / kBlockSize;
  std::int64_t last = (end + kBlockSize - 1) / kBlockSize;
  for (std::int64_t span = first; span < last; span += kPrefetchSpan) {
    Enqueue(ctx, file, span, std::min(last, span + kPrefetchSpan), Priority::kBackground);
  }
  for (std::int64_t index = first; index < last; ++index) {
    if (auto got = Block(ctx, file, index, Priority::kBackground); !got) return Fail(got.error());
  }
  return {};
}

}  // namespace tovali::stream
