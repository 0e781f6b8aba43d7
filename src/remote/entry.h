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
  std::string Name;
  std::string Path;  // "/"-separated, handed back to List, ReadAt, OpenRange, Rename
  std::int64_t Size = 0;
  std::int64_t Modified = 0;  // Unix nanoseconds, 0 when unknown
  bool Dir = false;
  bool Video = false;

  bool operator==(const Entry&) const = default;
};

struct Config {
  std::string Source;
  std::string Label;
  std::string Protocol;
  std::string Host;
  int Port = 0;
  std::string User;
  std::string Password;
  std::string Path;
  bool Remember = false;
  std::string Trust;

  bool operator==(const Config&) const = default;
};

json::Json to_json(const Entry& entry);
// Keys in the fixed order; "source", "label", "password" and "trust" are
// left out when empty.
json::OrderedJson to_json(const Config& config);
// Strict: a key of the wrong JSON type fails; unknown keys are ignored.
[[nodiscard]] Result<Config> config_from_json(const json::Json& object);
[[nodiscard]] Result<Entry> entry_from_json(const json::Json& object);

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
void sort_entries(std::vector<Entry>& entries);

// The SHA-256 of "protocol:host:port:user", as 64 hexadecimal digits.
std::string identity(const Config& config);

// 20 seconds from now, or the context's own deadline when that is earlier.
Clock::time_point deadline(const ContextPtr& ctx);

}  // namespace tovali::remote
