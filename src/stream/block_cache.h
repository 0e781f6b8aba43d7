// The block cache: a memory list of the most recent blocks, block files on
// disk written behind the fetches by a writer thread, pins that keep block
// files from being pruned, the pruner thread that brings the folder back
// within its capacity, and a thread that keeps spare block buffers ready.
//
// A block file is written under a temporary name and renamed into place, so
// it is whole or absent even when the process is killed; blocks still queued
// for writing are lost then, and fetched again when next needed.
//
// Blocks of files on this computer's disk (OnDisk) live only in memory.
//
// Locks: prune_mu_ is taken before mu_ (Pin, Prune). No lock is held across
// file I/O.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "stream/cache.h"

namespace tovali::stream {

// Blocks in the memory list: 64 MiB, a playing reader's whole read-ahead
// window once the blocks it has passed leave first.
inline constexpr std::size_t kMemoryBlocks = 256;
// Blocks waiting to be written, on top of the memory list: 8 MiB. A fetch
// that finds the queue full waits for room, so a slow disk slows fetching
// instead of growing memory.
inline constexpr std::size_t kWriteQueueBlocks = 32;
// A prune runs after every this many stored blocks.
inline constexpr std::int64_t kPruneEvery = 512;

class BlockCache final : public Cache {
 public:
  // The folder must exist; starts the pruner thread.
  BlockCache(std::string dir, std::int64_t disk_limit);
  ~BlockCache() override;
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  BlockData ReadCached(const File& file, std::int64_t index) override EXCLUDES(mu_);
  bool HasCached(const File& file, std::int64_t index) override EXCLUDES(mu_);
  bool InMemory(const File& file, std::int64_t index) override EXCLUDES(mu_);
  void Remember(const File& file, std::int64_t index, const BlockData& data) override EXCLUDES(mu_);
  // Queues a fetched block for its block file; waits while the queue is full.
  void Persist(const File& file, std::int64_t index, const BlockData& data) override EXCLUDES(mu_);
  // Moves the block to the back of the memory list.
  void Passed(const File& file, std::int64_t index) override EXCLUDES(mu_);

  // True when the list is non-empty and every listed block is present.
  bool AllCached(const File& file, const std::vector<std::int64_t>& indices) EXCLUDES(mu_);
  // Protects the listed blocks' files from Prune until the returned function
  // is called (it acts once).
  std::function<void()> Pin(const File& file, const std::vector<std::int64_t>& indices)
      EXCLUDES(prune_mu_, mu_);
  // Pins held on a block name ("v2-<key>-<index>").
  std::int64_t Pins(const std::string& name) EXCLUDES(mu_);
  // Removes the oldest block files until the folder fits the disk limit;
  // returns at once when another prune or a Pin holds the prune lock.
  void Prune() EXCLUDES(prune_mu_, mu_);
  // Held by a running Prune; whoever holds it keeps prunes from running.
  Mutex& PruneLock() RETURN_CAPABILITY(prune_mu_) { return prune_mu_; }

  // The memory list by block name: look-up (which counts as a use) and insertion.
  BlockData Cached(const std::string& name) EXCLUDES(mu_);
  void Remember(const std::string& name, const BlockData& data) EXCLUDES(mu_);

  // Waits until every queued block is written (or failed to be).
  void Flush() EXCLUDES(mu_);
  // Writes what is queued, then stops the writer and pruner threads; later
  // calls do nothing, and later blocks stay in memory only.
  void Close() EXCLUDES(mu_);

  const std::string& Dir() const { return dir_; }
  std::int64_t DiskLimit() const { return disk_limit_; }
  // Blocks stored since creation.
  std::int64_t Writes() const { return writes_.load(); }

 private:
  struct MemoryItem {
    std::string key;
    BlockData data;
  };

  struct QueuedWrite {
    std::string name;
    BlockData data;
  };

  std::string BlockPath(const std::string& name) const { return dir_ + "/" + name; }
  // The block from memory or the write queue; a memory hit counts as a use.
  BlockData Held(const std::string& name) EXCLUDES(mu_);
  void TrimMemory() REQUIRES(mu_);
  void Pruner() EXCLUDES(mu_);
  void Writer() EXCLUDES(mu_);
  void WriteBlockFile(const QueuedWrite& write);

  const std::string dir_;
  const std::int64_t disk_limit_;

  Mutex prune_mu_ ACQUIRED_BEFORE(mu_);  // serialises Prune against Pin
  Mutex mu_;
  std::list<MemoryItem> lru_ GUARDED_BY(mu_);  // most recently used first
  std::unordered_map<std::string, std::list<MemoryItem>::iterator> memory_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::int64_t> pins_ GUARDED_BY(mu_);
  std::deque<QueuedWrite> write_queue_ GUARDED_BY(mu_);  // oldest first
  // Queued blocks by name, including the one being written.
  std::unordered_map<std::string, BlockData> unwritten_ GUARDED_BY(mu_);
  bool prune_pending_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  std::condition_variable_any prune_wake_;  // bound to mu_; the pruner waits here
  std::condition_variable_any write_wake_;  // bound to mu_; the writer waits here
  std::condition_variable_any write_room_;  // bound to mu_; Persist and Flush wait here

  std::atomic<std::int64_t> writes_{0};
  std::jthread pruner_;  // runs the prune of every 512th stored block; joined by Close
  std::jthread writer_;  // writes queued blocks; joined by Close
  std::jthread spares_;  // keeps spare block buffers ready; stopped and joined by Close
};

}  // namespace tovali::stream
