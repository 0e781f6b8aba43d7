// Parsing FTP folder listings: MLSD facts and the "ls -l" style lines of LIST.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovali::remote {

struct FtpItem {
  enum class Type { file, folder, link };
  std::string name;
  std::int64_t size = 0;
  std::int64_t modified = 0;  // Unix nanoseconds, 0 when unknown
  Type type = Type::file;
};

// One line of an MLSD reply ("type=file;size=3;modify=20240101120000; a.mp4").
std::optional<FtpItem> parse_mlsd_line(std::string_view line);
// One line of a LIST reply in the Unix or DOS form; `now` (Unix seconds)
// decides the year of dates written without one.
std::optional<FtpItem> parse_list_line(std::string_view line, std::int64_t now);

}  // namespace tovali::remote
