#include "remote/entry.h"

#include <algorithm>
#include <cctype>

#include "base/crypto.h"
#include "base/paths.h"
#include "base/text.h"

namespace tovali::remote {

json::Json to_json(const Entry& entry) {
  return json::Json{{"name", entry.Name}, {"path", entry.Path},   {"size", entry.Size},
                    {"modified", entry.Modified}, {"dir", entry.Dir}, {"video", entry.Video}};
}

json::OrderedJson to_json(const Config& config) {
  json::OrderedJson out = json::OrderedJson::object();
  if (!config.Source.empty()) out["source"] = config.Source;
  if (!config.Label.empty()) out["label"] = config.Label;
  out["protocol"] = config.Protocol;
  out["host"] = config.Host;
  out["port"] = config.Port;
  out["user"] = config.User;
  if (!config.Password.empty()) out["password"] = config.Password;
  out["path"] = config.Path;
  out["remember"] = config.Remember;
  if (!config.Trust.empty()) out["trust"] = config.Trust;
  return out;
}

Result<Config> config_from_json(const json::Json& object) {
  if (!object.is_object()) return fail("json: cannot read a connection: expected object, got " +
                                       std::string(object.type_name()));
  Config config;
  for (auto status : {json::read(object, "source", config.Source),
                      json::read(object, "label", config.Label),
                      json::read(object, "protocol", config.Protocol),
                      json::read(object, "host", config.Host),
                      json::read(object, "port", config.Port),
                      json::read(object, "user", config.User),
                      json::read(object, "password", config.Password),
                      json::read(object, "path", config.Path),
                      json::read(object, "remember", config.Remember),
                      json::read(object, "trust", config.Trust)}) {
    if (!status) return fail(status.error());
  }
  return config;
}

Result<Entry> entry_from_json(const json::Json& object) {
  if (!object.is_object()) return fail("json: cannot read an entry: expected object");
  Entry entry;
  for (auto status : {json::read(object, "name", entry.Name), json::read(object, "path", entry.Path),
                      json::read(object, "size", entry.Size),
                      json::read(object, "modified", entry.Modified),
                      json::read(object, "dir", entry.Dir), json::read(object, "video", entry.Video)}) {
    if (!status) return fail(status.error());
  }
  return entry;
}

bool IsVideo(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  auto slash = name.rfind('/');
  if (slash != std::string_view::npos && slash > dot) return false;
  const std::string extension = strings::AsciiLower(name.substr(dot));
  static constexpr std::string_view videos[] = {".mp4", ".m4v", ".mov", ".mkv",  ".avi",
                                                ".webm", ".ts", ".m2ts", ".mpg", ".mpeg"};
  return std::find(std::begin(videos), std::end(videos), extension) != std::end(videos);
}

Entry FromInfo(std::string_view folder, const ItemInfo& info) {
  Entry entry;
  entry.Name = info.name;
  entry.Path = paths::clean(std::string(folder) + "/" + info.name);
  entry.Size = info.size;
  entry.Modified = info.modified;
  entry.Dir = info.dir;
  entry.Video = IsVideo(info.name);
  return entry;
}

void sort_entries(std::vector<Entry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.Dir != b.Dir) return a.Dir;
    return strings::AsciiLower(a.Name) < strings::AsciiLower(b.Name);
  });
}

std::string identity(const Config& config) {
  return crypto::sha256_hex(config.Protocol + ":" + config.Host + ":" +
                            std::to_string(config.Port) + ":" + config.User);
}

Clock::time_point deadline(const ContextPtr& ctx) {
  auto limit = Clock::now() + std::chrono::seconds(20);
  if (auto own = ctx->deadline(); own && *own < limit) return *own;
  return limit;
}

}  // namespace tovali::remote
