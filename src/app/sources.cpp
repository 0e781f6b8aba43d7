// Opening sources and switching to them; the answer to "ready".
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/app.h"
#include "base/paths.h"
#include "remote/connect.h"
#include "remote/errors.h"
#include "remote/http/http_file.h"
#include "remote/local/local.h"
#include "remote/source_kinds.h"
#include "base/text.h"

namespace tovali::app {
namespace {

using namespace std::chrono_literals;

constexpr auto kOpenTimeout = 25s;
constexpr auto kTorrentOpenTimeout = 120s;

std::string absolute(const std::string& path) {
  if (paths::is_absolute(path)) return paths::clean(path);
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) return paths::clean(path);
  return paths::join({cwd, path});
}

// The path of a "file:" URL (as desktops hand files over), percent-decoded;
// the text itself when it is not one.
std::string local_path(const std::string& text) {
  if (!strings::StartsWithIgnoreCase(text, "file://")) return text;
  std::string rest = text.substr(7);
  if (rest.starts_with("localhost/")) rest = rest.substr(9);
  if (!rest.starts_with("/")) return text;  // another machine's file
  return strings::PercentDecodeLenient(rest);
}

}  // namespace

bool torrentSource(std::string_view text) {
  if (strings::StartsWithIgnoreCase(strings::TrimSpace(text), "magnet:")) return true;
  std::string lowered = strings::AsciiLower(text);
  auto dot = lowered.rfind('.');
  auto slash = lowered.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && slash > dot)) return false;
  return lowered.substr(dot) == ".torrent";
}

void App::switch_source(std::unique_lock<std::mutex>& lock, remote::FSPtr source,
                        const std::optional<remote::Config>& settings) {
  remote::FSPtr previous = fs;
  preparing = false;
  for (auto* end : {&cancel, &thumbCancel, &preloadCancel}) {
    if (*end) (*end)();
  }
  fs = std::move(source);
  if (settings) config = *settings;
  lock.unlock();
  Emit(events::stop());
  if (previous) go([previous] { previous->Close(); });
}

Status App::save(const remote::Config& settings) {
  auto saved = profiles_->save(settings);
  if (!saved) return fail(saved.error());
  Emit(events::hosts(saved->hosts, std::nullopt));
  if (saved->notice) status(*saved->notice);
  return {};
}

void App::profile() {
  auto settings = profiles_->load();
  if (!settings) {
    failure(settings.error());
    return;
  }
  const bool saved_preload = settings->Preload.value_or(true);
  {
    std::lock_guard lock(mu);
    preload = saved_preload;
  }
  Emit(events::hosts(settings->Hosts, saved_preload));
  if (!settings->Hosts.empty()) Emit(events::profile(settings->Hosts.front()));
}

// Starts a new open: bumps the open counter and replaces the pending open's scope.
std::pair<ContextPtr, std::uint64_t> App::begin_open(Clock::duration timeout) {
  auto [scope, end] = Context::with_timeout(ctx_, timeout);
  std::lock_guard lock(mu);
  std::uint64_t n = ++connection;
  if (openCancel) openCancel();
  openCancel = end;
  return {scope, n};
}

void App::connect(remote::Config settings) {
  if (const auto* kind = remote::FindSourceKind(settings.Protocol)) {
    if (kind->route == remote::SourceRoute::kVideoUrl) {
      openHTTP(std::move(settings));
      return;
    }
    if (kind->route == remote::SourceRoute::kTorrent) {
      openTorrent(settings.Source);
      return;
    }
  }
  auto [scope, n] = begin_open(kOpenTimeout);
  status("Connecting to " + settings.Host + "…");
  auto source = remote::Connect(scope, known_hosts_path(), settings);
  if (!source) {
    bool current;
    {
      std::lock_guard lock(mu);
      current = connection == n;
    }
    if (current) {
      if (auto* trust = source.error().as<remote::TrustError>()) {
        Emit(events::trust(trust->Host, trust->Fingerprint, settings));
      } else {
        failure(source.error());
        status("Connection failed");
      }
    }
    return;
  }
  {
    std::unique_lock lock(mu);
    if (connection != n) {
      lock.unlock();
      (*source)->Close();
      return;
    }
    switch_source(lock, *source, settings);
  }
  if (auto saved = save(settings); !saved) {
    failure(Error::wrap("Connected, but could not save the profile", saved.error()));
  }
  const auto* kind = remote::FindSourceKind(settings.Protocol);
  Emit(events::connected(strings::AsciiUpper(settings.Protocol) + " · " + settings.Host,
                         kind && kind->read_only));
  browse(settings.Path.empty() ? "/" : settings.Path);
}

void App::local(const std::string& text) {
  if (remote::IsHTTP(text)) {
    remote::Config settings;
    settings.Source = text;
    openHTTP(settings);
    return;
  }
  if (torrentSource(text)) {
    openTorrent(text);
    return;
  }
  const std::string decoded = local_path(text);
  if (auto refused = paths::refuse_nul(decoded); !refused) {
    failure(refused.error());
    return;
  }
  const std::string target = absolute(decoded);
  struct stat info {};
  if (::stat(target.c_str(), &info) != 0) {
    failure(errors::from_errno(errno, "stat", text));
    return;
  }
  {
    std::unique_lock lock(mu);
    ++connection;
    if (openCancel) openCancel();
    switch_source(lock, std::make_shared<remote::Local>(), std::nullopt);
  }
  Emit(events::connected("On this computer", std::nullopt));
  if (S_ISDIR(info.st_mode)) {
    browse(target);
  } else {
    browse(paths::dir(target));
    play(target);
  }
}

void App::openHTTP(remote::Config settings) {
  auto normal = remote::NormalizeHTTPConfig(settings);
  if (!normal) {
    failure(normal.error());
    return;
  }
  settings = *normal;
  auto [scope, n] = begin_open(kOpenTimeout);
  status("Opening HTTP video · " + settings.Host);
  auto opened = remote::OpenHTTP(scope, settings);
  {
    std::unique_lock lock(mu);
    if (connection != n) {
      lock.unlock();
      if (opened) (*opened)->Close();
      return;
    }
    if (opened) {
      settings = (*opened)->Config();
      // Background work waits until the video has started.
      playing = true;
      bufferBits = 0;
      switch_source(lock, *opened, settings);
    }
  }
  if (!opened) {
    if (auto* auth = opened.error().as<remote::HTTPAuthError>()) {
      remote::Config prefill = settings;
      if (!auth->Source.empty()) {
        remote::Config asked;
        asked.Source = auth->Source;
        prefill = remote::NormalizeHTTPConfig(asked).value_or(asked);
      }
      Emit(events::http_auth(prefill, opened.error().text()));
    } else {
      failure(opened.error());
    }
    status("Could not open HTTP video");
    return;
  }
  failure(save(settings));
  const auto* kind = remote::FindSourceKind(settings.Protocol);
  Emit(events::connected(strings::AsciiUpper(settings.Protocol) + " · " + settings.Host,
                         !kind || kind->read_only));
  browse("/");
  play("/" + settings.Label);
}

void App::openTorrent(const std::string& text) {
  auto [scope, n] = begin_open(kTorrentOpenTimeout);
  status("Opening torrent · waiting for metadata and peers…");
  failure(Error::wrap("Could not open torrent", Error("Torrents are not supported in this build yet")));
}

}  // namespace tovali::app
