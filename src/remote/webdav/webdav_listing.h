// Inside of the WebDAV source: reading the multistatus answer to a folder's
// PROPFIND into entries. The answer comes from whatever server the user
// typed, so the parser takes no document type, expands no entity, fetches
// nothing and keeps only names that stand for one item of the folder asked.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "remote/entry.h"

namespace tovali::remote::webdav {

// The largest multistatus answer read; a folder of the most entries a
// listing holds fits in it with room to spare.
inline constexpr std::size_t kMaxMultistatus = 32 * 1024 * 1024;

class MultistatusParser {
 public:
  // `folder_url_path`: the percent-decoded URL path of the folder asked,
  // ending in "/"; `folder`: that folder as a path of the source ("/Films").
  MultistatusParser(std::string folder_url_path, std::string folder);
  ~MultistatusParser();
  MultistatusParser(const MultistatusParser&) = delete;
  MultistatusParser& operator=(const MultistatusParser&) = delete;

  // Parses the next piece of the document; `last` ends it.
  [[nodiscard]] Status Feed(std::string_view piece, bool last);
  // The folder's items, at most kMaxListEntries + 1 of them, unsorted.
  std::vector<Entry> TakeEntries();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A whole document at once.
[[nodiscard]] Result<std::vector<Entry>> ParseMultistatus(std::string_view document,
                                                          const std::string& folder_url_path,
                                                          const std::string& folder);

// The name an href gives an item of the folder whose decoded URL path is
// `folder_url_path`; empty for the folder itself and for anything that is
// not one item directly in it (a name with "/", "." or "..", another folder,
// an escape that does not decode).
std::string NameFromHref(std::string_view href, std::string_view folder_url_path);

}  // namespace tovali::remote::webdav
