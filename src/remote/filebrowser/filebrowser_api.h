// Inside of the File Browser source: the server's URL forms, the session
// token's claims, the listing document and the mapping of answer statuses.
// Only the source's own files and its tests include this.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "remote/entry.h"

namespace tovali::remote::filebrowser {

// What a session token says about its account.
struct Claims {
  std::int64_t expires = 0;  // Unix seconds
  std::uint64_t user_id = 0;
  bool download = false;
  bool rename = false;
};

// What the resources API says of one path: whether it is a folder, and the
// folder's items as entries of the source.
struct Folder {
  bool is_dir = false;
  std::int64_t modified = 0;  // Unix nanoseconds, 0 when absent
  // Items whose name could not stand for one in the folder are left out; at
  // most kMaxListEntries + 1 are kept, the one more telling that there are more.
  std::vector<Entry> entries;
};

// Every sentence the source reports is a source error, so that it passes the
// HTTP client unchanged and reaches the user as written.
Error Failure(std::string message, ErrorKind kind = ErrorKind::kOther);

// "%xx" for everything but unreserved characters and "/".
std::string EscapePath(std::string_view path);
// A query value as forms write it: unreserved kept, blank as "+", rest "%xx".
std::string QueryEscape(std::string_view value);
// "key=value&..." in key order, both parts escaped.
std::string EncodeQuery(const std::map<std::string, std::string>& query);

// The server URL `base` (ending in "/") followed by "api/", the kind and
// the cleaned path, with the query.
std::string Endpoint(std::string_view base, std::string_view kind, std::string_view path,
                     const std::map<std::string, std::string>& query = {});
// True when `url` goes to the same origin as `base`, carries no user
// information and stays below the API folder of `base`.
bool Accepts(std::string_view base, std::string_view url);

// A token's claims; the two login-session messages when it is none.
[[nodiscard]] Result<Claims> ParseToken(std::string_view token, std::int64_t now_unix);

// The resources document of `folder`, read as it streams in; nesting deeper
// than JsonPicker::kMaxDepth refuses it. A stream that ends early or fails
// is refused like a document that is no listing.
[[nodiscard]] Result<Folder> ParseFolder(std::istream& input, const std::string& folder);
[[nodiscard]] Result<Folder> ParseFolder(std::string_view text, const std::string& folder);
// RFC 3339 date-time in Unix nanoseconds; 0 for the zero time.
std::optional<std::int64_t> ParseTime(std::string_view text);

// Success for 200, 201 and 204; otherwise the sentence for the status.
[[nodiscard]] Status CheckStatus(int status);

// base64url without padding, as tokens carry their parts.
std::optional<std::string> DecodeBase64Url(std::string_view text);

}  // namespace tovali::remote::filebrowser
