/*
 * Reads ffmpeg's playlist into an HlsIndex and answers questions about its length. ReadHlsIndex
 * loads the file through ReadHlsFile, which bounds its size, and passes the text to ParseHlsIndex,
 * which goes through it line by line. A duration line is held until the segment name it belongs to
 * follows. One invalid entry fails the whole parse, so callers never get a partial index.
 */
#include "delivery/hls_index.h"

#include <stdio.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/state_file.h"
#include "base/text.h"

namespace tovali::delivery {
namespace {

constexpr std::string_view kTargetTag = "#EXT-X-TARGETDURATION:";
constexpr std::string_view kSegmentTag = "#EXTINF:";
constexpr std::string_view kEndTag = "#EXT-X-ENDLIST";

Error TooLarge() { return Error("AirPlay metadata too large"); }

}  // namespace

std::string HlsSegmentName(std::size_t number) {
  char name[32];
  std::snprintf(name, sizeof name, "seg-%06zu.ts", number);
  return name;
}

std::optional<double> ParseDecimal(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, value);
  // Parsing stops at the first character that does not fit, so `stop` must have reached the end:
  // "6.0x" is refused, not read as 6.
  if (text.empty() || ec != std::errc() || stop != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

double HlsSeconds(const HlsIndex& index) {
  double total = 0;
  for (const HlsSegment& s : index.segments) total += s.seconds;
  return total;
}

bool HlsCovers(const HlsIndex& index, double duration) {
  // Segments of 6, 6 and 5 seconds add up to 17: that covers a duration of 18.5, but not one of
  // 19, as a gap of exactly 2 is too much.
  return index.complete && std::abs(HlsSeconds(index) - duration) < 2;
}

Result<std::string> ReadHlsFile(const std::string& path, std::size_t limit) {
  // Opened without a bound of its own so that an oversized file is told by
  // its size, as ffmpeg's output that grew too large; nothing is read before
  // that size is checked, and nothing past it, though ffmpeg may still be
  // appending.
  auto file = files::OpenStateFile(path, std::numeric_limits<std::uint64_t>::max());
  if (!file) return Fail(file.error());
  if (file->Size() > limit) return Fail(TooLarge());
  std::string data(static_cast<std::size_t>(file->Size()), '\0');
  if (auto read = file->ReadAt(0, data.data(), data.size()); !read) return Fail(read.error());
  return data;
}

Result<HlsIndex> ParseHlsIndex(std::string_view text) {
  if (!text.starts_with("#EXTM3U\n")) return Fail("invalid playlist");
  HlsIndex index;
  double pending = 0;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline takes all the remaining text, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

    if (line.starts_with(kTargetTag)) {
      auto target = strings::ParseInt(line.substr(kTargetTag.size()));
      bool fits = target && *target >= INT_MIN && *target <= INT_MAX;
      // An unreadable or oversized target becomes 0, which the check after the loop rejects along
      // with a missing one.
      index.target = fits ? static_cast<int>(*target) : 0;
    } else if (line.starts_with(kSegmentTag)) {
      std::string_view value = line.substr(kSegmentTag.size());
      // ffmpeg writes a comma after the duration: "6.000000," becomes "6.000000". Without a comma
      // the whole rest is kept.
      value = value.substr(0, value.find(','));
      auto seconds = ParseDecimal(value);
      if (!seconds || *seconds <= 0) return Fail("invalid segment duration");
      pending = *seconds;
    } else if (line == kEndTag) {
      index.complete = true;
    } else if (!line.empty() && !line.starts_with("#")) {
      // Names must count up from zero without gaps: after two segments only "seg-000002.ts" is
      // accepted. This also keeps out folders and foreign names, since the handler later joins the
      // name to its own folder.
      if (pending <= 0 || line != HlsSegmentName(index.segments.size())) {
        return Fail("invalid segment path");
      }
      index.segments.push_back({std::string(line), pending});
      // Cleared so that a second name without its own duration line fails instead of reusing this
      // one.
      pending = 0;
    }
  }
  if (index.target <= 0) return Fail("invalid playlist duration");
  return index;
}

Result<HlsIndex> ReadHlsIndex(const std::string& path) {
  auto text = ReadHlsFile(path, kHlsIndexLimit);
  if (!text) return Fail(text.error());
  return ParseHlsIndex(*text);
}

}  // namespace tovali::delivery
