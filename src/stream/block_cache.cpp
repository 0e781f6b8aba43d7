// The memory list of recent blocks, block files on disk, and pins.
#include "stream/block_cache.h"

#include <sys/stat.h>

#include <memory>
#include <mutex>

#include "stream/block_buffers.h"

namespace tovali::stream {

std::string_view BlockPresenceText(BlockPresence presence) {
  switch (presence) {
    case BlockPresence::kCached: return "cached";
    case BlockPresence::kOutsideFile: return "outside the file";
    case BlockPresence::kMissing: return "not in the cache";
    case BlockPresence::kDamaged: return "its block file was damaged";
    case BlockPresence::kFileChanged: return "the file on disk changed";
  }
  // Reached only by a value that is none of the enumerators; the switch has no default, so a
  // compiler can warn when a new one is left out.
  return "unknown";
}

BlockCache::BlockCache(std::string dir, std::int64_t disk_limit)
    : dir_(std::move(dir)), disk_limit_(disk_limit) {
  // Last, so the threads see every field initialised.
  pruner_ = std::jthread([this] { Pruner(); });
  writer_ = std::jthread([this] { Writer(); });
  spares_ = std::jthread([](const std::stop_token& stop) { KeepSpareBlockBuffers(stop); });
}

// The pruner and writer wait on closed_, not on a stop token, so the joins in the jthread
// destructors would hang without Close first.
BlockCache::~BlockCache() { Close(); }

// Setting closed_ under mu_ means no waiter can miss it between testing its predicate and going to
// sleep. It also releases callers blocked in Persist and Flush. The joinable checks let the
// destructor run this again after an explicit Close.
void BlockCache::Close() {
  {
    MutexLock lock(mu_);
    closed_ = true;
    prune_wake_.notify_all();
    write_wake_.notify_all();
    write_room_.notify_all();
  }
  // The writer empties its queue before it ends.
  if (writer_.joinable()) writer_.join();
  if (pruner_.joinable()) pruner_.join();
  // This thread sleeps in the spare buffers' own wait and never sees closed_, so it is ended
  // through its stop token.
  spares_.request_stop();
  if (spares_.joinable()) spares_.join();
}

void BlockCache::Pruner() {
  for (;;) {
    {
      MutexLock lock(mu_);
      // The wait gives the lock up and takes it again; the predicate runs with it held.
      prune_wake_.wait(mu_, [this]() REQUIRES(mu_) { return prune_pending_ || closed_; });
      if (closed_) return;
      // Cleared before the prune runs, so a request made meanwhile starts another round; several
      // requests made before this point become one.
      prune_pending_ = false;
    }
    Prune();
  }
}

void BlockCache::Writer() {
  for (;;) {
    QueuedWrite write;
    {
      MutexLock lock(mu_);
      write_wake_.wait(mu_, [this]() REQUIRES(mu_) { return !write_queue_.empty() || closed_; });
      // Closing alone does not end the loop: with three blocks queued at Close, all three are
      // still written before this returns.
      if (write_queue_.empty()) return;  // closed, and nothing left to write
      write = std::move(write_queue_.front());
      write_queue_.pop_front();
    }
    // Disk errors are not reported: the block stays usable from memory and is
    // fetched again when it is needed after that.
    const bool written = WriteBlockFile(dir_, BlockPath(write.name), *write.data);
    // fetch_add gives the old count, so the 512th block sees 511 + 1 and asks for a prune below.
    // Failed writes count too.
    std::int64_t stored = writes_.fetch_add(1) + 1;
    MutexLock lock(mu_);
    if (written) KnownFileAdd(write.name);
    auto queued = unwritten_.find(write.name);
    // The name may have been queued again with other data during the write. That newer entry must
    // stay, so that Held finds it and Flush waits for it.
    if (queued != unwritten_.end() && queued->second == write.data) unwritten_.erase(queued);
    if (stored % kPruneEvery == 0) {
      prune_pending_ = true;
      prune_wake_.notify_all();
    }
    // Persist and Flush wait here on different conditions, so waking a single waiter might pick
    // the one that cannot go on yet.
    write_room_.notify_all();
  }
}

BlockFileState BlockCache::LookAtFile(const std::string& name, std::int64_t length) {
  BlockFileCheck check = LookAtBlockFile(BlockPath(name), length);
  if (check.state == BlockFileState::kDamaged) Discard(name, check.found);
  return check.state;
}

// The name is forgotten first, so Stored stops vouching for the file. The identity in `found`
// keeps a good file renamed into place since the look from being removed in its stead.
void BlockCache::Discard(const std::string& name, const std::optional<FileIdentity>& found) {
  ForgetFile(name);
  if (RemoveDamagedBlockFile(BlockPath(name), found)) discarded_.fetch_add(1);
}

void BlockCache::KnowFile(const std::string& name) {
  MutexLock lock(mu_);
  KnownFileAdd(name);
}

void BlockCache::KnownFileAdd(const std::string& name) {
  // Names of files removed behind our back and never read again would stay;
  // past what the folder can hold, start over rather than grow.
  if (static_cast<std::int64_t>(known_files_.size()) > 2 * (disk_limit_ / kBlockSize) + 1024) {
    // Losing the names costs only time: Stored looks at the file again and adds the name back.
    known_files_.clear();
  }
  known_files_.insert(name);
}

void BlockCache::ForgetFile(const std::string& name) {
  MutexLock lock(mu_);
  known_files_.erase(name);
}

void BlockCache::Persist(const File& file, std::int64_t index, const BlockData& data) {
  if (OnDisk(file)) return;
  std::string name = BlockKey(file.key, index);
  MutexLock lock(mu_);
  write_room_.wait(mu_, [this]() REQUIRES(mu_) {
    return write_queue_.size() < kWriteQueueBlocks || closed_;
  });
  // Checked after the wait, since closing also ends it; the writer may be gone, and nothing would
  // drain the queue.
  if (closed_) return;
  // Must come before the push, which moves `name` away.
  unwritten_[name] = data;
  write_queue_.push_back(QueuedWrite{std::move(name), data});
  write_wake_.notify_all();
}

void BlockCache::Flush() {
  MutexLock lock(mu_);
  // Tests unwritten_ rather than write_queue_, because a block being written has already left the
  // queue.
  write_room_.wait(mu_, [this]() REQUIRES(mu_) { return unwritten_.empty() || closed_; });
}

void BlockCache::TrimMemory() {
  while (lru_.size() > kMemoryBlocks) {
    // The map entry goes first, as its key is read from the list item that the next line destroys.
    memory_.erase(lru_.back().key);
    lru_.pop_back();
  }
}

BlockData BlockCache::Cached(const std::string& name) {
  MutexLock lock(mu_);
  auto found = memory_.find(name);
  if (found == memory_.end()) return nullptr;
  // splice relinks the item without copying it, so the iterators kept in memory_ stay valid.
  lru_.splice(lru_.begin(), lru_, found->second);
  return found->second->data;
}

BlockData BlockCache::Held(const std::string& name) {
  MutexLock lock(mu_);
  auto found = memory_.find(name);
  if (found != memory_.end()) {
    lru_.splice(lru_.begin(), lru_, found->second);
    return found->second->data;
  }
  // A block can be pushed out of memory before its file exists; the queue still holds its bytes.
  // Such a hit does not put it back in the memory list.
  auto queued = unwritten_.find(name);
  return queued == unwritten_.end() ? nullptr : queued->second;
}

void BlockCache::Remember(const std::string& name, const BlockData& data) {
  MutexLock lock(mu_);
  auto found = memory_.find(name);
  if (found != memory_.end()) {
    lru_.splice(lru_.begin(), lru_, found->second);
    // A name already present keeps its old data; the call only counts as a use.
    return;
  }
  lru_.push_front(MemoryItem{name, data});
  memory_[name] = lru_.begin();
  TrimMemory();
}

void BlockCache::Remember(const File& file, std::int64_t index, const BlockData& data) {
  Remember(BlockKey(file.key, index), data);
}

void BlockCache::Passed(const File& file, std::int64_t index) {
  MutexLock lock(mu_);
  auto found = memory_.find(BlockKey(file.key, index));
  // The back is what TrimMemory drops first, so the block remains readable until newer ones need
  // its place.
  if (found != memory_.end()) lru_.splice(lru_.end(), lru_, found->second);
}

BlockData BlockCache::ReadCached(const File& file, std::int64_t index) {
  std::int64_t expected = BlockLength(file.Size(), index);
  if (index < 0 || expected <= 0) return nullptr;
  std::string name = BlockKey(file.key, index);
  if (auto data = Held(name)) {
    if (static_cast<std::int64_t>(data->size()) == expected) return data;
    // Held data of another length is a miss, and the block file is not tried.
    return nullptr;
  }
  if (OnDisk(file)) return nullptr;
  BlockFileCheck read = ReadBlockFile(BlockPath(name), expected);
  if (read.state == BlockFileState::kDamaged) Discard(name, read.found);
  if (!read.data) {
    // Also covers a file that is missing or could not be opened, where Discard was not called.
    ForgetFile(name);
    return nullptr;
  }
  Remember(name, read.data);
  return read.data;
}

bool BlockCache::InMemory(const File& file, std::int64_t index) {
  std::string name = BlockKey(file.key, index);
  MutexLock lock(mu_);
  return memory_.contains(name) || unwritten_.contains(name);
}

bool BlockCache::Stored(const File& file, std::int64_t index) {
  std::int64_t expected = BlockLength(file.Size(), index);
  if (index < 0 || expected <= 0) return false;
  if (InMemory(file, index)) return true;
  if (OnDisk(file)) return false;
  const std::string name = BlockKey(file.key, index);
  {
    MutexLock lock(mu_);
    // Answers without touching the disk. The lock ends with this scope because LookAtFile may
    // reach ForgetFile, which takes mu_ itself.
    if (known_files_.contains(name)) return true;
  }
  if (LookAtFile(name, expected) != BlockFileState::kGood) return false;
  KnowFile(name);
  return true;
}

// Unlike Stored, this does not rely on known_files_: a block outside memory and the write queue
// has its file looked at every time.
BlockPresence BlockCache::Presence(const File& file, std::int64_t index) {
  std::int64_t expected = BlockLength(file.Size(), index);
  if (index < 0 || expected <= 0) return BlockPresence::kOutsideFile;
  if (InMemory(file, index)) return BlockPresence::kCached;
  if (OnDisk(file)) {
    // The file holds every block of the size it was registered with.
    struct stat info {};
    bool same = ::stat(file.entry.path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                info.st_size == file.Size();
    return same ? BlockPresence::kCached : BlockPresence::kFileChanged;
  }
  switch (LookAtFile(BlockKey(file.key, index), expected)) {
    case BlockFileState::kGood: return BlockPresence::kCached;
    case BlockFileState::kDamaged: return BlockPresence::kDamaged;
    case BlockFileState::kMissing: break;
  }
  return BlockPresence::kMissing;
}

bool BlockCache::AllCached(const File& file, const std::vector<std::int64_t>& indices) {
  if (indices.empty()) return false;
  for (std::int64_t index : indices) {
    if (!HasCached(file, index)) return false;
  }
  return true;
}

std::function<void()> BlockCache::Pin(const File& file, const std::vector<std::int64_t>& indices) {
  std::vector<std::string> names;
  names.reserve(indices.size());
  for (std::int64_t index : indices) names.push_back(BlockKey(file.key, index));
  {
    // Waits for a running prune to finish, so no prune is halfway through choosing files while the
    // counts go up.
    MutexLock prune_lock(prune_mu_);
    MutexLock lock(mu_);
    // Pins are counted: with two pins on one block, the first release leaves 1 and the file stays
    // protected.
    for (const auto& name : names) ++pins_[name];
  }
  // std::function needs a copyable callable and once_flag cannot be copied; sharing it also makes
  // all copies release once between them. The function captures `this`, so it must not be called
  // after the cache is destroyed.
  auto released = std::make_shared<std::once_flag>();
  return [this, names = std::move(names), released] {
    std::call_once(*released, [&] {
      MutexLock lock(mu_);
      for (const auto& name : names) {
        auto found = pins_.find(name);
        if (found == pins_.end()) continue;
        if (--found->second < 1) pins_.erase(found);
      }
    });
  };
}

std::int64_t BlockCache::Pins(const std::string& name) {
  MutexLock lock(mu_);
  auto found = pins_.find(name);
  return found == pins_.end() ? 0 : found->second;
}

}  // namespace tovali::stream
