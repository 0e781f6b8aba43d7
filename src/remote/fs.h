// The source interface every place Tovali plays from implements, and its
// optional capabilities, discovered at run time with dynamic_cast.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "remote/entry.h"

namespace tovali::remote {

// The outcome of a positional read: the bytes read and, when fewer than
// asked, why (end of file is the eof kind).
struct ReadResult {
  std::size_t count = 0;
  Status status;
  bool Eof() const { return !status && status.error().IsEof(); }
};

// A sequential reader over part of one file; closing is destruction.
class RangeReader {
 public:
  virtual ~RangeReader() = default;
  // Reads up to buffer.size() bytes. At the end of the range it returns the
  // eof error, never a count of 0 with success.
  [[nodiscard]] virtual Result<std::size_t> Read(std::span<char> buffer) = 0;
};

class Fs {
 public:
  virtual ~Fs() = default;
  // Releases the source's connections and tasks; later calls fail.
  virtual void Close() = 0;
  // Stable identity used in cache keys.
  virtual std::string Id() = 0;
  // One folder, sorted with SortEntries.
  [[nodiscard]] virtual Result<std::vector<Entry>> List(const ContextPtr& ctx, const std::string& path) = 0;
  // Reads up to buffer.size() bytes at `offset`; reaching the end of the
  // file returns the bytes that exist with the eof error.
  virtual ReadResult ReadAt(const ContextPtr& ctx, const std::string& path, std::span<char> buffer,
                            std::int64_t offset) = 0;
  // Moves one file inside the source; never replaces ("Destination already exists").
  [[nodiscard]] virtual Status Rename(const ContextPtr& ctx, const std::string& from, const std::string& to) = 0;
};

// Offered by sources that can stream a file from an offset to its end.
class RangeFs {
 public:
  virtual ~RangeFs() = default;
  [[nodiscard]] virtual Result<std::unique_ptr<RangeReader>> OpenRange(const ContextPtr& ctx,
                                                         const std::string& path,
                                                         std::int64_t offset) = 0;
};

// Offered by sources that can ask the server for just [offset, end).
class BoundedRangeFs {
 public:
  virtual ~BoundedRangeFs() = default;
  [[nodiscard]] virtual Result<std::unique_ptr<RangeReader>> OpenRangeTo(const ContextPtr& ctx,
                                                           const std::string& path,
                                                           std::int64_t offset,
                                                           std::int64_t end) = 0;
};

// How soon the bytes of a range are wanted, nearest first: what a player
// waits for now, its read-ahead, previews and scene captures, background
// reads (thumbnails, downloads).
enum class ReadUrgency { kPlaying, kAhead, kPreview, kBackground };

// Offered by sources that fetch by urgency (a swarm asks its peers for the
// most urgent pieces first): a bounded range told how soon it is wanted.
class UrgentRangeFs {
 public:
  virtual ~UrgentRangeFs() = default;
  [[nodiscard]] virtual Result<std::unique_ptr<RangeReader>> OpenRangeFor(const ContextPtr& ctx,
                                                                          const std::string& path,
                                                                          std::int64_t offset, std::int64_t end,
                                                                          ReadUrgency urgency) = 0;
};

// Offered by sources that tell how many block fetches may run at once.
class ReadAheadFs {
 public:
  virtual ~ReadAheadFs() = default;
  virtual int ReadAheadConcurrency() = 0;
};

// Offered by sources whose files already sit on this computer's disk: their
// blocks are read again from the file when needed, never copied into block
// files, so they cost no disk writes and evict nothing from the cache folder.
class OnDiskFs {
 public:
  virtual ~OnDiskFs() = default;
};

// Offered by sources that read one registered entry through a bound source.
class EntryFs {
 public:
  virtual ~EntryFs() = default;
  virtual std::shared_ptr<Fs> ForEntry(const Entry& entry) = 0;
};

using FsPtr = std::shared_ptr<Fs>;

// Runs a positional read through a RangeReader until the buffer is full or
// the reader ends; for sources whose ReadAt is built on OpenRange.
ReadResult ReadFull(RangeReader& reader, std::span<char> buffer);

}  // namespace tovali::remote
