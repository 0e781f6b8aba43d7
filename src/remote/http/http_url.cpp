#include "remote/http/http_url.h"
#include "base/text.h"
#include "remote/http/curl_url.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <string>

namespace tovali::remote {
namespace {

constexpr const char* kIncompleteUrl = "Enter a complete http:// or https:// video URL";

// The host between "//" and the path, without user information and port;
// checked here because the URL parser would take "http:///x" for host "x".
std::string AuthorityHost(std::string_view text) {
  auto colon = text.find(':');
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return "";
  rest.remove_prefix(2);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with('[')) return std::string(rest.substr(0, rest.find(']') + 1));
  return std::string(rest.substr(0, rest.find(':')));
}

// Parses an absolute http(s) URL; none for anything else.
CurlUrl Parse(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return nullptr;
  const std::string scheme = strings::AsciiLower(std::string(text.substr(0, colon)));
  if (scheme != "http" && scheme != "https") return nullptr;
  // Opaque URLs ("http:host") and URLs without a host are not video URLs.
  if (!text.substr(colon + 1).starts_with('/') || AuthorityHost(text).empty()) return nullptr;
  CurlUrl url(curl_url());
  if (!url) return nullptr;
  const std::string whole(text);
  if (curl_url_set(url.get(), CURLUPART_URL, whole.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) {
    return nullptr;
  }
  return url;
}

}  // namespace

bool IsHttp(std::string_view text) {
  text = strings::TrimSpace(text);
  return strings::StartsWithIgnoreCase(text, "http://") || strings::StartsWithIgnoreCase(text, "https://");
}

Result<Config> NormalizeHttpConfig(Config config) {
  CurlUrl url = Parse(strings::TrimSpace(config.source));
  if (!url) return Fail(kIncompleteUrl);
  auto host = CurlUrlPart(url.get(), CURLUPART_HOST);
  if (!host || host->empty()) return Fail(kIncompleteUrl);

  auto user = CurlUrlPart(url.get(), CURLUPART_USER, CURLU_URLDECODE);
  if (user) {
    if (config.user.empty()) {
      config.user = *user;
      config.password = CurlUrlPart(url.get(), CURLUPART_PASSWORD, CURLU_URLDECODE).value_or("");
    }
  }
  curl_url_set(url.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(url.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(url.get(), CURLUPART_OPTIONS, nullptr, 0);
  if (config.user.find(':') != std::string::npos) {
    return Fail("An HTTP Basic username cannot contain a colon");
  }

  const std::string scheme = strings::AsciiLower(CurlUrlPart(url.get(), CURLUPART_SCHEME).value_or(""));
  std::string host_port = strings::AsciiLower(*host);
  curl_url_set(url.get(), CURLUPART_HOST, host_port.c_str(), 0);
  curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
  if (auto port = CurlUrlPart(url.get(), CURLUPART_PORT, 0)) host_port += ":" + *port;
  auto text = CurlUrlPart(url.get(), CURLUPART_URL);
  if (!text) return Fail(kIncompleteUrl);

  Config result;
  result.source = *text;
  result.label = config.label;
  result.protocol = scheme;
  result.host = host_port;
  result.port = 0;
  result.user = config.user;
  result.password = config.password;
  result.path = "/";
  result.remember = config.remember;
  return result;
}

std::optional<UrlParts> ParseUrl(std::string_view text) {
  CurlUrl url = Parse(text);
  if (!url) return std::nullopt;
  UrlParts parts;
  parts.scheme = strings::AsciiLower(CurlUrlPart(url.get(), CURLUPART_SCHEME).value_or(""));
  parts.host = CurlUrlPart(url.get(), CURLUPART_HOST).value_or("");
  parts.port = CurlUrlPart(url.get(), CURLUPART_PORT).value_or("");
  parts.path = CurlUrlPart(url.get(), CURLUPART_PATH, CURLU_URLDECODE).value_or("");
  parts.has_user_info = CurlUrlPart(url.get(), CURLUPART_USER).has_value() ||
                        CurlUrlPart(url.get(), CURLUPART_PASSWORD).has_value();
  if (parts.host.empty()) return std::nullopt;
  return parts;
}

CurlUrl ParseHttpUrl(std::string_view url) { return Parse(url); }

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string HttpOrigin(std::string_view url) {
  auto parts = ParseUrl(url);
  if (!parts) return "";
  std::string host = strings::AsciiLower(parts->host);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  std::string port = parts->port;
  if (port.empty()) port = parts->scheme == "https" ? "443" : "80";
  return parts->scheme + std::string(1, '\0') + host + std::string(1, '\0') + port;
}

}  // namespace tovali::remote
