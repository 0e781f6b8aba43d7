#include "remote/listing.h"

#include <algorithm>

#include "remote/json_picker.h"

namespace tovali::remote {
namespace {

void AppendString(std::string& out, const std::string& text) {
  // Bytes that are not UTF-8 are replaced, as every event and file is written.
  out += json::Json(text).dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

// Reads the list of entry objects; every key of an entry is optional, as in
// EntryFromJson, and must have its own type.
class EntriesPicker final : public JsonPicker {
 public:
  std::vector<Entry> entries;

 private:
  bool Open(int depth, bool object) override {
    if (depth == 0) return !object;
    if (depth == 1 && object && entries.size() < kMaxListEntries) {
      entries.emplace_back();
      return true;
    }
    return false;  // a list of something else, an object inside an entry, or too many
  }
  bool Close(int, bool) override { return true; }
  bool Key(int, std::string& key) override {
    key_ = std::move(key);
    return true;
  }
  bool Value(int depth, const JsonScalar& value) override {
    if (depth == 0) return value.kind == JsonScalar::Kind::kNull;
    if (depth != 2) return false;
    Entry& entry = entries.back();
    if (key_ == "name") return value.Read(entry.name);
    if (key_ == "path") return value.Read(entry.path);
    if (key_ == "size") return value.Read(entry.size);
    if (key_ == "modified") return value.Read(entry.modified);
    if (key_ == "dir") return value.Read(entry.dir);
    if (key_ == "video") return value.Read(entry.video);
    return true;
  }

  std::string key_;
};

}  // namespace

std::string TruncatedText() {
  return "This folder has more than 100,000 items; only the first 100,000 are shown.";
}

Result<Listing> ListFolder(Fs& source, const ContextPtr& ctx, const std::string& path) {
  auto listed = source.List(ctx, path);
  if (!listed) return Fail(listed.error());
  Listing listing;
  listing.entries = std::move(*listed);
  if (listing.entries.size() > kMaxListEntries) {
    listing.entries.resize(kMaxListEntries);
    listing.entries.shrink_to_fit();
    listing.truncated = true;
  }
  return listing;
}

std::string EncodeEntries(const std::vector<Entry>& entries) {
  std::string out;
  AppendEntries(out, entries);
  return out;
}

void AppendEntries(std::string& out, const std::vector<Entry>& entries) {
  if (entries.empty()) {
    out += "null";
    return;
  }
  // Room for the keys, numbers and names of plain entries; escapes may add a little.
  std::size_t room = out.size() + 2;
  for (const auto& entry : entries) room += entry.name.size() + entry.path.size() + 120;
  out.reserve(room);
  out += '[';
  bool first = true;
  for (const auto& entry : entries) {
    if (!first) out += ',';
    first = false;
    out += "{\"dir\":";
    out += entry.dir ? "true" : "false";
    out += ",\"modified\":";
    out += std::to_string(entry.modified);
    out += ",\"name\":";
    AppendString(out, entry.name);
    out += ",\"path\":";
    AppendString(out, entry.path);
    out += ",\"size\":";
    out += std::to_string(entry.size);
    out += ",\"video\":";
    out += entry.video ? "true" : "false";
    out += '}';
  }
  out += ']';
}

Result<std::vector<Entry>> DecodeEntries(std::string_view text) {
  EntriesPicker picker;
  // Each entry opens with a brace: room made once, not grown by doubling.
  const auto braces = static_cast<std::size_t>(std::count(text.begin(), text.end(), '{'));
  picker.entries.reserve(std::min(braces, kMaxListEntries));
  if (!picker.Parse(text)) return Fail("json: not a list of entries");
  return std::move(picker.entries);
}

}  // namespace tovali::remote
