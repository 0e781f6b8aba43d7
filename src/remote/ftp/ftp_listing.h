// Parsing FTP folder listings: MLSD facts and the "ls -l" style lines of LIST.
// Everything here reads what a server sent, so nothing throws: a line that
// cannot be understood is simply not an item.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovali::remote {

struct FtpItem {
  enum class Type { kFile, kFolder, kLink };
  std::string name;
  std::int64_t size = 0;
  std::int64_t modified = 0;  // Unix nanoseconds, 0 when unknown
  Type type = Type::kFile;
};

// One line of an MLSD reply ("type=file;size=3;modify=20240101120000; a.mp4").
std::optional<FtpItem> ParseMlsdLine(std::string_view line);
// One line of a LIST reply in the Unix or DOS form; `now` (Unix seconds)
// decides the year of dates written without one.
std::optional<FtpItem> ParseListLine(std::string_view line, std::int64_t now);

// Whether a listed name can stand for an item of the folder: not "." or "..",
// no "/" and no control byte that would cut or split it on the way to a
// command or the screen.
bool UsableFtpName(std::string_view name);

// The number written in `text` with decimal digits only, when it lies in
// [low, high]; 0 <= low <= high.
std::optional<std::int64_t> ParseFtpNumber(std::string_view text, std::int64_t low,
                                             std::int64_t high);

}  // namespace tovali::remote
