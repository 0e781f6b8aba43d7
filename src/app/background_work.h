// The arithmetic and file housekeeping of a listing's background work,
// kept apart from the workers so they can be checked on their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovali::app {

// What preloading one video pulls into the cache: its head, and its tail
// when the file is longer than the head.
struct PreloadPlan {
  std::int64_t head = 0;        // [0, head)
  std::int64_t tail_start = 0;  // [tail_start, size) when has_tail
  bool has_tail = false;
  std::int64_t cost = 0;  // counted against the listing's budget, in whole blocks for the tail
};

inline constexpr std::int64_t kPreloadHead = 4194304;          // 4 MiB
inline constexpr std::int64_t kPreloadTail = 1048576;          // 1 MiB
inline constexpr std::int64_t kPreloadBudget = 134217728;      // 128 MiB per listing
inline constexpr std::int64_t kAuxiliaryBudget = 268435456;    // 256 MiB

PreloadPlan PlanPreload(std::int64_t size);

// The private folder in which ffmpeg writes one thumbnail, beside the
// thumbnails: this prefix and a random suffix.
inline constexpr std::string_view kCaptureFolderPrefix = ".thumb-";

// Deletes the capture folders in `folder` left by a crash or a kill: those
// not written for longer than `age`. Returns how many were removed.
int RemoveStaleCaptureFolders(const std::string& folder, std::chrono::seconds age);

// Deletes the oldest of the small files kept beside the block cache (the
// listing cache, thumbnails, seek previews, torrent metadata) until they
// total at most `budget` bytes. Names beginning with "." are temporaries and
// never count. Returns the total left.
std::int64_t PruneAuxiliary(const std::string& cache, std::int64_t budget);

}  // namespace tovali::app
