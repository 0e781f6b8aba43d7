// The fetch scheduler: jobs queued by priority, taken by 8 workers under
// per-class limits, read from the source and handed to every waiter.
#include <algorithm>

#include "stream/store.h"

namespace tovali::stream {
namespace {

// Non-foreground jobs running at once, so one worker stays free for foreground work.
constexpr int MaxNonForeground = 7;
constexpr int MaxAhead = 6;
constexpr int MaxWarm = 2;
constexpr int MaxBackground = 1;
constexpr int Attempts = 3;
constexpr int WaiterTries = 3;

int aheadLimitOf(remote::FS& source) {
  auto* limited = dynamic_cast<remote::ReadAheadFS*>(&source);
  if (!limited) return MaxAhead;
  int limit = std::min(limited->ReadAheadConcurrency(), MaxAhead);
  return limit < 2 ? 1 : limit;
}

}  // namespace

void Store::enqueue(const ContextPtr& ctx, const File& file, std::int64_t first, std::int64_t end,
                    priority prio) {
  if (ctx->done()) return;
  std::vector<std::int64_t> missing;
  for (std::int64_t index = std::max<std::int64_t>(first, 0); index < end; ++index) {
    if (index * BlockSize >= file.Size()) break;
    if (!hasCached(file, index)) missing.push_back(index);
  }
  if (missing.empty()) return;

  std::lock_guard lock(mu_);
  if (closed_) return;
  auto job = std::make_shared<fetchJob>();
  job->file = file;
  std::tie(job->ctx, job->cancel) = Context::with_cancel(ctx);
  job->prio = prio;
  job->sequence = serial_++;
  job->aheadLimit = aheadLimitOf(*file.FS);
  job->first = first;
  for (std::int64_t index : missing) {
    std::string name = blockKey(file.Key, index);
    if (memory_.contains(name)) continue;
    auto existing = flights_.find(name);
    if (existing != flights_.end()) {
      const auto& owner = existing->second->job;
      if (owner && !owner->started && prio < owner->prio) {
        owner->prio = prio;
        owner->first = index;
      }
      continue;
    }
    auto f = std::make_shared<flight>();
    f->job = job;
    flights_.emplace(std::move(name), f);
    job->blocks.emplace(index, std::move(f));
  }
  if (job->blocks.empty()) {
    job->cancel();
    return;
  }
  job->stop = ctx_->after_done([cancel = job->cancel] { cancel(); });
  jobs_.push_back(std::move(job));
  cond_.notify_all();
}

std::list<std::shared_ptr<fetchJob>>::iterator Store::chooseJob() {
  auto best = jobs_.end();
  int nonForeground = activeAhead_ + activeWarm_ + activeBackground_;
  for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
    const fetchJob& job = **it;
    bool draining = closed_ || job.ctx->done();  // cancelled jobs skip the limits
    if (!draining) {
      if (job.prio != foreground && nonForeground >= MaxNonForeground) continue;
      if (job.prio == warm && activeWarm_ >= MaxWarm) continue;
      if (job.prio == ahead) {
        if (activeAhead_ >= MaxAhead) continue;
        auto running = activeAheadByFile_.find(job.file.Key);
        if (running != activeAheadByFile_.end() && running->second >= job.aheadLimit) continue;
      }
      if (job.prio == background && activeBackground_ >= MaxBackground) continue;
    }
    if (best == jobs_.end() || job.prio < (*best)->prio ||
        (job.prio == (*best)->prio && job.sequence < (*best)->sequence)) {
      best = it;
    }
  }
  return best;
}

void Store::countJob(const fetchJob& job, int delta) {
  switch (job.prio) {
    case ahead: {
      activeAhead_ += delta;
      int& perFile = activeAheadByFile_[job.file.Key];
      perFile += delta;
      if (perFile <= 0) activeAheadByFile_.erase(job.file.Key);
      break;
    }
    case warm:
      activeWarm_ += delta;
      break;
    case background:
      activeBackground_ += delta;
      break;
    case foreground:
      break;
  }
  active_.fetch_add(delta);
}

void Store::worker() {
  std::unique_lock lock(mu_);
  for (;;) {
    auto chosen = chooseJob();
    if (chosen == jobs_.end()) {
      if (closed_) return;
      cond_.wait(lock);
      continue;
    }
    std::shared_ptr<fetchJob> job = *chosen;
    jobs_.erase(chosen);
    job->started = true;  // from here on its priority no longer changes
    countJob(*job, +1);
    lock.unlock();

    execute(*job);
    job->stop.reset();
    job->cancel();

    lock.lock();
    countJob(*job, -1);
    cond_.notify_all();
  }
}

void Store::execute(fetchJob& job) {
  std::vector<std::int64_t> order;
  {
    std::lock_guard lock(mu_);
    for (const auto& [index, owned] : job.blocks) order.push_back(index);
    // From `first` upwards, then the blocks before it.
    auto split = std::lower_bound(order.begin(), order.end(), job.first);
    std::rotate(order.begin(), split, order.end());
  }

  std::unique_ptr<remote::RangeReader> stream;
  std::int64_t streamNext = -1;
  for (std::size_t position = 0; position < order.size(); ++position) {
    std::int64_t index = order[position];
    {
      std::lock_guard lock(mu_);
      job.reading = index;
    }
    if (job.ctx->done()) {
      complete(job, index, nullptr, job.ctx->err());
      continue;
    }
    if (auto data = readCached(job.file, index)) {
      complete(job, index, data, std::nullopt);
      continue;
    }
    auto got = readBlock(job, order, position, stream, streamNext);
    if (!got) {
      std::vector<std::int64_t> owned;
      {
        std::lock_guard lock(mu_);
        for (const auto& [left, f] : job.blocks) owned.push_back(left);
      }
      for (std::int64_t left : owned) complete(job, left, nullptr, got.error());
      return;
    }
    complete(job, index, *got, std::nullopt);
  }
}

Result<BlockData> Store::readBlock(fetchJob& job, const std::vector<std::int64_t>& order,
                                   std::size_t position,
                                   std::unique_ptr<remote::RangeReader>& stream,
                                   std::int64_t& streamNext) {
  const File& file = job.file;
  const std::int64_t index = order[position];
  const std::int64_t offset = index * BlockSize;
  const auto length = static_cast<std::size_t>(blockLength(file.Size(), index));
  auto* ranged = dynamic_cast<remote::RangeFS*>(file.FS.get());
  auto* bounded = dynamic_cast<remote::BoundedRangeFS*>(file.FS.get());

  Error last;
  for (int attempt = 0; attempt < Attempts; ++attempt) {
    if (job.ctx->done()) return fail(job.ctx->err());
    // Sized without zero-filling: the read overwrites every byte that counts.
    auto buffer = std::make_shared<std::string>();
    buffer->resize_and_overwrite(length, [length](char*, std::size_t) { return length; });
    remote::ReadResult read;
    if (ranged) {
      if (!stream || streamNext != index) {
        stream.reset();
        Result<std::unique_ptr<remote::RangeReader>> opened;
        if (bounded) {
          // Ask only for the run of consecutive blocks that starts here.
          std::size_t last_of_run = position;
          while (last_of_run + 1 < order.size() && order[last_of_run + 1] == order[last_of_run] + 1) {
            ++last_of_run;
          }
          std::int64_t end = std::min(file.Size(), (order[last_of_run] + 1) * BlockSize);
          opened = bounded->OpenRangeTo(job.ctx, file.Entry.Path, offset, end);
        } else {
          opened = ranged->OpenRange(job.ctx, file.Entry.Path, offset);
        }
        if (opened) stream = std::move(*opened);
        else read.status = fail(opened.error());
      }
      if (stream) {
        read = remote::read_full(*stream, *buffer);
        streamNext = index + 1;
      }
    } else {
      read = file.FS->ReadAt(job.ctx, file.Entry.Path, *buffer, offset);
    }
    fetched_.fetch_add(static_cast<std::int64_t>(read.count));
    if (read.count == length) return BlockData(std::move(buffer));

    // A short read, with or without the end of the file, is an unexpected end of data.
    last = !read.status && !read.eof() ? read.status.error() : errors::unexpected_eof();
    stream.reset();
    streamNext = -1;
    if (attempt + 1 < Attempts) {
      auto pause = attempt == 0 ? std::chrono::milliseconds(100) : std::chrono::milliseconds(200);
      if (auto slept = sleep_for(job.ctx, pause); !slept) return fail(slept.error());
    }
  }
  return fail(last);
}

void Store::complete(fetchJob& job, std::int64_t index, const BlockData& data,
                     const std::optional<Error>& err) {
  std::shared_ptr<flight> f;
  {
    std::lock_guard lock(mu_);
    auto owned = job.blocks.find(index);
    if (owned == job.blocks.end()) return;
    f = owned->second;
  }
  std::string name = blockKey(job.file.Key, index);
  if (data) remember(name, data);
  {
    std::lock_guard lock(mu_);
    f->data = data;
    f->err = err;
    auto inFlight = flights_.find(name);
    if (inFlight != flights_.end() && inFlight->second == f) flights_.erase(inFlight);
    job.blocks.erase(index);
    f->job.reset();
  }
  f->done.fire();
  if (data) storeOnDisk(name, data);
}

Result<BlockData> Store::block(const ContextPtr& ctx, const File& file, std::int64_t index,
                               priority prio) {
  if (index < 0 || index >= blockCount(file.Size())) return fail(errors::eof());
  const std::string name = blockKey(file.Key, index);
  for (int attempt = 0; attempt < WaiterTries; ++attempt) {
    if (ctx->done()) return fail(ctx->err());
    if (auto data = readCached(file, index)) return data;
    enqueue(ctx, file, index, index + 1, prio);

    std::shared_ptr<flight> f;
    bool closed;
    CancelFunc tooLate;
    {
      std::lock_guard lock(mu_);
      closed = closed_;
      if (auto found = flights_.find(name); found != flights_.end()) f = found->second;
      // A lower-priority job that would reach this block only after more than
      // one other block is cancelled; its flight then completes with the
      // cancellation and the next try fetches the block at foreground.
      if (f && prio == foreground && f->job) {
        const fetchJob& owner = *f->job;
        if (owner.started && owner.prio != foreground && owner.reading >= 0 &&
            owner.reading + 1 < index) {
          tooLate = owner.cancel;
        }
      }
    }
    // Cancelling runs the job's callbacks (a source may shut a socket down), so not under mu_.
    if (tooLate) tooLate();
    if (closed) return fail(errors::canceled());
    if (!f) continue;

    auto [waitCtx, stopWaiting] = Context::with_cancel(ctx);
    AfterDone storeEnds = ctx_->after_done([stop = stopWaiting] { stop(); });
    bool done = f->done.wait(waitCtx);
    storeEnds.reset();
    stopWaiting();
    if (!done) {
      if (ctx->done()) return fail(ctx->err());
      return fail(errors::canceled());
    }
    if (!f->err) return f->data;
    if (f->err->is_context_error()) continue;
    return fail(*f->err);
  }
  return fail("Transfer canceled repeatedly; retry playback");
}

Result<BlockData> Store::Block(const ContextPtr& ctx, const File& file, std::int64_t index,
                               bool background_flag) {
  return block(ctx, file, index, background_flag ? background : foreground);
}

}  // namespace tovali::stream
