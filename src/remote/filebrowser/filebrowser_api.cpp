#include "remote/filebrowser/filebrowser_api.h"

#include <cstdio>
#include <ctime>
#include <limits>

#include "base/json.h"
#include "base/rfc3339.h"
#include "base/paths.h"
#include "base/text.h"
#include "remote/errors.h"
#include "remote/http/http_url.h"

namespace tovali::remote::filebrowser {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void AppendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

Status ReadResource(const json::Json& object, Resource& out, int depth) {
  if (!object.is_object()) return Fail("not an object");
  for (auto read : {json::Read(object, "path", out.path), json::Read(object, "name", out.name),
                    json::Read(object, "size", out.size), json::Read(object, "isDir", out.is_dir),
                    json::Read(object, "type", out.type)}) {
    if (!read) return read;
  }
  std::string modified;
  if (auto read = json::Read(object, "modified", modified); !read) return read;
  if (!modified.empty()) {
    auto time = ParseTime(modified);
    if (!time) return Fail("bad modified time");
    out.modified = *time;
  }
  auto items = object.find("items");
  if (items == object.end() || items->is_null()) return {};
  // Items of items are never looked at; a listing is one level deep.
  if (!items->is_array() || depth > 0) return items->is_array() ? Status{} : Fail("items is no list");
  out.items.reserve(items->size());
  for (const auto& item : *items) {
    Resource child;
    if (auto read = ReadResource(item, child, depth + 1); !read) return read;
    out.items.push_back(std::move(child));
  }
  return {};
}

}  // namespace

Error Failure(std::string message, ErrorKind kind) {
  return Error::WithPayload(std::move(message), SourceError{}, kind);
}

std::string EscapePath(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    if (Unreserved(c) || c == '/') {
      out += static_cast<char>(c);
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view value) {
  std::string out;
  for (unsigned char c : value) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string EncodeQuery(const std::map<std::string, std::string>& query) {
  std::string out;
  for (const auto& [key, value] : query) {
    if (!out.empty()) out += '&';
    out += QueryEscape(key) + "=" + QueryEscape(value);
  }
  return out;
}

std::string Endpoint(std::string_view base, std::string_view kind, std::string_view path,
                     const std::map<std::string, std::string>& query) {
  std::string url = std::string(base) + "api/" + std::string(kind);
  if (!path.empty()) url += EscapePath(paths::Clean("/" + std::string(path)));
  if (!query.empty()) url += "?" + EncodeQuery(query);
  return url;
}

bool Accepts(std::string_view base, std::string_view url) {
  auto target = ParseUrl(url);
  auto server = ParseUrl(base);
  if (!target || !server || target->has_user_info) return false;
  if (HttpOrigin(url) != HttpOrigin(base)) return false;
  return paths::Clean(target->path).starts_with(server->path + "api/");
}

std::optional<std::string> DecodeBase64Url(std::string_view text) {
  std::string out;
  unsigned bits = 0;
  int have = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '-') {
      v = 62;
    } else if (c == '_') {
      v = 63;
    } else {
      return std::nullopt;
    }
    bits = (bits << 6) | static_cast<unsigned>(v);
    have += 6;
    if (have >= 8) {
      have -= 8;
      out += static_cast<char>((bits >> have) & 0xFF);
    }
  }
  if (have >= 6) return std::nullopt;  // one lone character encodes no byte
  return out;
}

Result<Claims> ParseToken(std::string_view token, std::int64_t now_unix) {
  const auto first = token.find('.');
  const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return Fail(Failure("This URL did not return a File Browser login session; check the server URL"));
  }
  const Error invalid = Failure("File Browser returned an invalid or expired session");
  auto payload = DecodeBase64Url(token.substr(first + 1, second - first - 1));
  if (!payload) return Fail(invalid);
  auto parsed = json::Parse(*payload);
  if (!parsed || !parsed->is_object()) return Fail(invalid);
  Claims claims;
  const json::Json& root = *parsed;
  if (!json::Read(root, "exp", claims.expires)) return Fail(invalid);
  if (auto user = root.find("user"); user != root.end() && !user->is_null()) {
    if (!user->is_object() || !json::Read(*user, "id", claims.user_id)) return Fail(invalid);
    if (auto perm = user->find("perm"); perm != user->end() && !perm->is_null()) {
      if (!perm->is_object() || !json::Read(*perm, "download", claims.download) ||
          !json::Read(*perm, "rename", claims.rename)) {
        return Fail(invalid);
      }
    }
  }
  if (claims.expires <= now_unix) return Fail(invalid);
  return claims;
}

Result<Resource> ParseResource(std::string_view text) {
  const Error not_listing = Failure("The server did not return a File Browser folder listing; check its base URL");
  auto parsed = json::Parse(text);
  if (!parsed) return Fail(not_listing);
  Resource resource;
  if (!ReadResource(*parsed, resource, 0)) return Fail(not_listing);
  return resource;
}

std::optional<std::int64_t> ParseTime(std::string_view text) {
  auto parsed = ParseRfc3339(text);
  if (!parsed) return std::nullopt;
  // Year 1 at midnight UTC is how the server writes "no time".
  static const auto kNoTime = ParseRfc3339("0001-01-01T00:00:00Z");
  if (parsed == kNoTime) return 0;
  // Beyond what nanoseconds since 1970 can hold the time counts as unknown.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (parsed->seconds > kLimit || parsed->seconds < -kLimit) return 0;
  return parsed->seconds * 1'000'000'000 + parsed->nanos;
}

Status CheckStatus(int status) {
  switch (status) {
    case 200:
    case 201:
    case 204:
      return {};
    case 202:
    case 403:
      return Fail(Failure("Your File Browser account does not have permission for this action",
                          ErrorKind::kPermissionDenied));
    case 401:
      return Fail(Failure("File Browser session expired; reconnect to sign in again"));
    case 404:
      return Fail(Error("file does not exist", ErrorKind::kNotExist));
    case 409:
      return Fail(Failure("Destination already exists", ErrorKind::kExists));
    default:
      return Fail(Failure("File Browser request failed (HTTP " + std::to_string(status) + ")"));
  }
}

}  // namespace tovali::remote::filebrowser
