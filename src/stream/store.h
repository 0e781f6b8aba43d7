// The block store: every byte a player or child process reads from a source
// passes through it. Files are cut into 256 KiB blocks, kept in a memory list
// of recent blocks and as block files on disk (BlockCache), fetched by a pool
// of workers in priority order (Scheduler), and served on a loopback HTTP
// server (Loopback). Store is the one object the rest of the core uses; it
// owns the three units and forwards to them.
//
// Lock order, outermost first:
//   BlockCache::prune_mu_ → Scheduler::mu_ → BlockCache::mu_
// (the scheduler asks the cache whether a block is in memory with its own
// lock held; Prune and Pin take the cache's lock under the prune lock, and
// neither calls into the scheduler). Loopback::mu_ and Capture::mu_ are
// leaves: nothing is taken under them. No lock is held across file or source
// I/O, while a flight's signal fires or is waited on, or while a scope is
// cancelled (its callbacks may do I/O).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_server.h"
#include "stream/block_cache.h"
#include "stream/capture.h"
#include "stream/fetch_job.h"
#include "stream/file.h"
#include "stream/loopback.h"
#include "stream/scheduler.h"

namespace tovali::stream {

class Store {
 public:
  // Creates the block folder (0700, with parents) and starts the fetch workers.
  static Result<std::unique_ptr<Store>> Create(const std::string& dir, std::int64_t disk_limit);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // ---- files (store.cpp)

  // SHA-256 of "ID\0Path\0Size\0Modified", lowercase hexadecimal.
  static std::string Key(remote::Fs& source, const remote::Entry& entry);
  // Binds the entry (through ForEntry when the source offers it), computes
  // its key and makes it servable on the loopback server.
  File Register(const remote::FsPtr& source, const remote::Entry& entry);
  // The registered file of a key.
  std::optional<File> Lookup(const std::string& key) { return loopback_.Lookup(key); }

  // ---- cached blocks (BlockCache)

  // The block from memory or its verified block file, when present with the expected length.
  BlockData ReadCached(const File& file, std::int64_t index) { return cache_.ReadCached(file, index); }
  // Whether the block can be had without asking its source: in memory, in a
  // block file with the expected length, or in its file on this computer's
  // disk. Reads no data.
  bool HasCached(const File& file, std::int64_t index) { return cache_.HasCached(file, index); }
  // The same, and if not, why (BlockPresenceText words it for debug output).
  BlockPresence Presence(const File& file, std::int64_t index) { return cache_.Presence(file, index); }
  // True when the list is non-empty and every listed block is cached.
  bool AllCached(const File& file, const std::vector<std::int64_t>& indices) {
    return cache_.AllCached(file, indices);
  }
  // Protects the listed blocks' files from Prune until the returned function
  // is called (it acts once).
  std::function<void()> Pin(const File& file, const std::vector<std::int64_t>& indices) {
    return cache_.Pin(file, indices);
  }
  // Removes the oldest block files until the folder fits DiskLimit; returns
  // at once when another prune or a Pin holds the prune lock.
  void Prune() { cache_.Prune(); }

  // ---- fetch scheduler (Scheduler)

  // Queues one job for the missing blocks of [first, end) at `prio`.
  void Enqueue(const ContextPtr& ctx, const File& file, std::int64_t first, std::int64_t end,
               Priority prio) {
    scheduler_.Enqueue(ctx, file, first, end, prio);
  }
  // Waits for one block, queueing it when needed. Blocks outside the file give eof.
  Result<BlockData> Block(const ContextPtr& ctx, const File& file, std::int64_t index,
                          Priority prio) {
    return scheduler_.Block(ctx, file, index, prio);
  }
  Result<BlockData> Block(const ContextPtr& ctx, const File& file, std::int64_t index,
                          bool background_flag) {
    return scheduler_.Block(ctx, file, index,
                            background_flag ? Priority::kBackground : Priority::kForeground);
  }
  // Read-ahead window: 192 MiB when resilient, else 64 MiB.
  void SetResilient(bool resilient) { scheduler_.SetResilient(resilient); }
  // Starts fetching the head and tail of a file about to play; replaces the previous warm-up.
  void Warm(const File& file) { scheduler_.Warm(file); }
  // Fetches [start, end) at background priority and waits until it is stored.
  Status Prefetch(const ContextPtr& ctx, const File& file, std::int64_t start, std::int64_t end) {
    return scheduler_.Prefetch(ctx, file, start, end);
  }

  // ---- loopback server (Loopback)

  // Starts the loopback server on 127.0.0.1 with a port the system chooses.
  Status Start() { return loopback_.Start(); }
  // "http://127.0.0.1:port", or empty before Start.
  std::string Base() { return loopback_.Base(); }
  // The per-run token in every loopback URL.
  std::string Token() { return loopback_.Token(); }
  // The file's loopback URL; the background form asks for background priority.
  std::string Url(const File& file, bool background_flag) { return loopback_.Url(file, background_flag); }
  // Serves one file on a request received by another HTTP server (GET and HEAD only).
  void ServeFile(http::ResponseWriter& w, const http::Request& r, const File& file,
                 const std::string& content_type) {
    loopback_.ServeFile(w, r, file, content_type);
  }
  // Cancels every job and request, stops the server and waits for the workers.
  // Deletes nothing. Later calls do nothing.
  void Close();

  // ---- captures (Loopback)

  // A capture reading at warm priority (seek previews, scene search).
  CaptureRun Capture(const ContextPtr& ctx, const File& file) {
    return loopback_.RegisterCapture(ctx, file, false);
  }
  // A capture reading at foreground priority (the user waits for it).
  CaptureRun CaptureStartup(const ContextPtr& ctx, const File& file) {
    return loopback_.RegisterCapture(ctx, file, true);
  }
  // The registered capture of an id, if any.
  std::shared_ptr<stream::Capture> FindCapture(const std::string& id) {
    return loopback_.FindCapture(id);
  }

  // ---- the units, for readers and tests

  BlockCache& Blocks() { return cache_; }
  Scheduler& Fetches() { return scheduler_; }
  Loopback& Server() { return loopback_; }

  // ---- figures read without a lock

  const std::string& Dir() const { return cache_.Dir(); }
  std::int64_t DiskLimit() const { return cache_.DiskLimit(); }
  std::int64_t LookAhead() const { return scheduler_.LookAhead(); }
  // Bytes read from sources since creation.
  std::int64_t Fetched() const { return scheduler_.Fetched(); }
  // Fetch jobs running now.
  int Active() const { return scheduler_.Active(); }
  // Blocks stored since creation.
  std::int64_t Writes() const { return cache_.Writes(); }
  // Damaged block files removed since creation.
  std::int64_t DiscardedBlocks() const { return cache_.Discarded(); }

 private:
  Store(std::string dir, std::int64_t disk_limit)
      : cache_(std::move(dir), disk_limit), scheduler_(cache_), loopback_(scheduler_) {}

  // Declared in dependency order: each unit outlives the ones built on it.
  BlockCache cache_;
  Scheduler scheduler_;
  Loopback loopback_;
  std::once_flag close_once_;
};

}  // namespace tovali::stream
