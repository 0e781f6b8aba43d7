#include "stream/reader.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "stream/scheduler.h"
#include "stream/store.h"

namespace tovali::stream {
namespace {

constexpr std::int64_t kSpanBytes = kSpanBlocks * kBlockSize;
constexpr std::int64_t kBackgroundPlanBlocks = 4;
// A player that starts reading this close to the end of a span (a seek that
// lands there) gets the next span in the same foreground request: a player
// needs a megabyte or two after a seek, and a second request would cost it
// a network round trip.
constexpr std::int64_t kShortSpanRest = 8;

}  // namespace

Reader::Reader(Store& store, File file, ContextPtr ctx, bool background)
    : Reader(store.Fetches(), std::move(file), std::move(ctx), background) {}

Priority Reader::ReadPriority() const {
  if (capture) return capture->Urgent() ? Priority::kForeground : Priority::kWarm;
  return background ? Priority::kBackground : Priority::kForeground;
}

void Reader::Plan(std::int64_t index) {
  if (started_ && index < next_plan_) return;
  const std::int64_t size = file.Size();
  const Priority prio = ReadPriority();
  if (background) {
    scheduler.Enqueue(ctx, file, index, std::min(BlockCount(size), index + kBackgroundPlanBlocks), prio);
    next_plan_ = index + kBackgroundPlanBlocks;
    started_ = true;
    return;
  }
  const std::int64_t plan_end = BlockCount(end > 0 && end < size ? end : size);
  std::int64_t span_end = (pos / kSpanBytes + 1) * kSpanBlocks;
  if (!started_ && span_end - index < kShortSpanRest) span_end += kSpanBlocks;
  // Where a player's new start lands within its block, the bytes before it
  // can wait; a capture takes whole blocks, so for it they cannot.
  const auto lead = static_cast<std::size_t>(started_ || capture ? 0 : pos - index * kBlockSize);
  scheduler.Enqueue(ctx, file, index, std::min(plan_end, span_end), Priority::kForeground, lead);
  const std::int64_t window = OnDisk(file) ? kLookAheadOnDisk : scheduler.LookAhead();
  for (std::int64_t i = span_end; i < plan_end && i * kBlockSize < pos + window; i += kSpanBlocks) {
    scheduler.Enqueue(ctx, file, i, std::min(plan_end, i + kSpanBlocks), Priority::kAhead);
  }
  next_plan_ = span_end;
  started_ = true;
}

Result<std::string_view> Reader::Next(std::size_t max) {
  if (max == 0) return std::string_view();
  if (pos >= file.Size()) return Fail(errors::Eof());
  const std::int64_t index = pos / kBlockSize;
  if (capture) {
    if (auto admitted = capture->Record(index); !admitted) return Fail(admitted.error());
  }
  Plan(index);
  const auto offset = static_cast<std::size_t>(pos % kBlockSize);
  // A capture lists the blocks it delivered, so it takes whole blocks; a
  // player gets a block's first bytes while the rest is on its way.
  auto part = scheduler.Arrived(ctx, file, index, capture ? Scheduler::kWholeBlock : offset, ReadPriority());
  if (!part) return Fail(part.error());
  if (capture) capture->Complete(index);
  if (offset >= part->ready) return Fail(errors::UnexpectedEof());
  const std::size_t count = std::min(max, part->ready - offset);
  if (held_index_ >= 0 && held_index_ != index) scheduler.Passed(file, held_index_);
  held_ = std::move(part->data);
  held_index_ = index;
  pos += static_cast<std::int64_t>(count);
  return std::string_view(held_->data() + offset, count);
}

Result<std::size_t> Reader::Read(std::span<char> buffer) {
  auto got = Next(buffer.size());
  if (!got) return Fail(got.error());
  std::memcpy(buffer.data(), got->data(), got->size());
  return got->size();
}

bool Reader::NextReadWaits() {
  if (pos >= file.Size()) return false;
  return !scheduler.Stored(file, pos / kBlockSize);
}

Result<std::string_view> Reader::ReadView(std::size_t max, std::string&) { return Next(max); }

Result<std::int64_t> Reader::Seek(std::int64_t offset, http::SeekOrigin origin) {
  std::int64_t position;
  switch (origin) {
    case http::SeekOrigin::kStart: position = offset; break;
    case http::SeekOrigin::kCurrent: position = pos + offset; break;
    case http::SeekOrigin::kEnd: position = file.Size() + offset; break;
    default: return Fail("Invalid seek");
  }
  if (position < 0) return Fail("Negative seek");
  pos = position;
  started_ = false;
  return position;
}

void SetReaderEnd(Reader& reader, const http::Request& request, std::int64_t size) {
  std::string range = request.header.Get("Range");
  if (!range.starts_with("bytes=") || range.find(',') != std::string::npos) return;
  std::string_view range_text = std::string_view(range).substr(6);
  auto dash = range_text.find('-');
  if (dash == std::string_view::npos || range_text.find('-', dash + 1) != std::string_view::npos) return;
  std::string_view from = range_text.substr(0, dash), to = range_text.substr(dash + 1);
  if (from.empty() || to.empty()) return;
  auto last = strings::ParseInt(to);
  if (last && *last >= 0 && *last < size) reader.end = *last + 1;
}

}  // namespace tovali::stream
