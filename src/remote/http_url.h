// Telling a pasted HTTP(S) video URL from a path or a magnet link.
#pragma once

#include <string_view>

namespace tovali::remote {

// The text, trimmed and lower-cased, begins with "http://" or "https://".
bool IsHTTP(std::string_view text);

}  // namespace tovali::remote
