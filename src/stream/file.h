// What the stream cache reads: a registered file, its block geometry and the
// priorities at which its blocks are fetched.
#pragma once

#include <cstdint>
#include <string>

#include "remote/entry.h"
#include "remote/fs.h"

namespace tovali::stream {

// Every file is cut into blocks of this many bytes; only the last may be shorter.
inline constexpr std::int64_t kBlockSize = 262144;

// A source, one of its entries and the entry's cache key. Copied freely.
struct File {
  remote::FsPtr fs;
  remote::Entry entry;
  std::string key;  // 64 lowercase hexadecimal characters

  std::int64_t Size() const { return entry.size; }
};

// Whether the file's source keeps it on this computer's disk (see OnDiskFs).
inline bool OnDisk(const File& file) {
  return dynamic_cast<const remote::OnDiskFs*>(file.fs.get()) != nullptr;
}

// ceil(size / kBlockSize); a file of 0 bytes has no blocks.
inline std::int64_t BlockCount(std::int64_t size) {
  return size <= 0 ? 0 : (size + kBlockSize - 1) / kBlockSize;
}

// The length block `index` must have to count as present: min(kBlockSize, size - index × kBlockSize).
inline std::int64_t BlockLength(std::int64_t size, std::int64_t index) {
  std::int64_t rest = size - index * kBlockSize;
  if (rest <= 0) return 0;
  return rest < kBlockSize ? rest : kBlockSize;
}

// "v3-<key>-<index>": names a block in memory, in flight, in pins and on
// disk. The number is the block files' format (block_file.h).
inline std::string BlockKey(const std::string& key, std::int64_t index) {
  return "v3-" + key + "-" + std::to_string(index);
}

// Lower is more urgent.
enum class Priority : int {
  kForeground = 0,  // what a player is waiting for now
  kAhead = 1,       // read-ahead of a playing reader, the tail of a warm-up
  kWarm = 2,        // non-urgent captures (seek previews, scene search)
  kBackground = 3,  // background readers, downloads, Prefetch
};

}  // namespace tovali::stream
