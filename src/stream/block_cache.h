// The block cache: a memory list of the most recent blocks, block files on
// disk written behind the fetches by a writer thread, pins that keep block
// files from being pruned, the pruner thread that brings the folder back
// within its capacity, and a thread that keeps spare block buffers ready.
//
// A block file is written under a temporary name and renamed into place, so
// it is whole or absent even when the process is killed; blocks still queued
// for writing are lost then, and fetched again when next needed. A block
// file carries a checksum (block_file.h) and is verified whenever it is read
// back; a damaged one is removed and counted.
//
// Blocks of files on this computer's disk (OnDisk) are never written to
// block files: the file itself holds them, and they are read from it again
// when they have left memory.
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
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/mutex.h"
#include "stream/block_file.h"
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

// Whether a block can be had without asking its source, and if not, why.
enum class BlockPresence {
  kCached,       // in memory, in a block file, or in its file on this computer's disk
  kOutsideFile,  // before the first block or past the last
  kMissing,      // in neither: never fetched, pruned, or dropped from memory before it was written
  kDamaged,      // its block file was damaged, and has just been removed
  kFileChanged,  // its file on this computer's disk is gone or no longer has its registered size
};

// A few words for debug output, e.g. "not in the cache".
std::string_view BlockPresenceText(BlockPresence presence);

class BlockCache final : public Cache {
 public:
  // The folder must exist; starts the pruner thread.
  BlockCache(std::string dir, std::int64_t disk_limit);
  ~BlockCache() override;
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  // From memory, else from its block file once verified; a damaged block
  // file is removed. Blocks of files on disk come from memory only: the
  // scheduler reads them from the file.
  BlockData ReadCached(const File& file, std::int64_t index) override EXCLUDES(mu_);
  bool Stored(const File& file, std::int64_t index) override EXCLUDES(mu_);
  bool InMemory(const File& file, std::int64_t index) override EXCLUDES(mu_);
  void Remember(const File& file, std::int64_t index, const BlockData& data) override EXCLUDES(mu_);
  // Queues a fetched block for its block file; waits while the queue is full.
  void Persist(const File& file, std::int64_t index, const BlockData& data) override EXCLUDES(mu_);
  // Moves the block to the back of the memory list.
  void Passed(const File& file, std::int64_t index) override EXCLUDES(mu_);

  // Whether the block can be had without asking its source (kCached), and
  // if not, why. A block file is looked at, not read: a block file of the
  // right size whose bytes turn out damaged is found when it is read. A
  // block file of the wrong size is removed here.
  BlockPresence Presence(const File& file, std::int64_t index) EXCLUDES(mu_);
  bool HasCached(const File& file, std::int64_t index) EXCLUDES(mu_) {
    return Presence(file, index) == BlockPresence::kCached;
  }
  // True when the list is non-empty and every listed block is cached.
  bool AllCached(const File& file, const std::vector<std::int64_t>& indices) EXCLUDES(mu_);
  // Protects the listed blocks' files from Prune until the returned function
  // is called (it acts once).
  std::function<void()> Pin(const File& file, const std::vector<std::int64_t>& indices)
      EXCLUDES(prune_mu_, mu_);
  // Pins held on a block name (BlockKey).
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
  // Damaged block files removed since creation.
  std::int64_t Discarded() const { return discarded_.load(); }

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
  // The block file's state, a damaged one removed and counted.
  BlockFileState LookAtFile(const std::string& name, std::int64_t length);
  void Discard(const std::string& name, const std::optional<FileIdentity>& found) EXCLUDES(mu_);
  void KnowFile(const std::string& name) EXCLUDES(mu_);
  void KnownFileAdd(const std::string& name) REQUIRES(mu_);
  void ForgetFile(const std::string& name) EXCLUDES(mu_);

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
  // Names of block files known to be whole on disk. A reader plans its
  // read-ahead window again at every span, and without this every block of
  // the window would cost a look at its file each time. Kept by the writer,
  // the pruner and the discards; a read that finds a file missing or damaged
  // drops its name, and the scheduler reads a block before it plans a fetch,
  // so a file removed behind our back costs one failed open, not a stall.
  std::unordered_set<std::string> known_files_ GUARDED_BY(mu_);
  bool prune_pending_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  std::condition_variable_any prune_wake_;  // bound to mu_; the pruner waits here
  std::condition_variable_any write_wake_;  // bound to mu_; the writer waits here
  std::condition_variable_any write_room_;  // bound to mu_; Persist and Flush wait here

  std::atomic<std::int64_t> writes_{0};
  std::atomic<std::int64_t> discarded_{0};
  std::jthread pruner_;  // runs the prune of every 512th stored block; joined by Close
  std::jthread writer_;  // writes queued blocks; joined by Close
  std::jthread spares_;  // keeps spare block buffers ready; stopped and joined by Close
};

}  // namespace tovali::stream
