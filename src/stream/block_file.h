// Block files: how a fetched block is kept in the cache folder.
//
// A block file holds the block's bytes followed by a trailer of 16 bytes:
// the magic "TVB3", the block's length (4 bytes, little-endian) and the XXH3
// checksum of its bytes (8 bytes, little-endian). A block file is served
// only once its size, trailer and checksum have been checked: anything else
// found under a block's name (a file cut short or filled with other bytes by
// a failing disk or another program, a symlink, a named pipe) is damaged,
// is removed, and the block is fetched again.
//
// Block files are named "v3-<key>-<index>" (BlockKey); the files of earlier
// formats have other names, so they are never read and leave with prunes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "stream/fetch_job.h"

namespace tovali::stream {

inline constexpr std::int64_t kBlockTrailerSize = 16;

// The size of the block file of a block of `length` bytes.
inline std::int64_t BlockFileSize(std::int64_t length) { return length + kBlockTrailerSize; }

// The trailer that follows `bytes` in their block file.
std::string BlockTrailer(std::string_view bytes);

// Which file a check found: only that one is removed when it is damaged, not
// a fresh block file renamed into its place since.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
};

enum class BlockFileState {
  kGood,     // present and well formed (and, once read, verified)
  kMissing,  // nothing under the name, or nothing that could be opened now
  kDamaged,  // something under the name that is not a good block file
};

struct BlockFileCheck {
  BlockFileState state = BlockFileState::kMissing;
  BlockData data;                      // the verified bytes, when read and good
  std::optional<FileIdentity> found;   // the damaged file, when damaged
};

// Looks at the block file without reading it: a regular file of the size a
// block of `length` bytes makes is taken as good until it is read.
BlockFileCheck LookAtBlockFile(const std::string& path, std::int64_t length);

// Reads the block file through the state-file reader and verifies its size,
// trailer and checksum; only then are its bytes returned.
BlockFileCheck ReadBlockFile(const std::string& path, std::int64_t length);

// Writes `bytes` and their trailer to a temporary in `dir` and renames it to
// `path`; false when the disk refused (the temporary is removed).
bool WriteBlockFile(const std::string& dir, const std::string& path, const std::string& bytes);

// Removes the damaged file at `path` when it is still the one found; true
// when it was removed.
bool RemoveDamagedBlockFile(const std::string& path, const std::optional<FileIdentity>& found);

}  // namespace tovali::stream
