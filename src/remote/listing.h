// The bound on one listing, the listing as the program receives it, and the
// text form its entries take in events and the listing cache.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "remote/entry.h"
#include "remote/fs.h"

namespace tovali::remote {

// The most entries one listing holds. The sources stop reading a folder once
// they hold one more than this, which tells ListFolder that it was cut.
inline constexpr std::size_t kMaxListEntries = 100'000;

struct Listing {
  std::vector<Entry> entries;
  bool truncated = false;  // the folder has more items than kMaxListEntries
};

// What the user is told of a listing that was cut.
std::string TruncatedText();

// One folder through `source`, at most kMaxListEntries of its entries.
[[nodiscard]] Result<Listing> ListFolder(Fs& source, const ContextPtr& ctx, const std::string& path);

// The entries as a JSON list of objects (keys in alphabetical order, as
// ToJson's objects are written), null when there are none.
std::string EncodeEntries(const std::vector<Entry>& entries);
// The same appended to `out`, which grows once to hold it.
void AppendEntries(std::string& out, const std::vector<Entry>& entries);
// EncodeEntries' form read back without building its tree; more than
// kMaxListEntries entries, or an entry of the wrong shape, refuses it.
[[nodiscard]] Result<std::vector<Entry>> DecodeEntries(std::string_view text);

}  // namespace tovali::remote
