// The fetch scheduler: jobs queued by priority, taken by a pool of workers
// under per-priority limits, read from the source and handed to every
// waiter. It reaches blocks only through the Cache interface.
//
// Locks: mu_ is the only lock; the cache's locks are taken after it (InMemory
// is asked with mu_ held). mu_ is never held across source I/O, while a job
// is cancelled (its callbacks may do I/O) or while a flight's signal is
// fired or waited on.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "stream/cache.h"
#include "stream/fetch_job.h"
#include "stream/file.h"

namespace tovali::stream {

// Read-ahead windows of a playing reader.
inline constexpr std::int64_t kLookAheadNormal = 67108864;      // 64 MiB
inline constexpr std::int64_t kLookAheadResilient = 201326592;  // 192 MiB
// Files on this computer's disk read ahead only two spans: their blocks live
// only in memory, so a longer window would push blocks out of the memory list
// before the reader gets to them, and reading them again is cheap anyway.
inline constexpr std::int64_t kLookAheadOnDisk = 16777216;      // 16 MiB
inline constexpr int kWorkers = 8;
// A playing reader plans in spans of this many blocks (8 MiB), one ranged read each.
inline constexpr std::int64_t kSpanBlocks = 32;

class Scheduler {
 public:
  // Starts the workers. The cache must outlive the scheduler.
  explicit Scheduler(Cache& cache);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Queues one job for the missing blocks of [first, end) at `prio`. A
  // reader that needs block `first` only from byte `lead` on (a seek landed
  // there) says so: a source read in ranges is then asked for those bytes
  // first and for the ones before them at the end of the job, which over a
  // new connection saves the slow start through up to a block.
  void Enqueue(const ContextPtr& ctx, const File& file, std::int64_t first, std::int64_t end,
               Priority prio, std::size_t lead = 0) EXCLUDES(mu_);
  // Waits for one block, queueing it when needed. Blocks outside the file give eof.
  Result<BlockData> Block(const ContextPtr& ctx, const File& file, std::int64_t index,
                          Priority prio) EXCLUDES(mu_);
  // Like Block, but returns as soon as more than `offset` bytes of the block
  // are final, while the rest may still be on its way: a player gets the
  // first bytes of a block one network round trip after asking, not once all
  // 256 KiB have come. kWholeBlock waits for the whole block.
  struct BlockPart {
    BlockData data;     // the block's buffer
    std::size_t ready;  // where the final bytes that reach `offset` end (its size, once whole)
  };
  static constexpr std::size_t kWholeBlock = static_cast<std::size_t>(-1);
  Result<BlockPart> Arrived(const ContextPtr& ctx, const File& file, std::int64_t index,
                            std::size_t offset, Priority prio) EXCLUDES(mu_);
  // Whether the block is in memory or in a block file, so that reading it
  // needs no fetch; reads no data.
  bool Stored(const File& file, std::int64_t index) { return cache_.Stored(file, index); }
  // A reader is done with the block (see Cache::Passed).
  void Passed(const File& file, std::int64_t index) { cache_.Passed(file, index); }
  // Starts fetching the head and tail of a file about to play; replaces the previous warm-up.
  void Warm(const File& file) EXCLUDES(mu_);
  // Fetches [start, end) at background priority and waits until it is stored.
  Status Prefetch(const ContextPtr& ctx, const File& file, std::int64_t start, std::int64_t end);
  // Read-ahead window: 192 MiB when resilient, else 64 MiB.
  void SetResilient(bool resilient);

  // Cancels every job, waiter and the warm-up; later requests fail as cancelled.
  void Stop() EXCLUDES(mu_);
  // Stops, then waits for the workers. Later calls do nothing.
  void Close() EXCLUDES(mu_);

  // What is queued and not yet started, in the order queued.
  struct QueuedJob {
    std::string key;
    Priority prio;
    std::int64_t first;
    std::vector<std::int64_t> blocks;
  };
  std::vector<QueuedJob> Queued() EXCLUDES(mu_);
  // Blocks being fetched or queued for fetching.
  std::size_t Flights() EXCLUDES(mu_);

  std::int64_t LookAhead() const { return look_ahead_.load(); }
  // Bytes read from sources since creation.
  std::int64_t Fetched() const { return fetched_.load(); }
  // Fetch jobs running now.
  int Active() const { return active_.load(); }

 private:
  using JobList = std::list<std::shared_ptr<FetchJob>>;

  void Worker() EXCLUDES(mu_);
  JobList::iterator ChooseJob() REQUIRES(mu_);
  void CountJob(const FetchJob& job, int delta) REQUIRES(mu_);
  // Moves the blocks from `index` on of a running lower-priority job to a new
  // foreground job in the scope of `ctx`.
  void SplitJob(std::shared_ptr<FetchJob> owner, std::int64_t index, const ContextPtr& ctx) REQUIRES(mu_);
  void Execute(FetchJob& job) EXCLUDES(mu_);
  // Opens [offset, end) of a source that serves bounded ranges, telling a
  // source that fetches by urgency how soon the job is wanted.
  Result<std::unique_ptr<remote::RangeReader>> OpenBounded(FetchJob& job, std::int64_t offset, std::int64_t end)
      EXCLUDES(mu_);
  // Fills `buffer` from byte `from` on from `stream`, telling the flight's
  // waiters how far it got.
  remote::ReadResult ReadPublishing(remote::RangeReader& stream, const std::shared_ptr<std::string>& buffer,
                                    Flight* flight, std::size_t from = 0) EXCLUDES(mu_);
  Result<BlockData> ReadBlock(FetchJob& job, const std::vector<std::int64_t>& order,
                              std::size_t position, std::unique_ptr<remote::RangeReader>& stream,
                              std::int64_t& stream_next);
  // Reads block order[position] from byte `lead` on, opening `stream` there
  // for the rest of the run; the block's first bytes are left for ReadLead.
  Result<std::shared_ptr<std::string>> ReadTail(FetchJob& job, const std::vector<std::int64_t>& order,
                                                std::size_t position, std::size_t lead,
                                                std::unique_ptr<remote::RangeReader>& stream,
                                                std::int64_t& stream_next);
  // The first `lead` bytes of a block whose tail is in `buffer`; the whole
  // block again when they cannot be had.
  Result<BlockData> ReadLead(FetchJob& job, std::int64_t index, std::size_t lead,
                             const std::shared_ptr<std::string>& buffer);
  void Complete(FetchJob& job, std::int64_t index, const BlockData& data,
                const std::optional<Error>& err) EXCLUDES(mu_);

  Cache& cache_;
  ContextPtr ctx_;  // the scheduler's own scope, ended by Stop
  CancelFunc cancel_;

  Mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_ GUARDED_BY(mu_);
  JobList jobs_ GUARDED_BY(mu_);  // in the order queued
  std::condition_variable_any cond_;  // bound to mu_; idle workers wait here
  bool closed_ GUARDED_BY(mu_) = false;
  int active_ahead_ GUARDED_BY(mu_) = 0;
  int active_background_ GUARDED_BY(mu_) = 0;
  int active_warm_ GUARDED_BY(mu_) = 0;
  std::unordered_map<std::string, int> active_ahead_by_file_ GUARDED_BY(mu_);
  std::unordered_map<std::string, int> active_foreground_by_file_ GUARDED_BY(mu_);
  std::uint64_t serial_ GUARDED_BY(mu_) = 0;  // job sequences
  CancelFunc warm_cancel_ GUARDED_BY(mu_);

  std::atomic<int> active_{0};
  std::atomic<std::int64_t> look_ahead_{kLookAheadNormal};
  std::atomic<std::int64_t> fetched_{0};

  std::once_flag close_once_;
  std::vector<std::jthread> workers_;  // started by the constructor, joined by Close
};

}  // namespace tovali::stream
