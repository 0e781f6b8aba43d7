// Queueing, choosing and waiting: jobs are taken in priority order, then
// oldest first, under per-priority limits that keep one worker free for
// foreground work.
#include "stream/scheduler.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

namespace tovali::stream {
namespace {

// Non-foreground jobs running at once, so one worker stays free for foreground work.
constexpr int kMaxNonForeground = kWorkers - 1;
constexpr int kMaxAhead = 6;
constexpr int kMaxWarm = 2;
constexpr int kMaxBackground = 1;
constexpr int kWaiterTries = 3;
// The shortest lead read after the rest of its block: below this, the bytes
// cost less than a request.
constexpr std::size_t kMinLead = 32768;

int AheadLimitOf(remote::Fs& source) {
  auto* limited = dynamic_cast<remote::ReadAheadFs*>(&source);
  if (!limited) return kMaxAhead;
  int limit = std::min(limited->ReadAheadConcurrency(), kMaxAhead);
  return limit < 2 ? 1 : limit;
}

}  // namespace

Scheduler::Scheduler(Cache& cache) : cache_(cache) {
  std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
  for (int i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { Worker(); });
}

Scheduler::~Scheduler() { Close(); }

void Scheduler::Stop() {
  cancel_();
  CancelFunc warm;
  {
    MutexLock lock(mu_);
    warm = warm_cancel_;
    closed_ = true;
    cond_.notify_all();
  }
  if (warm) warm();
}

void Scheduler::Close() {
  std::call_once(close_once_, [this] {
    Stop();
    for (auto& worker : workers_) {
      if (worker.joinable()) worker.join();
    }
  });
}

void Scheduler::SetResilient(bool resilient) {
  look_ahead_.store(resilient ? kLookAheadResilient : kLookAheadNormal);
}

void Scheduler::Enqueue(const ContextPtr& ctx, const File& file, std::int64_t first,
                        std::int64_t end, Priority prio, std::size_t lead) {
  if (ctx->Done()) return;
  const std::int64_t from = std::max<std::int64_t>(first, 0);
  const std::int64_t to = std::min(end, BlockCount(file.Size()));
  if (from >= to) return;
  // A block in flight is not on disk: it needs no look there, only its job's
  // priority raised below. A reader plans its whole window again at every
  // span, so most of what it asks for is in flight.
  std::vector<bool> flying(static_cast<std::size_t>(to - from));
  {
    MutexLock lock(mu_);
    for (std::int64_t index = from; index < to; ++index) {
      flying[static_cast<std::size_t>(index - from)] = flights_.contains(BlockKey(file.key, index));
    }
  }
  std::vector<std::int64_t> missing;
  for (std::int64_t index = from; index < to; ++index) {
    if (flying[static_cast<std::size_t>(index - from)] || !cache_.Stored(file, index)) {
      missing.push_back(index);
    }
  }
  if (missing.empty()) return;

  MutexLock lock(mu_);
  if (closed_) return;
  auto job = std::make_shared<FetchJob>();
  job->file = file;
  std::tie(job->ctx, job->cancel) = Context::WithCancel(ctx);
  job->prio = prio;
  job->sequence = serial_++;
  job->ahead_limit = AheadLimitOf(*file.fs);
  job->ordered_by_source = dynamic_cast<remote::UrgentRangeFs*>(file.fs.get()) != nullptr;
  job->first = first;
  for (std::int64_t index : missing) {
    // Asked under mu_: a block that completes meanwhile is in memory before
    // its flight goes, so one of the two is always seen.
    if (cache_.InMemory(file, index)) continue;
    std::string name = BlockKey(file.key, index);
    auto existing = flights_.find(name);
    if (existing != flights_.end()) {
      const auto& owner = existing->second->job;
      if (owner && !owner->started && prio < owner->prio) {
        owner->prio = prio;
        owner->first = index;
        owner->lead = 0;
      }
      continue;
    }
    auto flight = std::make_shared<Flight>();
    flight->job = job;
    flights_.emplace(std::move(name), flight);
    job->blocks.emplace(index, std::move(flight));
  }
  if (job->blocks.empty()) {
    job->cancel();
    return;
  }
  // A short lead is not worth a request of its own.
  if (lead >= kMinLead && job->blocks.begin()->first == first) job->lead = lead;
  job->stop = ctx_->WhenDone([cancel = job->cancel] { cancel(); });
  jobs_.push_back(std::move(job));
  // One new job needs one worker; whether it may start does not depend on
  // which worker looks.
  cond_.notify_one();
}

Scheduler::JobList::iterator Scheduler::ChooseJob() {
  auto best = jobs_.end();
  int non_foreground = active_ahead_ + active_warm_ + active_background_;
  // Files with foreground work queued or running. Their other jobs wait: over
  // one network link, a parallel read-ahead only slows down what the player
  // is waiting for. A source that orders its fetches by urgency (a swarm)
  // keeps what the player waits for first itself, so its read-ahead runs
  // alongside. The views point into keys that outlive this scan (mu_ is held).
  std::unordered_set<std::string_view> urgent_files;
  for (const auto& [key, running] : active_foreground_by_file_) urgent_files.insert(key);
  for (const auto& job : jobs_) {
    if (job->prio == Priority::kForeground && !job->ctx->Done()) urgent_files.insert(job->file.key);
  }
  for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
    const FetchJob& job = **it;
    bool draining = closed_ || job.ctx->Done();  // cancelled jobs skip the limits
    if (!draining) {
      if (job.prio != Priority::kForeground && non_foreground >= kMaxNonForeground) continue;
      if (job.prio != Priority::kForeground && urgent_files.contains(job.file.key) && !OnDisk(job.file) &&
          !job.ordered_by_source) {
        continue;
      }
      if (job.prio == Priority::kWarm && active_warm_ >= kMaxWarm) continue;
      if (job.prio == Priority::kAhead) {
        if (active_ahead_ >= kMaxAhead) continue;
        auto running = active_ahead_by_file_.find(job.file.key);
        if (running != active_ahead_by_file_.end() && running->second >= job.ahead_limit) continue;
      }
      if (job.prio == Priority::kBackground && active_background_ >= kMaxBackground) continue;
    }
    if (best == jobs_.end() || job.prio < (*best)->prio ||
        (job.prio == (*best)->prio && job.sequence < (*best)->sequence)) {
      best = it;
    }
  }
  return best;
}

void Scheduler::CountJob(const FetchJob& job, int delta) {
  switch (job.prio) {
    case Priority::kAhead: {
      active_ahead_ += delta;
      int& per_file = active_ahead_by_file_[job.file.key];
      per_file += delta;
      if (per_file <= 0) active_ahead_by_file_.erase(job.file.key);
      break;
    }
    case Priority::kWarm:
      active_warm_ += delta;
      break;
    case Priority::kBackground:
      active_background_ += delta;
      break;
    case Priority::kForeground: {
      int& per_file = active_foreground_by_file_[job.file.key];
      per_file += delta;
      if (per_file <= 0) active_foreground_by_file_.erase(job.file.key);
      break;
    }
  }
  active_.fetch_add(delta);
}

void Scheduler::Worker() {
  for (;;) {
    std::shared_ptr<FetchJob> job;
    {
      MutexLock lock(mu_);
      for (;;) {
        auto chosen = ChooseJob();
        if (chosen != jobs_.end()) {
          job = *chosen;
          jobs_.erase(chosen);
          break;
        }
        if (closed_) return;
        cond_.wait(mu_);
      }
      job->started = true;  // from here on its priority no longer changes
      CountJob(*job, +1);
    }

    Execute(*job);
    job->stop.reset();
    job->cancel();

    MutexLock lock(mu_);
    CountJob(*job, -1);
    // An ended job can free several queued ones at once (the file's other
    // jobs wait for its foreground work); with none queued nobody is woken.
    if (!jobs_.empty()) cond_.notify_all();
  }
}

Result<BlockData> Scheduler::Block(const ContextPtr& ctx, const File& file, std::int64_t index,
                                   Priority prio) {
  auto whole = Arrived(ctx, file, index, kWholeBlock, prio);
  if (!whole) return Fail(whole.error());
  return whole->data;
}

Result<Scheduler::BlockPart> Scheduler::Arrived(const ContextPtr& ctx, const File& file, std::int64_t index,
                                                std::size_t offset, Priority prio) {
  if (index < 0 || index >= BlockCount(file.Size())) return Fail(errors::Eof());
  const std::string name = BlockKey(file.key, index);
  for (int attempt = 0; attempt < kWaiterTries; ++attempt) {
    if (ctx->Done()) return Fail(ctx->Err());
    if (auto data = cache_.ReadCached(file, index)) return BlockPart{data, data->size()};
    // A foreground retry asks for the rest of the block's span in one request:
    // the blocks after it failed with it, and the reader needs them next.
    std::int64_t end = index + 1;
    if (attempt > 0 && prio == Priority::kForeground) {
      end = std::min(BlockCount(file.Size()), (index / kSpanBlocks + 1) * kSpanBlocks);
    }
    Enqueue(ctx, file, index, end, prio);

    std::shared_ptr<Flight> flight;
    bool closed;
    {
      MutexLock lock(mu_);
      closed = closed_;
      if (auto found = flights_.find(name); found != flights_.end()) flight = found->second;
      // A lower-priority job that would reach this block only after more than
      // one other block hands the block and those after it to a foreground
      // job of their own; it keeps the blocks before, which it reaches first.
      if (flight && prio == Priority::kForeground && flight->job) {
        const FetchJob& owner = *flight->job;
        if (owner.started && owner.prio != Priority::kForeground && owner.reading >= 0 &&
            owner.reading + 1 < index) {
          SplitJob(flight->job, index, ctx);
        }
      }
    }
    if (closed) return Fail(errors::Canceled());
    if (!flight) continue;

    bool finished = false;
    BlockPart part{nullptr, 0};
    {
      // Registered before the lock is taken and dropped after it is released:
      // a callback takes the lock itself.
      auto wake = [this, flight] {
        MutexLock lock(mu_);
        flight->arrived.notify_all();
      };
      AfterDone caller_ends = ctx->WhenDone(wake);
      AfterDone scheduler_ends = ctx_->WhenDone(wake);
      MutexLock lock(mu_);
      // How many of the block's bytes up from `offset` are final.
      auto ready = [&]() REQUIRES(mu_) -> std::size_t {
        if (!flight->partial) return 0;
        if (flight->filled > offset) return flight->filled;
        const std::size_t tail_end = flight->tail_from + flight->tail_filled;
        if (flight->tail_from > 0 && offset >= flight->tail_from && tail_end > offset) return tail_end;
        return 0;
      };
      flight->arrived.wait(mu_, [&]() REQUIRES(mu_) {
        return flight->finished || ready() > 0 || ctx->Done() || ctx_->Done();
      });
      finished = flight->finished;
      if (!finished && ready() > 0) part = {flight->partial, ready()};
    }
    if (part.data) return part;
    if (!finished) {
      if (ctx->Done()) return Fail(ctx->Err());
      return Fail(errors::Canceled());
    }
    // Once finished the flight's result no longer changes.
    if (!flight->err) return BlockPart{flight->data, flight->data->size()};
    if (flight->err->IsContextError()) continue;
    return Fail(*flight->err);
  }
  return Fail("Transfer canceled repeatedly; retry playback");
}

void Scheduler::SplitJob(std::shared_ptr<FetchJob> owner, std::int64_t index, const ContextPtr& ctx) {
  auto job = std::make_shared<FetchJob>();
  job->file = owner->file;
  std::tie(job->ctx, job->cancel) = Context::WithCancel(ctx);
  job->prio = Priority::kForeground;
  job->sequence = serial_++;
  job->ahead_limit = owner->ahead_limit;
  job->ordered_by_source = owner->ordered_by_source;
  job->first = index;
  for (auto it = owner->blocks.lower_bound(index); it != owner->blocks.end();) {
    it->second->job = job;
    job->blocks.emplace(it->first, std::move(it->second));
    it = owner->blocks.erase(it);
  }
  job->stop = ctx_->WhenDone([cancel = job->cancel] { cancel(); });
  jobs_.push_back(std::move(job));
  cond_.notify_one();
}

std::vector<Scheduler::QueuedJob> Scheduler::Queued() {
  MutexLock lock(mu_);
  std::vector<QueuedJob> queued;
  for (const auto& job : jobs_) {
    QueuedJob entry{job->file.key, job->prio, job->first, {}};
    for (const auto& [index, flight] : job->blocks) entry.blocks.push_back(index);
    queued.push_back(std::move(entry));
  }
  return queued;
}

std::size_t Scheduler::Flights() {
  MutexLock lock(mu_);
  return flights_.size();
}

}  // namespace tovali::stream
