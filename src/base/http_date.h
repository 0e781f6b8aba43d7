// HTTP dates (RFC 9110 section 5.6.7): written as IMF-fixdate, read in all three forms.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace tovali::http {

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string HttpDate(std::time_t time);
// IMF-fixdate, RFC 850 or asctime; none when the text is none of them.
std::optional<std::time_t> ParseHttpDate(std::string_view text);

}  // namespace tovali::http
