#include "app/events.h"

#include "remote/listing.h"
#include "remote/source_kinds.h"

namespace tovali::app::events {
namespace {

json::Json ConfigJson(const remote::Config& config) {
  // The config's own key order is kept in files; in events order carries no meaning.
  return json::Json::parse(remote::ToJson(config).dump());
}

}  // namespace

Event Status(const std::string& text) { return {{"type", kStatus}, {"text", text}}; }

Event Error(const std::string& text) { return {{"type", kError}, {"text", text}}; }

Event Transfer(double rate, int active) {
  return {{"type", kTransfer}, {"rate", rate}, {"active", active}};
}

Event Stop() { return {{"type", kStop}}; }

Event Connected(const std::string& label, std::optional<bool> readonly) {
  Event event = {{"type", kConnected}, {"label", label}};
  if (readonly) event["readonly"] = *readonly;
  return event;
}

Event Hosts(const std::vector<remote::Config>& hosts, std::optional<bool> preload) {
  Event list = nullptr;
  for (const auto& host : hosts) list.push_back(ConfigJson(host));
  Event event = {{"type", kHosts}, {"hosts", list}};
  if (preload) event["preload"] = *preload;
  return event;
}

Event Thumbnail(const std::string& path, const std::string& image, std::uint64_t generation) {
  return {{"type", kThumbnail}, {"path", path}, {"image", image}, {"generation", generation}};
}

json::Json SourceKinds() {
  json::Json kinds = json::Json::array();
  for (const auto& kind : remote::SourceKinds()) {
    kinds.push_back({{"protocol", kind.protocol},
                     {"title", kind.title},
                     {"port", kind.default_port},
                     {"readonly", kind.read_only},
                     {"route", remote::RouteName(kind.route)}});
  }
  return kinds;
}

Event Profile(const remote::Config& config) {
  return {{"type", kProfile}, {"config", ConfigJson(config)}};
}

Event Trust(const std::string& host, const std::string& fingerprint, const remote::Config& config) {
  return {{"type", kTrust}, {"host", host}, {"fingerprint", fingerprint},
          {"config", ConfigJson(config)}};
}

Event HttpAuth(const remote::Config& config, const std::string& text) {
  return {{"type", kHttpAuth}, {"config", ConfigJson(config)}, {"text", text}};
}

Event Loading(const std::string& path, std::uint64_t generation) {
  return {{"type", kLoading}, {"path", path}, {"generation", generation}};
}

Event Listing(const std::string& path, const std::vector<remote::Entry>& entries,
              std::uint64_t generation, bool truncated) {
  // The keys in the order a JSON object of the other events is written in.
  std::string text = "{\"entries\":";
  remote::AppendEntries(text, entries);
  text += ",\"generation\":" + std::to_string(generation) + ",\"path\":";
  text += json::Json(path).dump(-1, ' ', false, json::Json::error_handler_t::replace);
  if (truncated) {
    text += ",\"text\":" + json::Json(remote::TruncatedText()).dump() + ",\"truncated\":true";
  }
  text += ",\"type\":\"";
  text += kListing;
  text += "\"}";
  return Event(std::move(text));
}

Event Play(const std::string& session, const std::string& url, const std::string& name,
           bool torrent, double start) {
  Event event = {{"type", kPlay}, {"session", session}, {"url", url}, {"name", name}};
  if (torrent) event["torrent"] = true;
  if (start > 0) event["start"] = start;
  return event;
}

}  // namespace tovali::app::events
