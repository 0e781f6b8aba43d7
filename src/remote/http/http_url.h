// HTTP(S) video URLs: telling one from a path or a magnet link, normalising
// the settings of an HTTP source, and the pieces of a URL the client needs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "remote/entry.h"
#include "remote/http/curl_url.h"

namespace tovali::remote {

// The text, trimmed and lower-cased, begins with "http://" or "https://".
bool IsHttp(std::string_view text);

// The settings of an HTTP video in the one form that is saved and compared:
// the URL without user information or fragment and with a lower-cased scheme
// and host, the login taken from the URL when none was entered.
[[nodiscard]] Result<Config> NormalizeHttpConfig(Config config);

// Scheme, NUL, host, NUL, port (explicit, else the scheme's default): two
// URLs are the same origin when these are equal. Empty for an unparsable URL.
std::string HttpOrigin(std::string_view url);

// What the client needs to know of an absolute URL.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // as written, IPv6 addresses in brackets
  std::string port;    // explicit port, or empty
  std::string path;    // percent-decoded
  bool has_user_info = false;
};
std::optional<UrlParts> ParseUrl(std::string_view url);
// The same URL in libcurl's parser, path kept as written, for sources that
// rebuild the address the user pasted; none for anything but an absolute
// http(s) URL with a host.
CurlUrl ParseHttpUrl(std::string_view url);

// "%xx" for everything but unreserved characters and "/".
std::string EscapePath(std::string_view path);

}  // namespace tovali::remote
