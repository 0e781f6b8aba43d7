// Requests that fetch ahead of any reader: the warm-up of a file about to
// play and the background prefetch of preloads.
#include <algorithm>
#include <utility>

#include "stream/store.h"

namespace tovali::stream {
namespace {

constexpr std::int64_t WarmBlocks = 4;
constexpr std::int64_t PrefetchSpan = 32;

}  // namespace

void Store::Warm(const File& file) {
  // A child of the store, not of a request: closing the player's
  // connections must not stop it; the next Warm or Close does.
  auto [ctx, cancel] = Context::with_cancel(ctx_);
  CancelFunc previous;
  {
    std::lock_guard lock(mu_);
    previous = std::exchange(warmCancel_, cancel);
  }
  if (previous) previous();
  std::int64_t n = blockCount(file.Size());
  enqueue(ctx, file, 0, std::min(n, WarmBlocks), foreground);
  if (n > WarmBlocks) enqueue(ctx, file, std::max(WarmBlocks, n - WarmBlocks), n, ahead);
}

Status Store::Prefetch(const ContextPtr& ctx, const File& file, std::int64_t start,
                       std::int64_t end) {
  start = std::max<std::int64_t>(start, 0);
  end = std::min(end, file.Size());
  if (start >= end) return {};
  std::int64_t first = start / BlockSize;
  std::int64_t last = (end + BlockSize - 1) / BlockSize;
  for (std::int64_t span = first; span < last; span += PrefetchSpan) {
    enqueue(ctx, file, span, std::min(last, span + PrefetchSpan), background);
  }
  for (std::int64_t index = first; index < last; ++index) {
    if (auto got = Block(ctx, file, index, true); !got) return fail(got.error());
  }
  return {};
}

}  // namespace tovali::stream
