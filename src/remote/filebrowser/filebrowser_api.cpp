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
#include "remote/json_picker.h"
#include "remote/listing.h"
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

bool KnownScalar(const std::string& key) {
  return key == "path" || key == "name" || key == "size" || key == "modified" || key == "isDir" ||
         key == "type";
}

// The resources document: its own isDir and modified, and its items, each
// kept only as the entry it becomes. Depths: the document 0, its members 1,
// the items 2, their members 3.
class FolderPicker final : public JsonPicker {
 public:
  explicit FolderPicker(const std::string& folder) : folder_(folder) {}
  Folder result;

 private:
  bool Open(int depth, bool object) override {
    if (depth == 0) return object;
    if (depth == 1) {
      if (root_key_ == "items") {
        in_items_ = !object;
        return in_items_;
      }
      return !KnownScalar(root_key_);
    }
    if (!in_items_) return true;
    if (depth == 2) {
      if (!object) return false;
      item_ = Item{};
      return true;
    }
    // Items of items are never looked into; a listing is one level deep.
    if (depth == 3) return item_key_ == "items" ? !object : !KnownScalar(item_key_);
    return true;
  }

  bool Close(int depth, bool object) override {
    if (depth == 1 && !object) in_items_ = false;
    if (depth == 2 && in_items_) Keep();
    return true;
  }

  bool Key(int depth, std::string& key) override {
    if (depth == 1) root_key_ = std::move(key);
    if (depth == 3 && in_items_) item_key_ = std::move(key);
    return true;
  }

  bool Value(int depth, const JsonScalar& value) override {
    if (depth == 1) return Field(root_key_, value, root_);
    if (!in_items_) return depth > 1;
    if (depth == 2) return false;  // an item that is no object
    if (depth == 3) return Field(item_key_, value, item_);
    return true;
  }

  struct Item {
    std::string name;
    std::int64_t size = 0;
    std::int64_t modified = 0;
    bool is_dir = false;
    bool video_type = false;
  };

  bool Field(const std::string& key, const JsonScalar& value, Item& out) {
    if (key == "name") return value.Read(out.name);
    if (key == "size") return value.Read(out.size);
    if (key == "isDir") return value.Read(out.is_dir);
    if (key == "items") return value.kind == JsonScalar::Kind::kNull;
    if (key == "path" || key == "type" || key == "modified") {
      std::string text;
      if (!value.Read(text)) return false;
      if (key == "type") out.video_type = text == "video";
      if (key == "modified" && !text.empty()) {
        auto time = ParseTime(text);
        if (!time) return false;
        out.modified = *time;
      }
    }
    return true;
  }

  void Keep() {
    const std::string& name = item_.name;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos || item_.size < 0) {
      return;
    }
    if (result.entries.size() > kMaxListEntries) return;
    Entry entry;
    entry.name = std::move(item_.name);
    entry.path = paths::Join({folder_, entry.name});
    entry.size = item_.size;
    entry.modified = item_.modified;
    entry.dir = item_.is_dir;
    entry.video = !item_.is_dir && (item_.video_type || IsVideo(entry.name));
    result.entries.push_back(std::move(entry));
  }

  const std::string& folder_;
  std::string root_key_;
  std::string item_key_;
  bool in_items_ = false;
  Item root_;
  Item item_;

 public:
  Folder Finish() {
    result.is_dir = root_.is_dir;
    result.modified = root_.modified;
    return std::move(result);
  }
};

// A session token's payload. Depths: the payload 0, its members 1, the
// user's 2, the permissions' 3.
class ClaimsPicker final : public JsonPicker {
 public:
  Claims claims;

 private:
  bool Open(int depth, bool object) override {
    if (depth == 0) return object;
    if (depth == 1 && key_[1] == "user") return object && (in_user_ = true);
    if (depth == 2 && in_user_ && key_[2] == "perm") return object && (in_perm_ = true);
    if (depth == 1 && key_[1] == "exp") return false;
    if (depth == 2 && in_user_ && key_[2] == "id") return false;
    if (depth == 3 && in_perm_ && (key_[3] == "download" || key_[3] == "rename")) return false;
    return true;
  }
  bool Close(int depth, bool) override {
    if (depth == 1) in_user_ = false;
    if (depth == 2) in_perm_ = false;
    return true;
  }
  bool Key(int depth, std::string& key) override {
    if (depth <= 3) key_[depth] = std::move(key);
    return true;
  }
  bool Value(int depth, const JsonScalar& value) override {
    if (depth == 0) return false;
    const bool null = value.kind == JsonScalar::Kind::kNull;
    if (depth == 1 && key_[1] == "exp") return value.Read(claims.expires);
    if (depth == 1 && key_[1] == "user") return null;
    if (depth == 2 && in_user_ && key_[2] == "id") return value.Read(claims.user_id);
    if (depth == 2 && in_user_ && key_[2] == "perm") return null;
    if (depth == 3 && in_perm_ && key_[3] == "download") return value.Read(claims.download);
    if (depth == 3 && in_perm_ && key_[3] == "rename") return value.Read(claims.rename);
    return true;
  }

  std::string key_[4];
  bool in_user_ = false;
  bool in_perm_ = false;
};

template <typename Input>
Result<Folder> ParseFolderFrom(Input& input, const std::string& folder) {
  FolderPicker picker(folder);
  if (!picker.Parse(input)) {
    return Fail(Failure("The server did not return a File Browser folder listing; check its base URL"));
  }
  return picker.Finish();
}

}  // namespace

Error Failure(std::string message, ErrorKind kind) {
  return Error::WithPayload(std::move(message), SourceError{}, kind);
}

std::string EscapePath(std::string_view path) { return remote::EscapePath(path); }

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
  ClaimsPicker picker;
  if (!picker.Parse(*payload)) return Fail(invalid);
  const Claims& claims = picker.claims;
  if (claims.expires <= now_unix) return Fail(invalid);
  return claims;
}

Result<Folder> ParseFolder(std::istream& input, const std::string& folder) {
  return ParseFolderFrom(input, folder);
}

Result<Folder> ParseFolder(std::string_view text, const std::string& folder) {
  return ParseFolderFrom(text, folder);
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
