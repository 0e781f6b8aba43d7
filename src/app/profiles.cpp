#include "app/profiles.h"

#include <algorithm>

#include "base/files.h"
#include "base/paths.h"
#include "base/state_file.h"
#include "remote/http/http_url.h"
#include "remote/filebrowser/filebrowser.h"
#include "remote/source_kinds.h"
#include "remote/webdav/webdav.h"
#include "base/text.h"

namespace tovali::app {
namespace {

using namespace std::chrono_literals;

// A keyring that does not answer must not hold up a connection for long.
constexpr auto kKeyringTimeout = 10s;
// Fifty saved sources take a few tens of kilobytes; anything near this bound
// was not written by this program.
constexpr std::uint64_t kMaxSettingsBytes = 1048576;

ContextPtr KeyringScope() { return Context::WithTimeout(Context::Background(), kKeyringTimeout).first; }

std::string ItemLabel(const remote::Config& config) {
  std::string where = config.source.empty() ? config.host : config.source;
  return "Tovali: " + (config.user.empty() ? where : config.user + " @ " + where);
}

}  // namespace

remote::Config Normalized(remote::Config config) {
  config.protocol = strings::AsciiLower(strings::TrimSpace(config.protocol));
  config.host = std::string(strings::TrimSpace(config.host));
  config.trust.clear();
  const auto* kind = remote::FindSourceKind(config.protocol);
  if (kind && kind->route == remote::SourceRoute::kVideoUrl) {
    if (auto http = remote::NormalizeHttpConfig(config)) config = *http;
  }
  if (config.protocol == "filebrowser") {
    if (auto browser = remote::NormalizeFileBrowserConfig(config)) config = *browser;
  }
  if (config.protocol == "webdav") {
    if (auto webdav = remote::NormalizeWebDavConfig(config)) config = *webdav;
  }
  if (kind && config.port == 0) config.port = kind->default_port;
  if (!config.remember) config.password.clear();
  return config;
}

std::string ProfileKey(const remote::Config& settings) {
  remote::Config config = Normalized(settings);
  const std::string& p = config.protocol;
  if (p == "http" || p == "https" || p == "filebrowser" || p == "webdav") {
    return p + ":" + config.source + std::string(1, '\0') + config.user;
  }
  if (p == "torrent") return config.host.empty() ? "torrent:" + config.source : config.host;
  return p + ":" + strings::AsciiLower(config.host) + ":" + std::to_string(config.port) + ":" + config.user;
}

ProfileStore::ProfileStore(std::string home, std::shared_ptr<CredentialStore> secrets)
    : home_(std::move(home)),
      path_(paths::Join({home_, ".tovali.json"})),
      secrets_(std::move(secrets)) {}

// Passwords that an older settings file still holds move to the credential
// store at the next write, which no longer carries them.
void ProfileStore::MoveToKeyring(const remote::Config& config) {
  if (config.remember && !config.password.empty()) {
    (void)secrets_->Save(KeyringScope(), ProfileKey(config), ItemLabel(config), config.password);
  }
}

Result<Profiles> ProfileStore::ReadProfiles() { return ReadUnlocked(nullptr); }

Result<Profiles> ProfileStore::ReadUnlocked(std::vector<bool>* password_in_file) {
  Profiles settings;
  // Anything refused (a link, a pipe, a folder, an oversized file) fails the
  // read like a malformed file: reported, and never written over.
  auto text = files::ReadStateFile(path_, kMaxSettingsBytes);
  if (!text) {
    if (text.error().IsNotExist()) return settings;
    return Fail(text.error());
  }
  auto parsed = json::Parse(*text);
  if (!parsed) return Fail(parsed.error());
  const json::Json& object = *parsed;
  if (!object.is_object()) {
    return Fail("json: cannot read the settings: expected object, got " +
                std::string(object.type_name()));
  }
  int version = 0;
  if (auto status = json::Read(object, "version", version); !status) return Fail(status.error());
  if (version < 2) {
    // The earlier format: the whole file is one source.
    auto config = remote::ConfigFromJson(object);
    if (!config) return Fail(config.error());
    if (!config->host.empty()) settings.hosts.push_back(*config);
  } else {
    settings.version = version;
    if (auto it = object.find("hosts"); it != object.end() && !it->is_null()) {
      if (!it->is_array()) return Fail("json: cannot read \"hosts\": expected list, got " +
                                       std::string(it->type_name()));
      for (const auto& item : *it) {
        auto config = remote::ConfigFromJson(item);
        if (!config) return Fail(config.error());
        settings.hosts.push_back(*config);
      }
    }
    bool preload = true;
    if (auto status = json::Read(object, "preload", preload); !status) return Fail(status.error());
    if (object.contains("preload") && !object["preload"].is_null()) settings.preload = preload;
  }

  for (auto& config : settings.hosts) {
    config = Normalized(config);
    if (password_in_file) password_in_file->push_back(!config.password.empty());
    if (config.remember && config.password.empty()) {
      auto kept = secrets_->Lookup(KeyringScope(), ProfileKey(config));
      if (kept && *kept) config.password = **kept;
    }
  }
  return settings;
}

Status ProfileStore::WriteProfiles(const Profiles& settings) {
  MutexLock lock(profile_mu_);
  return WriteUnlocked(settings);
}

Status ProfileStore::WriteUnlocked(const Profiles& settings) {
  json::OrderedJson object = json::OrderedJson::object();
  object["version"] = settings.version;
  json::OrderedJson hosts = nullptr;
  for (auto config : settings.hosts) {
    config.password.clear();
    hosts.push_back(remote::ToJson(config));
  }
  object["hosts"] = hosts;
  if (settings.preload) object["preload"] = *settings.preload;
  auto text = json::EncodeIndented(object);
  if (!text) return Fail(text.error());
  return files::WriteAtomic(path_, *text, 0600, ".tovali-");
}

Result<ProfileStore::Saved> ProfileStore::Save(const remote::Config& settings) {
  MutexLock lock(profile_mu_);
  std::vector<bool> password_in_file;
  auto previous = ReadUnlocked(&password_in_file);
  if (!previous) return Fail(previous.error());

  const remote::Config saved = Normalized(settings);
  const std::string key = ProfileKey(saved);
  Saved result;
  result.hosts.push_back(saved);
  std::vector<std::string> forget;
  for (std::size_t i = 0; i < previous->hosts.size(); ++i) {
    const auto& config = previous->hosts[i];
    const std::string other = ProfileKey(config);
    if (other == key) continue;
    if (result.hosts.size() >= kMaxSavedSources) {
      forget.push_back(other);
      continue;
    }
    result.hosts.push_back(config);
    if (password_in_file[i]) MoveToKeyring(config);
  }

  if (saved.remember && !saved.password.empty()) {
    if (auto kept = secrets_->Save(KeyringScope(), key, ItemLabel(saved), saved.password); !kept) {
      result.notice = "Saved without the password: the system keyring is not available";
      // Nothing remembers it, so the list must not show it as remembered.
      result.hosts.front().password.clear();
    }
  } else {
    forget.push_back(key);
  }
  for (const auto& gone : forget) (void)secrets_->Remove(KeyringScope(), gone);

  Profiles next{previous->version, result.hosts, previous->preload};
  if (auto written = WriteUnlocked(next); !written) return Fail(written.error());
  return result;
}

Status ProfileStore::SavePreload(bool preload) {
  MutexLock lock(profile_mu_);
  std::vector<bool> password_in_file;
  auto settings = ReadUnlocked(&password_in_file);
  if (!settings) return Fail(settings.error());
  for (std::size_t i = 0; i < settings->hosts.size(); ++i) {
    if (password_in_file[i]) MoveToKeyring(settings->hosts[i]);
  }
  settings->preload = preload;
  return WriteUnlocked(*settings);
}

Result<Profiles> ProfileStore::Load() {
  MutexLock lock(profile_mu_);
  return ReadUnlocked(nullptr);
}

}  // namespace tovali::app
