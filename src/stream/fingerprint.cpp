#include "stream/fingerprint.h"

#include <algorithm>

#include "base/crypto.h"
#include "stream/store.h"

namespace tovali::stream {
namespace {

// Appends the bytes [start, end) of the file to `out`, block by block.
Status AppendRange(const ContextPtr& ctx, Store& store, const File& file, std::int64_t start,
                   std::int64_t end, std::string& out) {
  for (std::int64_t index = start / kBlockSize; index * kBlockSize < end; ++index) {
    auto block = store.Block(ctx, file, index, Priority::kForeground);
    if (!block) return Fail(block.error());
    const std::string& data = **block;
    const std::int64_t block_start = index * kBlockSize;
    const std::int64_t from = std::max(start, block_start) - block_start;
    const std::int64_t to = std::min<std::int64_t>(end - block_start, static_cast<std::int64_t>(data.size()));
    if (to < from) return Fail(Error("The video is shorter than its listed size"));
    out.append(data, static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
  }
  return {};
}

}  // namespace

Result<std::string> ContentFingerprint(const ContextPtr& ctx, Store& store, const File& file) {
  const std::int64_t size = file.Size();
  if (size <= 0) return Fail(Error("An empty file has no fingerprint"));
  std::string ends;
  if (auto head = AppendRange(ctx, store, file, 0, std::min(size, kFingerprintSpan), ends); !head) {
    return Fail(head.error());
  }
  if (auto tail = AppendRange(ctx, store, file, std::max<std::int64_t>(0, size - kFingerprintSpan), size, ends);
      !tail) {
    return Fail(tail.error());
  }
  return std::to_string(size) + ":" + crypto::Sha256Hex(ends);
}

}  // namespace tovali::stream
