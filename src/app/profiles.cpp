#include "app/profiles.h"

#include <algorithm>

#include "base/files.h"
#include "base/paths.h"
#include "remote/http/http_url.h"
#include "remote/source_kinds.h"
#include "base/text.h"

namespace tovali::app {
namespace {

using namespace std::chrono_literals;

// A keyring that does not answer must not hold up a connection for long.
constexpr auto kKeyringTimeout = 10s;

ContextPtr keyring_scope() { return Context::with_timeout(Context::background(), kKeyringTimeout).first; }

std::string item_label(const remote::Config& config) {
  std::string where = config.Source.empty() ? config.Host : config.Source;
  return "Tovali: " + (config.User.empty() ? where : config.User + " @ " + where);
}

}  // namespace

remote::Config normalized(remote::Config config) {
  config.Protocol = strings::AsciiLower(strings::TrimSpace(config.Protocol));
  config.Host = std::string(strings::TrimSpace(config.Host));
  config.Trust.clear();
  const auto* kind = remote::FindSourceKind(config.Protocol);
  if (kind && kind->route == remote::SourceRoute::kVideoUrl) {
    if (auto http = remote::NormalizeHTTPConfig(config)) config = *http;
  }
  if (kind && config.Port == 0) config.Port = kind->default_port;
  if (!config.Remember) config.Password.clear();
  return config;
}

std::string profileKey(const remote::Config& settings) {
  remote::Config config = normalized(settings);
  const std::string& p = config.Protocol;
  if (p == "http" || p == "https" || p == "filebrowser") {
    return p + ":" + config.Source + std::string(1, '\0') + config.User;
  }
  if (p == "torrent") return config.Host.empty() ? "torrent:" + config.Source : config.Host;
  return p + ":" + strings::AsciiLower(config.Host) + ":" + std::to_string(config.Port) + ":" + config.User;
}

ProfileStore::ProfileStore(std::string home, std::shared_ptr<CredentialStore> secrets)
    : home_(std::move(home)),
      path_(paths::join({home_, ".tovali.json"})),
      secrets_(std::move(secrets)) {}

// Passwords that an older settings file still holds move to the credential
// store at the next write, which no longer carries them.
void ProfileStore::move_to_keyring(const remote::Config& config) {
  if (config.Remember && !config.Password.empty()) {
    (void)secrets_->Save(keyring_scope(), profileKey(config), item_label(config), config.Password);
  }
}

Result<profiles> ProfileStore::readProfiles() { return read_unlocked(nullptr); }

Result<profiles> ProfileStore::read_unlocked(std::vector<bool>* password_in_file) {
  profiles settings;
  auto text = files::read_file(path_);
  if (!text) {
    if (text.error().is_not_exist()) return settings;
    return fail(text.error());
  }
  auto parsed = json::parse(*text);
  if (!parsed) return fail(parsed.error());
  const json::Json& object = *parsed;
  if (!object.is_object()) {
    return fail("json: cannot read the settings: expected object, got " +
                std::string(object.type_name()));
  }
  int version = 0;
  if (auto status = json::read(object, "version", version); !status) return fail(status.error());
  if (version < 2) {
    // The earlier format: the whole file is one source.
    auto config = remote::config_from_json(object);
    if (!config) return fail(config.error());
    if (!config->Host.empty()) settings.Hosts.push_back(*config);
  } else {
    settings.Version = version;
    if (auto it = object.find("hosts"); it != object.end() && !it->is_null()) {
      if (!it->is_array()) return fail("json: cannot read \"hosts\": expected list, got " +
                                       std::string(it->type_name()));
      for (const auto& item : *it) {
        auto config = remote::config_from_json(item);
        if (!config) return fail(config.error());
        settings.Hosts.push_back(*config);
      }
    }
    bool preload = true;
    if (auto status = json::read(object, "preload", preload); !status) return fail(status.error());
    if (object.contains("preload") && !object["preload"].is_null()) settings.Preload = preload;
  }

  for (auto& config : settings.Hosts) {
    config = normalized(config);
    if (password_in_file) password_in_file->push_back(!config.Password.empty());
    if (config.Remember && config.Password.empty()) {
      auto kept = secrets_->Lookup(keyring_scope(), profileKey(config));
      if (kept && *kept) config.Password = **kept;
    }
  }
  return settings;
}

Status ProfileStore::writeProfiles(const profiles& settings) {
  json::OrderedJson object = json::OrderedJson::object();
  object["version"] = settings.Version;
  json::OrderedJson hosts = nullptr;
  for (auto config : settings.Hosts) {
    config.Password.clear();
    hosts.push_back(remote::to_json(config));
  }
  object["hosts"] = hosts;
  if (settings.Preload) object["preload"] = *settings.Preload;
  auto text = json::encode_indented(object);
  if (!text) return fail(text.error());
  return files::write_atomic(path_, *text, 0600, ".tovali-");
}

Result<ProfileStore::Saved> ProfileStore::save(const remote::Config& settings) {
  std::lock_guard lock(profileMu);
  std::vector<bool> password_in_file;
  auto previous = read_unlocked(&password_in_file);
  if (!previous) return fail(previous.error());

  const remote::Config saved = normalized(settings);
  const std::string key = profileKey(saved);
  Saved result;
  result.hosts.push_back(saved);
  std::vector<std::string> forget;
  for (std::size_t i = 0; i < previous->Hosts.size(); ++i) {
    const auto& config = previous->Hosts[i];
    const std::string other = profileKey(config);
    if (other == key) continue;
    if (result.hosts.size() >= kMaxSavedSources) {
      forget.push_back(other);
      continue;
    }
    result.hosts.push_back(config);
    if (password_in_file[i]) move_to_keyring(config);
  }

  if (saved.Remember && !saved.Password.empty()) {
    if (auto kept = secrets_->Save(keyring_scope(), key, item_label(saved), saved.Password); !kept) {
      result.notice = "Saved without the password: the system keyring is not available";
      // Nothing remembers it, so the list must not show it as remembered.
      result.hosts.front().Password.clear();
    }
  } else {
    forget.push_back(key);
  }
  for (const auto& gone : forget) (void)secrets_->Remove(keyring_scope(), gone);

  profiles next{previous->Version, result.hosts, previous->Preload};
  if (auto written = writeProfiles(next); !written) return fail(written.error());
  return result;
}

Status ProfileStore::savePreload(bool preload) {
  std::lock_guard lock(profileMu);
  std::vector<bool> password_in_file;
  auto settings = read_unlocked(&password_in_file);
  if (!settings) return fail(settings.error());
  for (std::size_t i = 0; i < settings->Hosts.size(); ++i) {
    if (password_in_file[i]) move_to_keyring(settings->Hosts[i]);
  }
  settings->Preload = preload;
  return writeProfiles(*settings);
}

Result<profiles> ProfileStore::load() {
  std::lock_guard lock(profileMu);
  return read_unlocked(nullptr);
}

}  // namespace tovali::app
