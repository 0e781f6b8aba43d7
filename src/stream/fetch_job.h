// The scheduler's records: one queued or running fetch (FetchJob) and one
// block being fetched (Flight). Every field marked "guarded by
// Scheduler::mu_" is read and written only with the scheduler's lock held;
// the functions that touch them are marked REQUIRES(mu_) there. (The
// analysis cannot name another object's lock on a field of a record shared
// through pointers, so here the rule stays a comment.)
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/tasks.h"
#include "stream/file.h"

namespace tovali::stream {

// A block's bytes, shared by memory, waiters and readers; never modified once stored.
using BlockData = std::shared_ptr<const std::string>;

struct FetchJob;

struct Flight {
  BlockData data;                  // guarded by Scheduler::mu_ until finished, then read-only
  std::optional<Error> err;        // guarded by Scheduler::mu_ until finished, then read-only
  std::shared_ptr<FetchJob> job;   // guarded by Scheduler::mu_; reset when the block completes
  bool finished = false;           // guarded by Scheduler::mu_: data/err are set
  // While the block streams in from the source: the buffer being filled and
  // how many of its first bytes are final. Both guarded by Scheduler::mu_.
  BlockData partial;
  std::size_t filled = 0;
  // A block read from a byte within it (where a seek landed) fills
  // [tail_from, end) first and its first bytes last; of that later part,
  // [tail_from, tail_from + tail_filled) is final. Guarded by Scheduler::mu_.
  std::size_t tail_from = 0;
  std::size_t tail_filled = 0;
  // Bound to Scheduler::mu_: notified as bytes arrive, when the block
  // completes and when a waiter's scope ends.
  std::condition_variable_any arrived;
};

struct FetchJob {
  File file;
  ContextPtr ctx;       // child of the requester's scope
  CancelFunc cancel;
  AfterDone stop;       // the link through which closing the scheduler cancels the job
  Priority prio = Priority::kBackground;  // guarded by Scheduler::mu_; lowered only before the job starts
  std::uint64_t sequence = 0;  // orders jobs of equal priority, oldest first
  std::map<std::int64_t, std::shared_ptr<Flight>> blocks;  // guarded by Scheduler::mu_
  bool started = false;        // guarded by Scheduler::mu_
  std::int64_t reading = -1;   // guarded by Scheduler::mu_
  int ahead_limit = 6;         // ahead jobs of this file that may run at once
  bool ordered_by_source = false;  // the source fetches by urgency, so read-ahead need not wait
  std::int64_t first = 0;      // guarded by Scheduler::mu_
  // Guarded by Scheduler::mu_: the bytes of block `first` before the one its
  // reader needs; a source read in ranges gets them last.
  std::size_t lead = 0;
};

}  // namespace tovali::stream
