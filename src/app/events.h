// Builders for the events the core sends to the shell. An event is a JSON
// object whose "type" names it; lists that are empty are written as null.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "remote/entry.h"

namespace tovali::app {

using Event = json::Json;
using EventSink = std::function<void(const Event&)>;

namespace events {

Event status(const std::string& text);
Event error(const std::string& text);
Event transfer(double rate, int active);
Event stop();
Event connected(const std::string& label, std::optional<bool> readonly);
Event hosts(const std::vector<remote::Config>& hosts, std::optional<bool> preload);
Event profile(const remote::Config& config);
Event trust(const std::string& host, const std::string& fingerprint, const remote::Config& config);
Event http_auth(const remote::Config& config, const std::string& text);
Event loading(const std::string& path, std::uint64_t generation);
Event listing(const std::string& path, const std::vector<remote::Entry>& entries,
              std::uint64_t generation);
Event play(const std::string& session, const std::string& url, const std::string& name,
           bool torrent);

}  // namespace events
}  // namespace tovali::app
