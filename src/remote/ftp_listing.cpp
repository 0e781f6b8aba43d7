#include "remote/ftp_listing.h"

#include <cctype>
#include <ctime>
#include <vector>

namespace tovali::remote {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::int64_t utc_seconds(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return static_cast<std::int64_t>(::timegm(&t));
}

constexpr std::int64_t kSecond = 1'000'000'000;

// Splits off `count` blank-separated fields; the rest of the line (with its
// inner blanks kept) is the name.
std::optional<std::vector<std::string_view>> fields(std::string_view line, int count,
                                                    std::string_view& rest) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  for (int i = 0; i < count; ++i) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    std::size_t end = line.find(' ', pos);
    if (end == std::string_view::npos || pos == end) return std::nullopt;
    out.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  while (pos < line.size() && line[pos] == ' ') ++pos;
  rest = line.substr(pos);
  if (rest.empty()) return std::nullopt;
  return out;
}

int month_of(std::string_view name) {
  static constexpr std::string_view months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                "jul", "aug", "sep", "oct", "nov", "dec"};
  std::string key = lower(name.substr(0, 3));
  for (int i = 0; i < 12; ++i) {
    if (key == months[i]) return i + 1;
  }
  return 0;
}

std::optional<FtpItem> parse_unix(std::string_view line, std::int64_t now) {
  // drwxr-xr-x  2 owner group  4096 Dec 15 12:00 name
  // Some servers leave out the group column: then the size is the fourth field.
  std::string_view rest;
  std::size_t size_at = 4;
  auto f = fields(line, 8, rest);
  if (!f || !all_digits((*f)[4]) || month_of((*f)[5]) == 0) {
    size_at = 3;
    f = fields(line, 7, rest);
    if (!f || !all_digits((*f)[3]) || month_of((*f)[4]) == 0) return std::nullopt;
  }
  const auto& parts = *f;
  FtpItem item;
  switch (parts[0][0]) {
    case 'd': item.type = FtpItem::Type::folder; break;
    case 'l': item.type = FtpItem::Type::link; break;
    default: item.type = FtpItem::Type::file;
  }
  if (!all_digits(parts[size_at])) return std::nullopt;
  item.size = std::stoll(std::string(parts[size_at]));
  int month = month_of(parts[size_at + 1]);
  std::string_view day = parts[size_at + 2], when = parts[size_at + 3];
  if (month == 0 || !all_digits(day)) return std::nullopt;
  if (auto colon = when.find(':'); colon != std::string_view::npos) {
    // "HH:MM": within the last year; the year is the one that puts it in the past.
    std::time_t seconds = static_cast<std::time_t>(now);
    std::tm today{};
    ::gmtime_r(&seconds, &today);
    int year = today.tm_year + 1900;
    int hour = std::stoi(std::string(when.substr(0, colon)));
    int minute = std::stoi(std::string(when.substr(colon + 1)));
    std::int64_t t = utc_seconds(year, month, std::stoi(std::string(day)), hour, minute, 0);
    if (t > now + 24 * 3600) t = utc_seconds(year - 1, month, std::stoi(std::string(day)), hour, minute, 0);
    item.modified = t * kSecond;
  } else if (all_digits(when)) {
    item.modified = utc_seconds(std::stoi(std::string(when)), month, std::stoi(std::string(day)), 0, 0, 0) * kSecond;
  } else {
    return std::nullopt;
  }
  item.name = std::string(rest);
  if (item.type == FtpItem::Type::link) {
    if (auto arrow = item.name.find(" -> "); arrow != std::string::npos) item.name.resize(arrow);
  }
  return item;
}

std::optional<FtpItem> parse_dos(std::string_view line) {
  // 12-15-23  12:00PM       <DIR>          name
  // 12-15-2023  09:05AM            1048576 name.mp4
  std::string_view rest;
  auto f = fields(line, 3, rest);
  if (!f) return std::nullopt;
  auto date = (*f)[0], time = (*f)[1], size = (*f)[2];
  if (date.size() < 8 || date[2] != '-' || date[5] != '-') return std::nullopt;
  int month = std::stoi(std::string(date.substr(0, 2)));
  int day = std::stoi(std::string(date.substr(3, 2)));
  int year = std::stoi(std::string(date.substr(6)));
  if (year < 100) year += year < 70 ? 2000 : 1900;
  auto colon = time.find(':');
  if (colon == std::string_view::npos || time.size() < colon + 3) return std::nullopt;
  int hour = std::stoi(std::string(time.substr(0, colon)));
  int minute = std::stoi(std::string(time.substr(colon + 1, 2)));
  std::string suffix = lower(time.substr(colon + 3));
  if (suffix == "pm" && hour < 12) hour += 12;
  if (suffix == "am" && hour == 12) hour = 0;
  FtpItem item;
  if (size == "<DIR>") {
    item.type = FtpItem::Type::folder;
  } else if (all_digits(size)) {
    item.size = std::stoll(std::string(size));
  } else {
    return std::nullopt;
  }
  item.modified = utc_seconds(year, month, day, hour, minute, 0) * kSecond;
  item.name = std::string(rest);
  return item;
}

}  // namespace

std::optional<FtpItem> parse_mlsd_line(std::string_view line) {
  auto space = line.find(' ');
  if (space == std::string_view::npos || space + 1 >= line.size()) return std::nullopt;
  FtpItem item;
  item.name = std::string(line.substr(space + 1));
  std::string_view facts = line.substr(0, space);
  bool typed = false;
  while (!facts.empty()) {
    auto semicolon = facts.find(';');
    std::string_view fact = facts.substr(0, semicolon);
    facts = semicolon == std::string_view::npos ? std::string_view() : facts.substr(semicolon + 1);
    auto equals = fact.find('=');
    if (equals == std::string_view::npos) continue;
    std::string key = lower(fact.substr(0, equals));
    std::string value = lower(fact.substr(equals + 1));
    if (key == "type") {
      typed = true;
      if (value == "dir" || value == "cdir" || value == "pdir") {
        item.type = FtpItem::Type::folder;
      } else if (value == "file") {
        item.type = FtpItem::Type::file;
      } else {
        // "OS.unix=symlink" and other special kinds are neither files nor folders.
        item.type = FtpItem::Type::link;
      }
    } else if (key == "size" && all_digits(value)) {
      item.size = std::stoll(value);
    } else if (key == "modify" && value.size() >= 14 && all_digits(value.substr(0, 14))) {
      auto n = [&](std::size_t at, std::size_t len) { return std::stoi(value.substr(at, len)); };
      std::int64_t nanos = 0;
      if (value.size() > 15 && value[14] == '.') {
        std::string fraction = value.substr(15, 9);
        if (all_digits(fraction)) {
          fraction.resize(9, '0');
          nanos = std::stoll(fraction);
        }
      }
      item.modified = utc_seconds(n(0, 4), n(4, 2), n(6, 2), n(8, 2), n(10, 2), n(12, 2)) * kSecond + nanos;
    }
  }
  if (!typed) return std::nullopt;
  return item;
}

std::optional<FtpItem> parse_list_line(std::string_view line, std::int64_t now) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.empty() || line.starts_with("total ")) return std::nullopt;
  try {
    if (std::string_view("-dlcbps").find(line[0]) != std::string_view::npos && line.size() > 10) {
      return parse_unix(line, now);
    }
    if (std::isdigit(static_cast<unsigned char>(line[0]))) return parse_dos(line);
  } catch (const std::exception&) {
    // A number too large or malformed: not a line we understand.
  }
  return std::nullopt;
}

}  // namespace tovali::remote
