// The block store: every byte a player or child process reads from a source
// passes through it. Files are cut into 256 KiB blocks, kept in a memory list
// of recent blocks and as block files on disk, fetched by a pool of workers
// in priority order, and served on a loopback HTTP server.
//
// Locks: pruneMu_ is taken before mu_ (Pin, Prune); Capture::mu_ and the
// flights' signals are never held while taking mu_. No lock is held across
// file or source I/O, or while a scope is cancelled (its callbacks may do I/O).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_server.h"
#include "stream/capture.h"
#include "stream/fetch_job.h"
#include "stream/file.h"

namespace tovali::stream {

// Read-ahead windows of a playing reader.
inline constexpr std::int64_t LookAheadNormal = 67108864;      // 64 MiB
inline constexpr std::int64_t LookAheadResilient = 201326592;  // 192 MiB
// Blocks held in memory: 64 MiB.
inline constexpr std::size_t MemoryBlocks = 256;
inline constexpr int Workers = 8;
// A prune runs after every this many stored blocks.
inline constexpr std::int64_t PruneEvery = 512;

class Store {
 public:
  // Creates the block folder (0700, with parents) and starts the fetch workers.
  static Result<std::unique_ptr<Store>> New(const std::string& dir, std::int64_t disk_limit);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // ---- files (store.cpp)

  // SHA-256 of "ID\0Path\0Size\0Modified", lowercase hexadecimal.
  static std::string Key(remote::FS& source, const remote::Entry& entry);
  // Binds the entry (through ForEntry when the source offers it), computes
  // its key and makes it servable on the loopback server.
  File Register(const remote::FSPtr& source, const remote::Entry& entry);
  // The registered file of a key.
  std::optional<File> Lookup(const std::string& key);

  // ---- cached blocks (blocks.cpp, prune.cpp)

  // The block from memory or its block file, when present with the expected length.
  BlockData readCached(const File& file, std::int64_t index);
  // Whether the block is in memory or on disk with the expected length; reads no data.
  bool hasCached(const File& file, std::int64_t index);
  // True when the list is non-empty and every listed block is present.
  bool AllCached(const File& file, const std::vector<std::int64_t>& indices);
  // Protects the listed blocks' files from Prune until the returned function
  // is called (it acts once).
  std::function<void()> Pin(const File& file, const std::vector<std::int64_t>& indices);
  // Removes the oldest block files until the folder fits DiskLimit; returns
  // at once when another prune or a Pin holds the prune lock.
  void Prune();

  // ---- fetch scheduler (scheduler.cpp, warm.cpp)

  // Queues one job for the missing blocks of [first, end) at `prio`.
  void enqueue(const ContextPtr& ctx, const File& file, std::int64_t first, std::int64_t end,
               priority prio);
  // Waits for one block, queueing it when needed. Blocks outside the file give eof.
  Result<BlockData> block(const ContextPtr& ctx, const File& file, std::int64_t index,
                          priority prio);
  Result<BlockData> Block(const ContextPtr& ctx, const File& file, std::int64_t index,
                          bool background);
  // Read-ahead window: 192 MiB when resilient, else 64 MiB.
  void SetResilient(bool resilient);
  // Starts fetching the head and tail of a file about to play; replaces the previous warm-up.
  void Warm(const File& file);
  // Fetches [start, end) at background priority and waits until it is stored.
  Status Prefetch(const ContextPtr& ctx, const File& file, std::int64_t start, std::int64_t end);

  // ---- loopback server (server.cpp)

  // Starts the loopback server on 127.0.0.1 with a port the system chooses.
  Status Start();
  // "http://127.0.0.1:port", or empty before Start.
  std::string Base();
  // The per-run token in every loopback URL.
  std::string Token();
  // The file's loopback URL; the background form asks for background priority.
  std::string URL(const File& file, bool background);
  // Serves one file on a request received by another HTTP server (GET and HEAD only).
  void ServeFile(http::ResponseWriter& w, const http::Request& r, const File& file,
                 const std::string& content_type);
  // Cancels every job and request, stops the server and waits for the workers.
  // Deletes nothing. Later calls do nothing.
  void Close();

  // ---- captures (captures.cpp)

  // A capture reading at warm priority (seek previews, scene search).
  CaptureRun Capture(const ContextPtr& ctx, const File& file);
  // A capture reading at foreground priority (the user waits for it).
  CaptureRun CaptureStartup(const ContextPtr& ctx, const File& file);
  // The registered capture of an id, if any.
  std::shared_ptr<stream::Capture> findCapture(const std::string& id);

  // ---- figures read without the lock

  const std::string& Dir() const { return dir_; }
  std::int64_t DiskLimit() const { return disk_limit_; }
  std::int64_t LookAhead() const { return lookAhead_.load(); }
  // Bytes read from sources since creation.
  std::int64_t Fetched() const { return fetched_.load(); }
  // Fetch jobs running now.
  int Active() const { return active_.load(); }
  // Blocks stored since creation.
  std::int64_t Writes() const { return writes_.load(); }

 private:
  friend struct StoreTestPeer;  // unit tests inspect the queue and the memory list
  Store(std::string dir, std::int64_t disk_limit);

  // memory list (blocks.cpp)
  BlockData cached(const std::string& name);
  void remember(const std::string& name, const BlockData& data);
  void storeOnDisk(const std::string& name, const BlockData& data);
  std::string blockPath(const std::string& name) const;

  // scheduler (scheduler.cpp)
  void worker();
  std::list<std::shared_ptr<fetchJob>>::iterator chooseJob();  // with mu_ held
  void countJob(const fetchJob& job, int delta);                // with mu_ held
  void execute(fetchJob& job);
  Result<BlockData> readBlock(fetchJob& job, const std::vector<std::int64_t>& order,
                              std::size_t position,
                              std::unique_ptr<remote::RangeReader>& stream,
                              std::int64_t& streamNext);
  void complete(fetchJob& job, std::int64_t index, const BlockData& data,
                const std::optional<Error>& err);
  void pruner();
  CaptureRun newCapture(const ContextPtr& ctx, const File& file, bool urgent);

  // server (server.cpp)
  void serve(http::ResponseWriter& w, const http::Request& r);

  const std::string dir_;
  const std::int64_t disk_limit_;

  std::mutex pruneMu_;  // serialises Prune against Pin; taken before mu_

  std::mutex mu_;
  std::unordered_map<std::string, File> files_;                          // guarded by mu_
  std::unordered_map<std::string, std::shared_ptr<flight>> flights_;    // guarded by mu_
  std::map<std::string, std::shared_ptr<stream::Capture>> captures_;    // guarded by mu_
  std::unordered_map<std::string, std::int64_t> pins_;                  // guarded by mu_
  struct memoryItem {
    std::string key;
    BlockData data;
  };
  std::list<memoryItem> lru_;  // guarded by mu_; most recently used first
  std::unordered_map<std::string, std::list<memoryItem>::iterator> memory_;  // guarded by mu_
  std::list<std::shared_ptr<fetchJob>> jobs_;  // guarded by mu_; in the order queued
  std::condition_variable cond_;               // bound to mu_; idle workers wait here
  bool closed_ = false;                        // guarded by mu_
  int activeAhead_ = 0;                        // guarded by mu_
  int activeBackground_ = 0;                   // guarded by mu_
  int activeWarm_ = 0;                         // guarded by mu_
  std::unordered_map<std::string, int> activeAheadByFile_;  // guarded by mu_
  std::uint64_t serial_ = 0;                   // guarded by mu_; job sequences and capture ids
  CancelFunc warmCancel_;                      // guarded by mu_
  std::string base_;                           // guarded by mu_
  std::string token_;                          // guarded by mu_
  std::unique_ptr<http::Server> server_;       // guarded by mu_ (set by Start, taken by Close)
  bool prunePending_ = false;                  // guarded by mu_
  std::condition_variable pruneWake_;          // bound to mu_; the pruner waits here

  ContextPtr ctx_;      // the store's own scope, ended by Close
  CancelFunc cancel_;

  std::atomic<int> active_{0};
  std::atomic<std::int64_t> lookAhead_{LookAheadNormal};
  std::atomic<std::int64_t> writes_{0};
  std::atomic<std::int64_t> fetched_{0};

  std::once_flag closeOnce_;
  std::vector<std::jthread> workers_;  // started by New, joined by Close
  std::jthread prunerThread_;          // runs the prune of every 512th stored block
};

}  // namespace tovali::stream
