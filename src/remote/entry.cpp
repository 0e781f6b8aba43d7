#include "remote/entry.h"

#include <algorithm>
#include <cctype>

#include "base/crypto.h"
#include "base/paths.h"
#include "base/text.h"

namespace tovali::remote {

json::Json ToJson(const Entry& entry) {
  return json::Json{{"name", entry.name}, {"path", entry.path},   {"size", entry.size},
                    {"modified", entry.modified}, {"dir", entry.dir}, {"video", entry.video}};
}

json::OrderedJson ToJson(const Config& config) {
  json::OrderedJson out = json::OrderedJson::object();
  if (!config.source.empty()) out["source"] = config.source;
  if (!config.label.empty()) out["label"] = config.label;
  out["protocol"] = config.protocol;
  out["host"] = config.host;
  out["port"] = config.port;
  out["user"] = config.user;
  if (!config.password.empty()) out["password"] = config.password;
  out["path"] = config.path;
  out["remember"] = config.remember;
  if (!config.trust.empty()) out["trust"] = config.trust;
  return out;
}

Result<Config> ConfigFromJson(const json::Json& object) {
  if (!object.is_object()) return Fail("json: cannot read a connection: expected object, got " +
                                       std::string(object.type_name()));
  Config config;
  for (auto status : {json::Read(object, "source", config.source),
                      json::Read(object, "label", config.label),
                      json::Read(object, "protocol", config.protocol),
                      json::Read(object, "host", config.host),
                      json::Read(object, "port", config.port),
                      json::Read(object, "user", config.user),
                      json::Read(object, "password", config.password),
                      json::Read(object, "path", config.path),
                      json::Read(object, "remember", config.remember),
                      json::Read(object, "trust", config.trust)}) {
    if (!status) return Fail(status.error());
  }
  return config;
}

Result<Entry> EntryFromJson(const json::Json& object) {
  if (!object.is_object()) return Fail("json: cannot read an entry: expected object");
  Entry entry;
  for (auto status : {json::Read(object, "name", entry.name), json::Read(object, "path", entry.path),
                      json::Read(object, "size", entry.size),
                      json::Read(object, "modified", entry.modified),
                      json::Read(object, "dir", entry.dir), json::Read(object, "video", entry.video)}) {
    if (!status) return Fail(status.error());
  }
  return entry;
}

bool IsVideo(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  auto slash = name.rfind('/');
  if (slash != std::string_view::npos && slash > dot) return false;
  const std::string extension = strings::AsciiLower(name.substr(dot));
  static constexpr std::string_view kVideos[] = {".mp4", ".m4v", ".mov", ".mkv",  ".avi",
                                                ".webm", ".ts", ".m2ts", ".mpg", ".mpeg"};
  return std::find(std::begin(kVideos), std::end(kVideos), extension) != std::end(kVideos);
}

Entry FromInfo(std::string_view folder, const ItemInfo& info) {
  Entry entry;
  entry.name = info.name;
  entry.path = paths::Clean(std::string(folder) + "/" + info.name);
  entry.size = info.size;
  entry.modified = info.modified;
  entry.dir = info.dir;
  entry.video = IsVideo(info.name);
  return entry;
}

void SortEntries(std::vector<Entry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.dir != b.dir) return a.dir;
    return strings::AsciiLower(a.name) < strings::AsciiLower(b.name);
  });
}

std::string Identity(const Config& config) {
  return crypto::Sha256Hex(config.protocol + ":" + config.host + ":" +
                            std::to_string(config.port) + ":" + config.user);
}

Clock::time_point Deadline(const ContextPtr& ctx) {
  auto limit = Clock::now() + std::chrono::seconds(20);
  if (auto own = ctx->Deadline(); own && *own < limit) return *own;
  return limit;
}

}  // namespace tovali::remote
