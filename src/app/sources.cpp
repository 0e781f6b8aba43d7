// Opening sources and switching to them; the answer to "ready".
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/app.h"
#include "base/paths.h"
#include "remote/connect.h"
#include "remote/errors.h"
#include "remote/filebrowser/filebrowser.h"
#include "remote/http/http_file.h"
#include "remote/local/local.h"
#include "remote/source_kinds.h"
#include "remote/webdav/webdav.h"
#include "base/text.h"

namespace tovali::app {
namespace {

using namespace std::chrono_literals;

constexpr auto kOpenTimeout = 25s;
constexpr auto kTorrentOpenTimeout = 120s;

std::string Absolute(const std::string& path) {
  if (paths::IsAbsolute(path)) return paths::Clean(path);
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) return paths::Clean(path);
  return paths::Join({cwd, path});
}

// The path of a "file:" URL (as desktops hand files over), percent-decoded;
// the text itself when it is not one.
std::string LocalPath(const std::string& text) {
  if (!strings::StartsWithIgnoreCase(text, "file://")) return text;
  std::string rest = text.substr(7);
  if (rest.starts_with("localhost/")) rest = rest.substr(9);
  if (!rest.starts_with("/")) return text;  // another machine's file
  return strings::PercentDecodeLenient(rest);
}

}  // namespace

bool TorrentSource(std::string_view text) {
  if (strings::StartsWithIgnoreCase(strings::TrimSpace(text), "magnet:")) return true;
  std::string lowered = strings::AsciiLower(text);
  auto dot = lowered.rfind('.');
  auto slash = lowered.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && slash > dot)) return false;
  return lowered.substr(dot) == ".torrent";
}

remote::FsPtr App::InstallSource(remote::FsPtr source, const std::optional<remote::Config>& settings) {
  remote::FsPtr previous = fs_;
  preparing_ = false;
  if (seek_) seek_->Stop();
  seek_.reset();
  playlist_.clear();
  for (auto* end : {&cancel_, &thumb_cancel_, &preload_cancel_}) {
    if (*end) (*end)();
  }
  fs_ = std::move(source);
  if (settings) config_ = *settings;
  return previous;
}

void App::RetireSource(remote::FsPtr previous) {
  emit_(events::Stop());
  if (previous) RunInBackground([previous] { previous->Close(); });
}

Status App::Save(const remote::Config& settings) {
  auto saved = profiles_->Save(settings);
  if (!saved) return Fail(saved.error());
  emit_(events::Hosts(saved->hosts, std::nullopt));
  if (saved->notice) ShowStatus(*saved->notice);
  return {};
}

void App::Profile() {
  auto settings = profiles_->Load();
  if (!settings) {
    Failure(settings.error());
    return;
  }
  const bool saved_preload = settings->preload.value_or(true);
  {
    MutexLock lock(mu_);
    preload_ = saved_preload;
  }
  auto hosts = events::Hosts(settings->hosts, saved_preload);
  hosts["kinds"] = events::SourceKinds();
  emit_(hosts);
  if (!settings->hosts.empty()) emit_(events::Profile(settings->hosts.front()));
}

// Starts a new open: bumps the open counter and replaces the pending open's scope.
std::pair<ContextPtr, std::uint64_t> App::BeginOpen(Clock::duration timeout) {
  auto [scope, end] = Context::WithTimeout(ctx_, timeout);
  MutexLock lock(mu_);
  std::uint64_t n = ++connection_;
  if (open_cancel_) open_cancel_();
  open_cancel_ = end;
  return {scope, n};
}

void App::Connect(remote::Config settings) {
  if (const auto* kind = remote::FindSourceKind(settings.protocol)) {
    if (kind->route == remote::SourceRoute::kVideoUrl) {
      OpenHttp(std::move(settings));
      return;
    }
    if (kind->route == remote::SourceRoute::kTorrent) {
      OpenTorrent(settings.source);
      return;
    }
  }
  if (settings.protocol == "filebrowser") {
    auto normalized = remote::NormalizeFileBrowserConfig(settings);
    if (!normalized) {
      Failure(normalized.error());
      return;
    }
    settings = *normalized;
  }
  if (settings.protocol == "webdav") {
    auto normalized = remote::NormalizeWebDavConfig(settings);
    if (!normalized) {
      Failure(normalized.error());
      return;
    }
    settings = *normalized;
  }
  auto [scope, n] = BeginOpen(kOpenTimeout);
  ShowStatus("Connecting to " + settings.host + "…");
  auto source = remote::Connect(scope, KnownHostsPath(), settings);
  if (!source) {
    bool current;
    {
      MutexLock lock(mu_);
      current = connection_ == n;
    }
    if (current) {
      if (auto* trust = source.error().As<remote::TrustError>()) {
        emit_(events::Trust(trust->host, trust->fingerprint, settings));
      } else {
        Failure(source.error());
        ShowStatus("Connection failed");
      }
    }
    return;
  }
  bool superseded = false;
  remote::FsPtr previous;
  {
    MutexLock lock(mu_);
    superseded = connection_ != n;
    if (!superseded) previous = InstallSource(*source, settings);
  }
  if (superseded) {
    (*source)->Close();
    return;
  }
  RetireSource(std::move(previous));
  if (auto saved = Save(settings); !saved) {
    Failure(Error::Wrap("Connected, but could not save the profile", saved.error()));
  }
  const auto* kind = remote::FindSourceKind(settings.protocol);
  if (auto* browser = dynamic_cast<remote::FileBrowserFs*>(source->get())) {
    emit_(events::Connected("File Browser · " + settings.label, browser->ReadOnly()));
  } else if (kind && settings.protocol == "webdav") {
    emit_(events::Connected(std::string(kind->title) + " · " + settings.label, kind->read_only));
  } else {
    emit_(events::Connected(strings::AsciiUpper(settings.protocol) + " · " + settings.host,
                           kind && kind->read_only));
  }
  Browse(settings.path.empty() ? "/" : settings.path);
}

void App::Local(const std::string& text) {
  if (remote::IsHttp(text)) {
    remote::Config settings;
    settings.source = text;
    OpenHttp(settings);
    return;
  }
  if (TorrentSource(text)) {
    OpenTorrent(text);
    return;
  }
  const std::string decoded = LocalPath(text);
  if (auto refused = paths::RefuseNul(decoded); !refused) {
    Failure(refused.error());
    return;
  }
  const std::string target = Absolute(decoded);
  struct stat info {};
  if (::stat(target.c_str(), &info) != 0) {
    Failure(errors::FromErrno(errno, "stat", text));
    return;
  }
  remote::FsPtr previous;
  {
    MutexLock lock(mu_);
    ++connection_;
    if (open_cancel_) open_cancel_();
    previous = InstallSource(std::make_shared<remote::Local>(), std::nullopt);
  }
  RetireSource(std::move(previous));
  emit_(events::Connected("On this computer", std::nullopt));
  if (S_ISDIR(info.st_mode)) {
    Browse(target);
  } else {
    Browse(paths::Dir(target));
    Play(target);
  }
}

void App::OpenHttp(remote::Config settings) {
  auto normal = remote::NormalizeHttpConfig(settings);
  if (!normal) {
    Failure(normal.error());
    return;
  }
  settings = *normal;
  auto [scope, n] = BeginOpen(kOpenTimeout);
  ShowStatus("Opening HTTP video · " + settings.host);
  std::shared_ptr<remote::http::Pool> pool;
  {
    MutexLock lock(mu_);
    if (!http_pool_) http_pool_ = std::make_shared<remote::http::Pool>(remote::http::ClientOptions{});
    pool = http_pool_;
  }
  auto opened = remote::OpenHttpInPool(scope, pool, settings);
  bool superseded = false;
  remote::FsPtr previous;
  {
    MutexLock lock(mu_);
    superseded = connection_ != n;
    if (!superseded && opened) {
      settings = (*opened)->Config();
      // Background work waits until the video has started.
      playing_ = true;
      buffer_bits_ = 0;
      previous = InstallSource(*opened, settings);
    }
  }
  if (superseded) {
    if (opened) (*opened)->Close();
    return;
  }
  if (opened) RetireSource(std::move(previous));
  if (!opened) {
    if (auto* auth = opened.error().As<remote::HttpAuthError>()) {
      remote::Config prefill = settings;
      if (!auth->source.empty()) {
        remote::Config asked;
        asked.source = auth->source;
        prefill = remote::NormalizeHttpConfig(asked).value_or(asked);
      }
      emit_(events::HttpAuth(prefill, opened.error().Text()));
    } else {
      Failure(opened.error());
    }
    ShowStatus("Could not open HTTP video");
    return;
  }
  Failure(Save(settings));
  const auto* kind = remote::FindSourceKind(settings.protocol);
  emit_(events::Connected(strings::AsciiUpper(settings.protocol) + " · " + settings.host,
                         !kind || kind->read_only));
  Browse("/");
  Play("/" + settings.label);
}

void App::OpenTorrent(const std::string& text) {
  auto [scope, n] = BeginOpen(kTorrentOpenTimeout);
  ShowStatus("Opening torrent · waiting for metadata and peers…");
  auto opened = torrents_->Open(scope, text);
  if (!opened) {
    // A newer open or shutdown cancelled this one: it says nothing.
    if (!opened.error().IsCanceled()) Failure(Error::Wrap("Could not open torrent", opened.error()));
    return;
  }
  std::shared_ptr<remote::TorrentFs> torrent = *opened;
  remote::Config settings;
  settings.protocol = "torrent";
  settings.path = "/";
  settings.source = torrent->Source();
  settings.host = torrent->Id();
  settings.label = torrent->Name();
  bool superseded = false;
  remote::FsPtr previous;
  {
    MutexLock lock(mu_);
    superseded = connection_ != n;
    if (!superseded) previous = InstallSource(torrent, settings);
  }
  if (superseded) {
    torrent->Close();
    return;
  }
  RetireSource(std::move(previous));
  Failure(Save(settings));
  emit_(events::Connected("Torrent · " + torrent->Name(), true));
  Browse("/");
}

}  // namespace tovali::app
