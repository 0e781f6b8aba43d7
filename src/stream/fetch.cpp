// Running one fetch job: its blocks in order from its first one, read from
// the source with retries, each handed to its waiters and then stored. A
// job whose reader needs its first block from a byte within it reads that
// block's first bytes last.
#include <algorithm>

#include "stream/block_buffers.h"
#include "stream/scheduler.h"

namespace tovali::stream {
namespace {

constexpr int kAttempts = 3;

// The end of the run of consecutive blocks that starts at order[position].
std::int64_t RunEnd(const File& file, const std::vector<std::int64_t>& order, std::size_t position) {
  std::size_t last_of_run = position;
  while (last_of_run + 1 < order.size() && order[last_of_run + 1] == order[last_of_run] + 1) ++last_of_run;
  return std::min(file.Size(), (order[last_of_run] + 1) * kBlockSize);
}

remote::ReadUrgency UrgencyOf(Priority prio) {
  switch (prio) {
    case Priority::kForeground:
      return remote::ReadUrgency::kPlaying;
    case Priority::kAhead:
      return remote::ReadUrgency::kAhead;
    case Priority::kWarm:
      return remote::ReadUrgency::kPreview;
    case Priority::kBackground:
      return remote::ReadUrgency::kBackground;
  }
  return remote::ReadUrgency::kBackground;
}

}  // namespace

Result<std::unique_ptr<remote::RangeReader>> Scheduler::OpenBounded(FetchJob& job, std::int64_t offset,
                                                                    std::int64_t end) {
  auto* urgent = dynamic_cast<remote::UrgentRangeFs*>(job.file.fs.get());
  if (!urgent) {
    return dynamic_cast<remote::BoundedRangeFs&>(*job.file.fs).OpenRangeTo(job.ctx, job.file.entry.path, offset, end);
  }
  Priority prio = Priority::kBackground;
  {
    MutexLock lock(mu_);
    prio = job.prio;
  }
  return urgent->OpenRangeFor(job.ctx, job.file.entry.path, offset, end, UrgencyOf(prio));
}

void Scheduler::Execute(FetchJob& job) {
  std::vector<std::int64_t> order;
  std::size_t lead = 0;
  {
    MutexLock lock(mu_);
    for (const auto& [index, owned] : job.blocks) order.push_back(index);
    // From `first` upwards, then the blocks before it.
    auto split = std::lower_bound(order.begin(), order.end(), job.first);
    std::rotate(order.begin(), split, order.end());
    if (!order.empty() && order.front() == job.first) lead = job.lead;
  }
  if (!dynamic_cast<remote::BoundedRangeFs*>(job.file.fs.get())) lead = 0;

  std::unique_ptr<remote::RangeReader> stream;
  std::int64_t stream_next = -1;
  // The first block when it was read from `lead` on: its first bytes come last.
  std::shared_ptr<std::string> tail;
  for (std::size_t position = 0; position < order.size(); ++position) {
    std::int64_t index = order[position];
    {
      MutexLock lock(mu_);
      if (!job.blocks.contains(index)) continue;  // handed to a foreground job
      job.reading = index;
    }
    if (job.ctx->Done()) {
      Complete(job, index, nullptr, job.ctx->Err());
      continue;
    }
    // Its block file was looked for when the job was queued, and only this
    // flight can write one since; memory may have it from another path.
    if (cache_.InMemory(job.file, index)) {
      if (auto data = cache_.ReadCached(job.file, index)) {
        Complete(job, index, data, std::nullopt);
        continue;
      }
    }
    if (position == 0 && lead > 0) {
      if (auto read = ReadTail(job, order, position, lead, stream, stream_next)) {
        tail = std::move(*read);
        continue;
      }
      // Read whole, as any other block.
    }
    auto got = ReadBlock(job, order, position, stream, stream_next);
    if (!got) {
      std::vector<std::int64_t> owned;
      {
        MutexLock lock(mu_);
        for (const auto& [left, flight] : job.blocks) owned.push_back(left);
      }
      for (std::int64_t left : owned) Complete(job, left, nullptr, got.error());
      return;
    }
    Complete(job, index, *got, std::nullopt);
  }
  if (tail) {
    stream.reset();
    auto whole = ReadLead(job, order.front(), lead, tail);
    Complete(job, order.front(), whole ? *whole : nullptr,
             whole ? std::nullopt : std::optional<Error>(whole.error()));
  }
}

Result<std::shared_ptr<std::string>> Scheduler::ReadTail(FetchJob& job, const std::vector<std::int64_t>& order,
                                                         std::size_t position, std::size_t lead,
                                                         std::unique_ptr<remote::RangeReader>& stream,
                                                         std::int64_t& stream_next) {
  const File& file = job.file;
  const std::int64_t index = order[position];
  const auto length = static_cast<std::size_t>(BlockLength(file.Size(), index));
  if (lead >= length) return Fail(errors::UnexpectedEof());
  std::shared_ptr<Flight> flight;
  {
    MutexLock lock(mu_);
    if (auto owned = job.blocks.find(index); owned != job.blocks.end()) flight = owned->second;
  }
  stream.reset();
  stream_next = -1;
  auto opened = OpenBounded(job, index * kBlockSize + static_cast<std::int64_t>(lead), RunEnd(file, order, position));
  if (!opened) return Fail(opened.error());
  auto buffer = TakeBlockBuffer(length);
  remote::ReadResult read = ReadPublishing(**opened, buffer, flight.get(), lead);
  fetched_.fetch_add(static_cast<std::int64_t>(read.count));
  if (read.count != length - lead) return Fail(read.status ? errors::UnexpectedEof() : read.status.error());
  stream = std::move(*opened);
  stream_next = index + 1;
  return buffer;
}

Result<BlockData> Scheduler::ReadLead(FetchJob& job, std::int64_t index, std::size_t lead,
                                      const std::shared_ptr<std::string>& buffer) {
  if (job.ctx->Done()) return Fail(job.ctx->Err());
  const std::int64_t offset = index * kBlockSize;
  auto opened = OpenBounded(job, offset, offset + static_cast<std::int64_t>(lead));
  if (opened) {
    remote::ReadResult read = remote::ReadFull(**opened, std::span<char>(buffer->data(), lead));
    fetched_.fetch_add(static_cast<std::int64_t>(read.count));
    if (read.count == lead) return BlockData(buffer);
  }
  // The whole block again, with the usual retries.
  std::unique_ptr<remote::RangeReader> stream;
  std::int64_t stream_next = -1;
  return ReadBlock(job, {index}, 0, stream, stream_next);
}

Result<BlockData> Scheduler::ReadBlock(FetchJob& job, const std::vector<std::int64_t>& order,
                                       std::size_t position,
                                       std::unique_ptr<remote::RangeReader>& stream,
                                       std::int64_t& stream_next) {
  const File& file = job.file;
  const std::int64_t index = order[position];
  const std::int64_t offset = index * kBlockSize;
  const auto length = static_cast<std::size_t>(BlockLength(file.Size(), index));
  auto* ranged = dynamic_cast<remote::RangeFs*>(file.fs.get());
  auto* bounded = dynamic_cast<remote::BoundedRangeFs*>(file.fs.get());
  std::shared_ptr<Flight> flight;
  {
    MutexLock lock(mu_);
    if (auto owned = job.blocks.find(index); owned != job.blocks.end()) flight = owned->second;
  }

  Error last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (job.ctx->Done()) return Fail(job.ctx->Err());
    // Not zero-filled: the read overwrites every byte that counts.
    auto buffer = TakeBlockBuffer(length);
    remote::ReadResult read;
    if (ranged) {
      if (!stream || stream_next != index) {
        stream.reset();
        Result<std::unique_ptr<remote::RangeReader>> opened;
        if (bounded) {
          // Ask only for the run of consecutive blocks that starts here.
          opened = OpenBounded(job, offset, RunEnd(file, order, position));
        } else {
          opened = ranged->OpenRange(job.ctx, file.entry.path, offset);
        }
        if (opened) stream = std::move(*opened);
        else read.status = Fail(opened.error());
      }
      if (stream) {
        read = ReadPublishing(*stream, buffer, flight.get());
        stream_next = index + 1;
      }
    } else {
      read = file.fs->ReadAt(job.ctx, file.entry.path, *buffer, offset);
    }
    fetched_.fetch_add(static_cast<std::int64_t>(read.count));
    if (read.count == length) return BlockData(std::move(buffer));

    // A short read, with or without the end of the file, is an unexpected end of data.
    last = !read.status && !read.Eof() ? read.status.error() : errors::UnexpectedEof();
    stream.reset();
    stream_next = -1;
    if (attempt + 1 < kAttempts) {
      auto pause = attempt == 0 ? std::chrono::milliseconds(100) : std::chrono::milliseconds(200);
      if (auto slept = SleepFor(job.ctx, pause); !slept) return Fail(slept.error());
    }
  }
  return Fail(last);
}

remote::ReadResult Scheduler::ReadPublishing(remote::RangeReader& stream,
                                             const std::shared_ptr<std::string>& buffer, Flight* flight,
                                             std::size_t from) {
  const std::span<char> all(buffer->data() + from, buffer->size() - from);
  if (!flight) return remote::ReadFull(stream, all);
  {
    // A retry starts the block again in a buffer of its own.
    MutexLock lock(mu_);
    flight->partial = buffer;
    flight->filled = 0;
    flight->tail_from = from;
    flight->tail_filled = 0;
  }
  remote::ReadResult result;
  while (result.count < all.size()) {
    auto n = stream.Read(all.subspan(result.count));
    if (!n) {
      result.status = Fail(n.error());
      break;
    }
    result.count += *n;
    MutexLock lock(mu_);
    (from == 0 ? flight->filled : flight->tail_filled) = result.count;
    flight->arrived.notify_all();
  }
  return result;
}

void Scheduler::Complete(FetchJob& job, std::int64_t index, const BlockData& data,
                         const std::optional<Error>& err) {
  std::shared_ptr<Flight> flight;
  {
    MutexLock lock(mu_);
    auto owned = job.blocks.find(index);
    if (owned == job.blocks.end()) return;
    flight = owned->second;
  }
  // In memory before the flight goes: Enqueue then sees one or the other.
  if (data) cache_.Remember(job.file, index, data);
  {
    MutexLock lock(mu_);
    flight->data = data;
    flight->err = err;
    flight->finished = true;
    flight->partial = nullptr;
    flight->arrived.notify_all();
    auto in_flight = flights_.find(BlockKey(job.file.key, index));
    if (in_flight != flights_.end() && in_flight->second == flight) flights_.erase(in_flight);
    job.blocks.erase(index);
    flight->job.reset();
  }
  if (data) cache_.Persist(job.file, index, data);
}

}  // namespace tovali::stream
