// What the fetch scheduler needs from the block cache, and nothing more, so
// the scheduler can be run against a fake cache in tests.
#pragma once

#include <cstdint>

#include "stream/fetch_job.h"
#include "stream/file.h"

namespace tovali::stream {

// Implementations take only their own locks, and take them after the
// scheduler's: the scheduler asks InMemory with its lock held.
class Cache {
 public:
  virtual ~Cache() = default;

  // The block from memory or its verified block file, when present with the expected length.
  virtual BlockData ReadCached(const File& file, std::int64_t index) = 0;
  // Whether the block is in memory or in a block file with the expected
  // length, so that reading it needs no fetch; reads no data (a block file of
  // another size is removed).
  virtual bool Stored(const File& file, std::int64_t index) = 0;
  // Whether the block is in memory; touches no file (called under the scheduler's lock).
  virtual bool InMemory(const File& file, std::int64_t index) = 0;
  // Puts a fetched block in memory; called before its waiters are woken.
  virtual void Remember(const File& file, std::int64_t index, const BlockData& data) = 0;
  // Writes a fetched block to its block file; called after its waiters are woken.
  virtual void Persist(const File& file, std::int64_t index, const BlockData& data) = 0;
  // A reader has moved past the block: it is the first to leave memory when
  // room is needed, ahead of blocks fetched for readers that have not got
  // there yet.
  virtual void Passed(const File& file, std::int64_t index) = 0;
};

}  // namespace tovali::stream
