/*
 * Turns one line of a server's listing into an FtpItem, or into nothing when a needed part is
 * missing or out of range. ParseListLine drops the line end and picks the Unix or the DOS parser
 * by the first character, while ParseMlsdLine walks through "key=value" facts. Numbers pass
 * through ParseFtpNumber and dates through UtcSeconds, which keeps later arithmetic within 64
 * bits. The functions share no state and may be called in any order. The parsers do not call
 * UsableFtpName, so a name they return can still be ".." or hold a slash until the caller checks
 * it.
 */
#include "remote/ftp/ftp_listing.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <limits>
#include <vector>

#include "base/text.h"

namespace tovali::remote {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
// The years whose seconds still fit FtpItem::modified once made nanoseconds.
constexpr int kFirstYear = 1900;
// Nanoseconds in a signed 64-bit integer run out in April 2262, so 2261 is the last full year that
// can be multiplied by kSecond without overflow.
constexpr int kLastYear = 2261;
constexpr std::int64_t kMaxSize = std::numeric_limits<std::int64_t>::max();

bool AllDigits(std::string_view text) {
  // An empty text has no digit to fail on, so without this test it would count as a number.
  if (text.empty()) return false;
  for (char c : text) {
    // The cast is needed because isdigit is undefined for negative values, which bytes above 127
    // are where char is signed.
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Seconds since the epoch of a UTC time; nothing for a field out of its range,
// which a server only sends when its listing is garbage.
std::optional<std::int64_t> UtcSeconds(std::int64_t year, std::int64_t month, std::int64_t day,
                                        std::int64_t hour, std::int64_t minute, std::int64_t second) {
  // The day is checked against 31 whatever the month, and timegm carries the excess over: 31 April
  // becomes 1 May. In the same way second 60, a leap second, becomes the first second of the next
  // minute.
  if (year < kFirstYear || year > kLastYear || month < 1 || month > 12 || day < 1 || day > 31 ||
      hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60) {
    return std::nullopt;
  }
  std::tm t{};
  // A tm counts years from 1900 and months from 0, so December 2023 is stored as 123 and 11.
  t.tm_year = static_cast<int>(year - 1900);
  t.tm_mon = static_cast<int>(month - 1);
  t.tm_mday = static_cast<int>(day);
  t.tm_hour = static_cast<int>(hour);
  t.tm_min = static_cast<int>(minute);
  t.tm_sec = static_cast<int>(second);
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  return static_cast<std::int64_t>(::timegm(&t));
}

// Splits off `count` blank-separated fields; the rest of the line (with its
// inner blanks kept) is the name.
std::optional<std::vector<std::string_view>> Fields(std::string_view line, int count,
                                                    std::string_view& rest) {
  // The fields are views into `line`, so they are valid only as long as the text behind it.
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  for (int i = 0; i < count; ++i) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    std::size_t end = line.find(' ', pos);
    // A field must be followed by a blank, so a line that ends inside one of the counted fields is
    // refused. With a count of 2, "a  b c d" gives "a" and "b" and leaves "c d" as the rest.
    if (end == std::string_view::npos || pos == end) return std::nullopt;
    out.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  while (pos < line.size() && line[pos] == ' ') ++pos;
  rest = line.substr(pos);
  if (rest.empty()) return std::nullopt;
  return out;
}

// Compares only the first three letters, in any case, and returns 1 to 12. The 0 for an unknown
// word is what ParseUnix uses to tell whether it has the right column.
int MonthOf(std::string_view name) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                "jul", "aug", "sep", "oct", "nov", "dec"};
  std::string key = strings::AsciiLower(name.substr(0, 3));
  for (int i = 0; i < 12; ++i) {
    if (key == kMonths[i]) return i + 1;
  }
  return 0;
}

std::optional<FtpItem> ParseUnix(std::string_view line, std::int64_t now) {
  // drwxr-xr-x  2 owner group  4096 Dec 15 12:00 name
  // Some servers leave out the group column: then the size is the fourth field.
  std::string_view rest;
  std::size_t size_at = 4;
  auto f = Fields(line, 8, rest);
  // The size must be a number with a month right after it. In a line without a group column the
  // month stands where the size is expected, so this test fails and the seven-field form is tried.
  if (!f || !AllDigits((*f)[4]) || MonthOf((*f)[5]) == 0) {
    size_at = 3;
    f = Fields(line, 7, rest);
    if (!f || !AllDigits((*f)[3]) || MonthOf((*f)[4]) == 0) return std::nullopt;
  }
  const auto& parts = *f;
  FtpItem item;
  // Fields never returns an empty field, so the first character exists. Devices, pipes and sockets
  // end up as files through the default.
  switch (parts[0][0]) {
    case 'd': item.type = FtpItem::Type::kFolder; break;
    case 'l': item.type = FtpItem::Type::kLink; break;
    default: item.type = FtpItem::Type::kFile;
  }
  // From here on size_at makes both layouts look alike: month, day and time or year are the three
  // fields after the size.
  auto size = ParseFtpNumber(parts[size_at], 0, kMaxSize);
  const int month = MonthOf(parts[size_at + 1]);
  auto day = ParseFtpNumber(parts[size_at + 2], 1, 31);
  std::string_view when = parts[size_at + 3];
  if (!size || !day) return std::nullopt;
  item.size = *size;
  std::optional<std::int64_t> seconds;
  if (auto colon = when.find(':'); colon != std::string_view::npos) {
    // "HH:MM": within the last year; the year is the one that puts it in the past.
    auto hour = ParseFtpNumber(when.substr(0, colon), 0, 23);
    auto minute = ParseFtpNumber(when.substr(colon + 1), 0, 59);
    if (!hour || !minute) return std::nullopt;
    std::time_t clock = static_cast<std::time_t>(now);
    std::tm today{};
    ::gmtime_r(&clock, &today);
    const int year = today.tm_year + 1900;
    seconds = UtcSeconds(year, month, *day, *hour, *minute, 0);
    // With now at 15 January 2024, "Dec 15 12:00" first becomes December 2024, which is ahead of
    // now, and so is moved to 2023. The day of slack keeps a file in the current year when the
    // server's clock or time zone runs somewhat ahead.
    if (seconds && *seconds > now + 24 * 3600) {
      seconds = UtcSeconds(year - 1, month, *day, *hour, *minute, 0);
    }
  } else if (auto year = ParseFtpNumber(when, kFirstYear, kLastYear)) {
    // A line that gives a year has no time of day, so midnight UTC stands in for it.
    seconds = UtcSeconds(*year, month, *day, 0, 0, 0);
  }
  if (!seconds) return std::nullopt;
  item.modified = *seconds * kSecond;
  item.name = std::string(rest);
  // A link is listed as "name -> target" and only the part before the first arrow is kept: "latest
  // -> a.mp4" becomes "latest".
  if (item.type == FtpItem::Type::kLink) {
    if (auto arrow = item.name.find(" -> "); arrow != std::string::npos) item.name.resize(arrow);
  }
  return item;
}

std::optional<FtpItem> ParseDos(std::string_view line) {
  // 12-15-23  12:00PM       <DIR>          name
  // 12-15-2023  09:05AM            1048576 name.mp4
  std::string_view rest;
  auto f = Fields(line, 3, rest);
  if (!f) return std::nullopt;
  auto date = (*f)[0], time = (*f)[1], size = (*f)[2];
  // The length test comes first because the next two read fixed positions; "12-15-23" is exactly
  // eight characters long.
  if (date.size() < 8 || date[2] != '-' || date[5] != '-') return std::nullopt;
  auto month = ParseFtpNumber(date.substr(0, 2), 1, 12);
  auto day = ParseFtpNumber(date.substr(3, 2), 1, 31);
  auto year = ParseFtpNumber(date.substr(6), 0, kLastYear);
  auto colon = time.find(':');
  if (!month || !day || !year || colon == std::string_view::npos || time.size() < colon + 3) {
    return std::nullopt;
  }
  // Two-digit years turn at 70: 69 becomes 2069 and 70 becomes 1970. A year such as 150 is left
  // alone here and refused by UtcSeconds.
  if (*year < 100) *year += *year < 70 ? 2000 : 1900;
  auto hour = ParseFtpNumber(time.substr(0, colon), 0, 23);
  auto minute = ParseFtpNumber(time.substr(colon + 1, 2), 0, 59);
  if (!hour || !minute) return std::nullopt;
  std::string suffix = strings::AsciiLower(time.substr(colon + 3));
  // On the 12-hour clock 12 comes before 1, so 12:00PM stays 12, 01:00PM becomes 13 and 12:00AM
  // becomes 0. Without a suffix the hour is taken as written on a 24-hour clock.
  if (suffix == "pm" && *hour < 12) *hour += 12;
  if (suffix == "am" && *hour == 12) *hour = 0;
  FtpItem item;
  if (size == "<DIR>") {
    item.type = FtpItem::Type::kFolder;
  } else if (auto bytes = ParseFtpNumber(size, 0, kMaxSize)) {
    item.size = *bytes;
  } else {
    return std::nullopt;
  }
  auto seconds = UtcSeconds(*year, *month, *day, *hour, *minute, 0);
  if (!seconds) return std::nullopt;
  item.modified = *seconds * kSecond;
  item.name = std::string(rest);
  return item;
}

// "YYYYMMDDHHMMSS" with an optional ".fraction" of a second, in UTC.
std::optional<std::int64_t> MlsdTime(std::string_view value) {
  if (value.size() < 14 || !AllDigits(value.substr(0, 14))) return std::nullopt;
  auto n = [&](std::size_t at, std::size_t len) {
    // The optional can be dereferenced because the first 14 characters were checked to be digits,
    // and four digits at most cannot exceed 9999.
    return *ParseFtpNumber(value.substr(at, len), 0, 9999);
  };
  auto seconds = UtcSeconds(n(0, 4), n(4, 2), n(6, 2), n(8, 2), n(10, 2), n(12, 2));
  if (!seconds) return std::nullopt;
  std::int64_t nanos = 0;
  if (value.size() > 15 && value[14] == '.') {
    // Digits after the ninth are finer than a nanosecond and are cut off.
    std::string fraction(value.substr(15, 9));
    if (AllDigits(fraction)) {
      // Padding on the right gives the digits their place value: ".25" becomes 250000000
      // nanoseconds, not 25.
      fraction.resize(9, '0');
      nanos = *ParseFtpNumber(fraction, 0, kSecond - 1);
    }
  }
  return *seconds * kSecond + nanos;
}

}  // namespace

std::optional<std::int64_t> ParseFtpNumber(std::string_view text, std::int64_t low,
                                             std::int64_t high) {
  auto value = strings::ParseDigits(text);
  // The comparison is done on unsigned values before the cast back, so a number above the signed
  // maximum is refused instead of turning negative. Both bounds must not be negative.
  if (!value || *value < static_cast<std::uint64_t>(std::max<std::int64_t>(low, 0)) ||
      *value > static_cast<std::uint64_t>(high)) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(*value);
}

bool UsableFtpName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length is given because a plain literal would end at its NUL byte, and NUL would then be
  // missing from the set.
  return name.find_first_of(std::string_view("/\r\n\0", 4)) == std::string_view::npos;
}

std::optional<FtpItem> ParseMlsdLine(std::string_view line) {
  // The first blank ends the facts, so the name may itself hold blanks and semicolons. The caller
  // has to remove the line end first, since a trailing "\r" would stay in the name.
  auto space = line.find(' ');
  if (space == std::string_view::npos || space + 1 >= line.size()) return std::nullopt;
  FtpItem item;
  item.name = std::string(line.substr(space + 1));
  std::string_view facts = line.substr(0, space);
  bool typed = false;
  while (!facts.empty()) {
    auto semicolon = facts.find(';');
    std::string_view fact = facts.substr(0, semicolon);
    // The last fact may lack its semicolon; the rest then becomes empty and the loop ends.
    facts = semicolon == std::string_view::npos ? std::string_view() : facts.substr(semicolon + 1);
    auto equals = fact.find('=');
    if (equals == std::string_view::npos) continue;
    // Keys and values are compared in lower case, so "Type=DIR" works like "type=dir". A fact with
    // an unknown key is skipped.
    std::string key = strings::AsciiLower(fact.substr(0, equals));
    std::string value = strings::AsciiLower(fact.substr(equals + 1));
    if (key == "type") {
      typed = true;
      if (value == "dir" || value == "cdir" || value == "pdir") {
        item.type = FtpItem::Type::kFolder;
      } else if (value == "file") {
        item.type = FtpItem::Type::kFile;
      } else {
        // "OS.unix=symlink" and other special kinds are neither files nor folders.
        item.type = FtpItem::Type::kLink;
      }
    } else if (key == "size") {
      auto size = ParseFtpNumber(value, 0, kMaxSize);
      // A size that is present but unreadable drops the whole item, whereas a missing size leaves
      // it at 0. The same holds for the time below.
      if (!size) return std::nullopt;
      item.size = *size;
    } else if (key == "modify") {
      auto modified = MlsdTime(value);
      if (!modified) return std::nullopt;
      item.modified = *modified;
    }
  }
  // Without a type the item would pass as a file by default, so such a line is dropped.
  if (!typed) return std::nullopt;
  return item;
}

std::optional<FtpItem> ParseListLine(std::string_view line, std::int64_t now) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  // "ls -l" begins with a line such as "total 12", which describes the folder and is no item.
  if (line.empty() || line.starts_with("total ")) return std::nullopt;
  // The first character is the file type of a ten-character mode such as "drwxr-xr-x", so a usable
  // line is longer than that. A DOS line begins with the month's digit, so the two forms cannot be
  // confused.
  if (std::string_view("-dlcbps").find(line[0]) != std::string_view::npos && line.size() > 10) {
    return ParseUnix(line, now);
  }
  if (std::isdigit(static_cast<unsigned char>(line[0]))) return ParseDos(line);
  return std::nullopt;
}

}  // namespace tovali::remote
