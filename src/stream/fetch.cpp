// Running one fetch job: its blocks in order from its first one, read from
// the source with retries, each handed to its waiters and then stored.
#include <algorithm>

#include "stream/block_buffers.h"
#include "stream/scheduler.h"

namespace tovali::stream {
namespace {

constexpr int kAttempts = 3;

}  // namespace

void Scheduler::Execute(FetchJob& job) {
  std::vector<std::int64_t> order;
  {
    MutexLock lock(mu_);
    for (const auto& [index, owned] : job.blocks) order.push_back(index);
    // From `first` upwards, then the blocks before it.
    auto split = std::lower_bound(order.begin(), order.end(), job.first);
    std::rotate(order.begin(), split, order.end());
  }

  std::unique_ptr<remote::RangeReader> stream;
  std::int64_t stream_next = -1;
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
}

Result<BlockData> Scheduler::ReadBlock(FetchJob& job, const std::vector<std::int64_t>& order,
                                       std::size_t position,
                                       std::unique_ptr<remote::RangeReader>& stream,
                                       std::int64_t& stream_next) {
  const File& file = job.file;
  const std::int64_t index = order[position];
  const std::int64_t offset = index * kBlockSize;
  const auto length = static_cast<std::size_t>(BlockLength(file.Size(), index));
  auto* ranged = dynamic_cast<remote::RangeFS*>(file.fs.get());
  auto* bounded = dynamic_cast<remote::BoundedRangeFS*>(file.fs.get());
  std::shared_ptr<Flight> flight;
  {
    MutexLock lock(mu_);
    if (auto owned = job.blocks.find(index); owned != job.blocks.end()) flight = owned->second;
  }

  Error last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (job.ctx->Done()) return Fail(job.ctx->Err());
    // Not zero-filled: the read overwrites every byte that counts.
    auto buffer = NewBlockBuffer(length);
    remote::ReadResult read;
    if (ranged) {
      if (!stream || stream_next != index) {
        stream.reset();
        Result<std::unique_ptr<remote::RangeReader>> opened;
        if (bounded) {
          // Ask only for the run of consecutive blocks that starts here.
          std::size_t last_of_run = position;
          while (last_of_run + 1 < order.size() && order[last_of_run + 1] == order[last_of_run] + 1) {
            ++last_of_run;
          }
          std::int64_t end = std::min(file.Size(), (order[last_of_run] + 1) * kBlockSize);
          opened = bounded->OpenRangeTo(job.ctx, file.entry.path, offset, end);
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
                                             const std::shared_ptr<std::string>& buffer, Flight* flight) {
  if (!flight) return remote::ReadFull(stream, *buffer);
  {
    // A retry starts the block again in a buffer of its own.
    MutexLock lock(mu_);
    flight->partial = buffer;
    flight->filled = 0;
  }
  remote::ReadResult result;
  const std::span<char> all(buffer->data(), buffer->size());
  while (result.count < all.size()) {
    auto n = stream.Read(all.subspan(result.count));
    if (!n) {
      result.status = Fail(n.error());
      break;
    }
    result.count += *n;
    MutexLock lock(mu_);
    flight->filled = result.count;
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
