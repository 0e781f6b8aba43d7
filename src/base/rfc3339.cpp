/*
 * Converts between RFC 3339 text and Unix time. Parsing checks the fixed-width date and time
 * first, then walks an index over the optional fraction and the zone. Formatting writes UTC with
 * nine fraction digits.
 */
#include "base/rfc3339.h"

#include <cstdio>
#include <ctime>

namespace tovali {
namespace {

// The number written in `count` digits at `at`; -1 when they are not all digits.
int Digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::optional<UnixTime> ParseRfc3339(std::string_view text) {
  // The shortest form, "2006-01-02T15:04:05Z", has 20 characters, so the fixed indexes up to 19
  // stay inside the text.
  if (text.size() < 20) return std::nullopt;
  const int year = Digits(text, 0, 4), month = Digits(text, 5, 2), day = Digits(text, 8, 2);
  const int hour = Digits(text, 11, 2), minute = Digits(text, 14, 2), second = Digits(text, 17, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 60 || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (text[at] == '.') {
    ++at;
    int count = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (count < 9) nanos = nanos * 10 + (text[at] - '0');
      ++count;
      ++at;
    }
    if (count == 0) return std::nullopt;
    // Pads to nanoseconds: ".5" leaves 5 after one digit, and eight multiplications make it
    // 500,000,000. Digits past the ninth were skipped above.
    for (; count < 9; ++count) nanos *= 10;
  }
  std::int64_t offset = 0;
  // When the fraction ran to the end of the text, both length checks fail before `text[at]` is
  // read.
  if (at + 1 == text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    // UTC
  } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':') {
    const int hours = Digits(text, at + 1, 2), minutes = Digits(text, at + 4, 2);
    if (hours < 0 || minutes < 0) return std::nullopt;
    offset = (hours * 3600 + minutes * 60) * (text[at] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  // timegm takes the fields as UTC, so the zone is subtracted: 12:00 at "+02:00" has offset 7200
  // and becomes 10:00 UTC.
  return UnixTime{static_cast<std::int64_t>(::timegm(&parts)) - offset, nanos};
}

std::string FormatRfc3339(std::chrono::system_clock::time_point time) {
  const auto since = time.time_since_epoch();
  // Rounding down keeps the remainder non-negative before 1970: -0.25 s becomes second -1 plus
  // 750,000,000 ns.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
  const auto t = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%09lldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long long>(nanos));
  return text;
}

}  // namespace tovali
