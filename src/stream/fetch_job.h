// The scheduler's records: one queued or running fetch (fetchJob) and one
// block being fetched (flight). Every field marked "guarded by Store::mu_"
// is read and written only with the store lock held.
#pragma once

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

struct fetchJob;

struct flight {
  Signal done;                     // fired exactly once, after data/err are set
  BlockData data;                  // guarded by Store::mu_ until done fires, then read-only
  std::optional<Error> err;        // guarded by Store::mu_ until done fires, then read-only
  std::shared_ptr<fetchJob> job;   // guarded by Store::mu_; reset when the block completes
};

struct fetchJob {
  File file;
  ContextPtr ctx;       // child of the requester's scope
  CancelFunc cancel;
  AfterDone stop;       // the link through which closing the store cancels the job
  priority prio = background;  // guarded by Store::mu_; lowered only before the job starts
  std::uint64_t sequence = 0;  // orders jobs of equal priority, oldest first
  std::map<std::int64_t, std::shared_ptr<flight>> blocks;  // guarded by Store::mu_
  bool started = false;        // guarded by Store::mu_
  std::int64_t reading = -1;   // guarded by Store::mu_
  int aheadLimit = 6;          // ahead jobs of this file that may run at once
  std::int64_t first = 0;      // guarded by Store::mu_
};

}  // namespace tovali::stream
