// ffmpeg's own HLS playlist ("raw.m3u8") as this program reads it: the
// segments written so far with their durations, the target duration and
// whether the list is final. Only the lines ffmpeg writes for the arguments
// the preparation gives it are understood; anything unexpected fails, since
// a segment this code cannot name must never be served.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tovali::delivery {

struct HlsSegment {
  std::string name;  // "seg-%06d.ts"
  double seconds = 0;
};

struct HlsIndex {
  std::vector<HlsSegment> segments;  // in playlist order
  int target = 0;                    // whole seconds
  bool complete = false;             // the playlist carries its end tag
};

// ffmpeg's playlist is read at most this far.
inline constexpr std::size_t kHlsIndexLimit = 4194304;
// A segment runs from one key frame to the next past six seconds; even a
// high-bitrate video with a long key-frame interval stays far below this.
inline constexpr std::uint64_t kSegmentLimit = 4294967296;

// The file name of segment `number`: "seg-" and six zero-padded digits.
std::string HlsSegmentName(std::size_t number);

// Parses the playlist text.
[[nodiscard]] Result<HlsIndex> ParseHlsIndex(std::string_view text);
// Reads and parses the playlist file; a file over kHlsIndexLimit fails with
// "AirPlay metadata too large".
[[nodiscard]] Result<HlsIndex> ReadHlsIndex(const std::string& path);

// The whole file when it holds at most `limit` bytes, else "AirPlay metadata
// too large": ffmpeg's outputs are read whole per request, so their size is
// bounded before they are read. Read as a state file: a link, a pipe or
// anything but a regular file fails at once.
[[nodiscard]] Result<std::string> ReadHlsFile(const std::string& path, std::size_t limit);

// The whole text as a finite decimal number ("6.000000", "1e3"); nothing for
// anything else, including "inf" and "nan".
std::optional<double> ParseDecimal(std::string_view text);

// The sum of the segments' durations.
double HlsSeconds(const HlsIndex& index);

// Whether the index is complete and its segments add up to `duration`
// within 2 seconds: ffmpeg's segments may end a little before or after the
// container's stated duration, and a larger gap means the run stopped early.
bool HlsCovers(const HlsIndex& index, double duration);

}  // namespace tovali::delivery
