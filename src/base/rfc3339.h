// RFC 3339 date-times as servers and our own files write them:
// "2006-01-02T15:04:05[.fraction](Z|±hh:mm)".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovali {

struct UnixTime {
  std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  std::int64_t nanos = 0;    // 0 to 999,999,999
  bool operator==(const UnixTime&) const = default;
};

// None when the text is not a date-time of that shape or a field is out of range.
std::optional<UnixTime> ParseRfc3339(std::string_view text);

// UTC with nanoseconds: "2024-01-02T03:04:05.000000000Z".
std::string FormatRfc3339(std::chrono::system_clock::time_point time);

}  // namespace tovali
