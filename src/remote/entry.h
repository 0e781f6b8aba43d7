// The records that cross the source interface: one listing item (Entry) and
// the connection settings of one source (Config), with their JSON forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"

namespace tovali::remote {

struct Entry {
  std::string name;
  std::string path;  // "/"-separated, handed back to List, ReadAt, OpenRange, Rename
  std::int64_t size = 0;
  std::int64_t modified = 0;  // Unix nanoseconds, 0 when unknown
  bool dir = false;
  bool video = false;

  bool operator==(const Entry&) const = default;
};

struct Config {
  std::string source;
  std::string label;
  std::string protocol;
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string path;
  bool remember = false;
  std::string trust;

  bool operator==(const Config&) const = default;
};

json::Json ToJson(const Entry& entry);
// Keys in the fixed order; "source", "label", "password" and "trust" are
// left out when empty.
json::OrderedJson ToJson(const Config& config);
// Strict: a key of the wrong JSON type fails; unknown keys are ignored.
[[nodiscard]] Result<Config> ConfigFromJson(const json::Json& object);
[[nodiscard]] Result<Entry> EntryFromJson(const json::Json& object);

// One of the ten video extensions, decided from the name alone.
bool IsVideo(std::string_view name);

// What a file system reports of one item.
struct ItemInfo {
  std::string name;
  std::int64_t size = 0;
  std::int64_t modified = 0;  // Unix nanoseconds
  bool dir = false;
};
Entry FromInfo(std::string_view folder, const ItemInfo& info);

// Folders first, then by lower-cased name byte by byte; stable.
void SortEntries(std::vector<Entry>& entries);

// The SHA-256 of "protocol:host:port:user", as 64 hexadecimal digits.
std::string Identity(const Config& config);

// 20 seconds from now, or the context's own deadline when that is earlier.
Clock::time_point Deadline(const ContextPtr& ctx);

}  // namespace tovali::remote
