// Builders for the events the core sends to the shell. An event is a JSON
// object whose "type" names it; lists that are empty are written as null.
// An Event that holds a JSON string is such an object already written as
// text, passed on as it is (a listing: 100,000 entries as a tree of JSON
// objects would take about 80 MB, as text about 15 MB).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/event_types.h"
#include "base/json.h"
#include "remote/entry.h"

namespace tovali::app {

using Event = json::Json;
using EventSink = std::function<void(const Event&)>;

namespace events {

Event Status(const std::string& text);
Event Error(const std::string& text);
Event Transfer(double rate, int active);
Event Stop();
Event Connected(const std::string& label, std::optional<bool> readonly);
Event Hosts(const std::vector<remote::Config>& hosts, std::optional<bool> preload);
Event Profile(const remote::Config& config);
Event Thumbnail(const std::string& path, const std::string& image, std::uint64_t generation);
// The kinds of source this build can open, for the shell's titles and
// choices: [{"protocol","title","port","readonly","route"}, ...].
json::Json SourceKinds();
Event Trust(const std::string& host, const std::string& fingerprint, const remote::Config& config);
Event HttpAuth(const remote::Config& config, const std::string& text);
Event Loading(const std::string& path, std::uint64_t generation);
// Written as text. A cut listing also says so: "truncated" and the sentence in "text".
Event Listing(const std::string& path, const std::vector<remote::Entry>& entries,
              std::uint64_t generation, bool truncated = false);
// `start` is where the player starts, left out when it is the beginning.
Event Play(const std::string& session, const std::string& url, const std::string& name,
           bool torrent, double start = 0);

}  // namespace events
}  // namespace tovali::app
