// The name an HTTP video is listed under: from the Content-Disposition header
// or else from the URL's path, made safe to show and to use as a path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovali::remote {

// The "filename" parameter of a Content-Disposition value, when the value
// parses as a media type with parameters and the parameter is not empty.
// "filename*" (RFC 2231, UTF-8 or US-ASCII) is preferred when present.
std::optional<std::string> DispositionFilename(std::string_view header);

// The last element of a "/"-separated path: trailing "/" ignored, an
// all-"/" path gives "/", an empty one ".".
std::string PathBase(std::string_view path);

// The listing name: backslashes read as separators, the last element kept,
// control characters removed; "HTTP video" when nothing usable remains.
std::string VideoName(std::string_view candidate);

}  // namespace tovali::remote
