#include "stream/reader.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "stream/scheduler.h"
#include "stream/store.h"

namespace tovali::stream {
namespace {

constexpr std::int64_t SpanBlocks = 32;                        // one 8 MiB span
constexpr std::int64_t SpanBytes = SpanBlocks * BlockSize;
constexpr std::int64_t BackgroundPlanBlocks = 4;

}  // namespace

Reader::Reader(Store& store, File file, ContextPtr ctx, bool background)
    : Reader(store.Fetches(), std::move(file), std::move(ctx), background) {}

Priority Reader::readPriority() const {
  if (capture) return capture->urgent() ? Priority::kForeground : Priority::kWarm;
  return Background ? Priority::kBackground : Priority::kForeground;
}

void Reader::plan(std::int64_t index) {
  if (started && index < nextPlan) return;
  const std::int64_t size = file.Size();
  const Priority prio = readPriority();
  if (Background) {
    scheduler.Enqueue(Ctx, file, index, std::min(blockCount(size), index + BackgroundPlanBlocks), prio);
    nextPlan = index + BackgroundPlanBlocks;
    started = true;
    return;
  }
  const std::int64_t planEnd = blockCount(End > 0 && End < size ? End : size);
  const std::int64_t spanEnd = (Pos / SpanBytes + 1) * SpanBlocks;
  scheduler.Enqueue(Ctx, file, index, std::min(planEnd, spanEnd), Priority::kForeground);
  const std::int64_t window = scheduler.LookAhead();
  for (std::int64_t i = spanEnd; i < planEnd && i * BlockSize < Pos + window; i += SpanBlocks) {
    scheduler.Enqueue(Ctx, file, i, std::min(planEnd, i + SpanBlocks), Priority::kAhead);
  }
  nextPlan = spanEnd;
  started = true;
}

Result<std::size_t> Reader::Read(std::span<char> buffer) {
  if (buffer.empty()) return 0;
  if (Pos >= file.Size()) return fail(errors::eof());
  const std::int64_t index = Pos / BlockSize;
  if (capture) {
    if (auto admitted = capture->record(index); !admitted) return fail(admitted.error());
  }
  plan(index);
  auto data = scheduler.Block(Ctx, file, index, readPriority());
  if (!data) return fail(data.error());
  if (capture) capture->complete(index);
  const auto offset = static_cast<std::size_t>(Pos % BlockSize);
  if (offset >= (*data)->size()) return fail(errors::unexpected_eof());
  const std::size_t count = std::min(buffer.size(), (*data)->size() - offset);
  std::memcpy(buffer.data(), (*data)->data() + offset, count);
  Pos += static_cast<std::int64_t>(count);
  return count;
}

Result<std::int64_t> Reader::Seek(std::int64_t offset, int whence) {
  std::int64_t position;
  switch (whence) {
    case 0: position = offset; break;
    case 1: position = Pos + offset; break;
    case 2: position = file.Size() + offset; break;
    default: return fail("Invalid seek");
  }
  if (position < 0) return fail("Negative seek");
  Pos = position;
  started = false;
  return position;
}

void setReaderEnd(Reader& reader, const http::Request& request, std::int64_t size) {
  std::string range = request.header.get("Range");
  if (!range.starts_with("bytes=") || range.find(',') != std::string::npos) return;
  std::string_view range_text = std::string_view(range).substr(6);
  auto dash = range_text.find('-');
  if (dash == std::string_view::npos || range_text.find('-', dash + 1) != std::string_view::npos) return;
  std::string_view from = range_text.substr(0, dash), to = range_text.substr(dash + 1);
  if (from.empty() || to.empty()) return;
  auto last = strings::ParseInt(to);
  if (last && *last >= 0 && *last < size) reader.End = *last + 1;
}

}  // namespace tovali::stream
