#include "app/app.h"

#include <iostream>
#include <system_error>
#include <thread>

#include "app/background_work.h"
#include "app/migrate.h"
#include "base/files.h"
#include "base/paths.h"

namespace tovali::app {

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kBlockDiskLimit = 4294967296;  // 4 GiB
constexpr std::int64_t kTorrentStorage = 2147483648;  // 2 GiB of downloaded pieces
// Long enough that a temporary still being written by another running copy
// of the program is never taken for one left by a crash.
constexpr auto kStaleTemporaryAge = 5min;

}  // namespace

Result<std::unique_ptr<App>> App::Create(EventSink sink, const std::string& cache_root,
                                         const std::string& home, const std::string& ffmpeg) {
  auto cache = MigrateBramel(cache_root, home);
  if (!cache) return Fail(cache.error());
  for (const auto& dir : {*cache, paths::Join({*cache, "thumbnails"}),
                          paths::Join({*cache, "seeks"})}) {
    if (auto made = files::MakeDirs(dir, 0700); !made) return Fail(made.error());
  }
  auto store = stream::Store::Create(paths::Join({*cache, "blocks"}), kBlockDiskLimit);
  if (!store) return Fail(store.error());
  if (auto started = (*store)->Start(); !started) {
    (*store)->Close();
    return Fail(started.error());
  }

  std::unique_ptr<App> app(new App());
  app->emit_ = std::move(sink);
  app->store_ = std::move(*store);
  app->home_ = home;
  app->cache_ = *cache;
  app->ffmpeg_ = ffmpeg;
  app->profiles_ = std::make_unique<ProfileStore>(home, SecretService());
  app->positions_ = std::make_unique<PositionStore>(app->PositionsPath());
  app->torrents_ = swarm::Manager::Create(paths::Join({*cache, "torrents"}), kTorrentStorage);
  AirPlay airplay = MakeAirPlay(
      ffmpeg, *cache, &app->media_slots_,
      [app = app.get()](const ContextPtr& scope, const delivery::Source& source) {
        return app->InspectForAirPlay(scope, source);
      });
  app->airplay_cache_ = std::move(airplay.cache);
  app->airplay_ = std::move(airplay.manager);
  std::tie(app->ctx_, app->stop_) = Context::WithCancel(Context::Background());

  app->RunInBackground([app = app.get()] {
    app->RemoveStaleTemporaries();
    app->store_->Prune();
    app->PruneAux();
  });
  return app;
}

App::~App() { Close(); }

void App::RunInBackground(std::function<void()> fn) {
  tasks_.Add();
  try {
    std::thread([this, fn = std::move(fn)]() mutable {
      RunGuarded(fn);
      tasks_.Done();
    }).detach();
  } catch (const std::system_error& e) {
    // Out of threads or memory: this one command is lost, the program goes on.
    std::cerr << "tovali: could not start a task: " << e.what() << std::endl;
    tasks_.Done();
    emit_(events::Error("Could not start that action. Please try again"));
  }
}

// Operations report failures as values; an exception that still escapes is a
// fault of ours or of a library, and it ends this command only, never the program.
void App::RunGuarded(const std::function<void()>& fn) {
  try {
    fn();
    return;
  } catch (const std::exception& e) {
    std::cerr << "tovali: a task failed: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "tovali: a task failed" << std::endl;
  }
  try {
    emit_(events::Error("That action stopped after an unexpected error"));
  } catch (...) {
  }
}

// Temporaries are named after what they become: the settings file
// (".tovali-"), listing cache files (".listing-"), block files (".block-"),
// seek previews and scene indexes (".seek-", ".scenes-"), a torrent's
// cached metainfo (".torrent-") and remembered peers (".peers-"), and the
// folders thumbnails are captured in (".thumb-").
void App::RemoveStaleTemporaries() {
  files::RemoveStaleTemporaries(home_, {".tovali-"}, kStaleTemporaryAge);
  for (const auto& folder : {cache_, paths::Join({cache_, "blocks"}), paths::Join({cache_, "thumbnails"}),
                             paths::Join({cache_, "seeks"})}) {
    files::RemoveStaleTemporaries(folder, {".tovali-", ".listing-", ".block-", ".seek-", ".scenes-"},
                                  kStaleTemporaryAge);
  }
  files::RemoveStaleTemporaries(paths::Join({cache_, "torrents", "metadata"}), {".torrent-", ".peers-"},
                                kStaleTemporaryAge);
  RemoveStaleCaptureFolders(paths::Join({cache_, "thumbnails"}), kStaleTemporaryAge);
}

std::string App::SettingsPath() const { return paths::Join({home_, ".tovali.json"}); }

std::string App::KnownHostsPath() const { return paths::Join({home_, ".tovali_known_hosts"}); }

std::string App::PositionsPath() const { return paths::Join({home_, ".tovali_positions.json"}); }

void App::ShowStatus(const std::string& text) { emit_(events::Status(text)); }

void App::Failure(const Error& error) {
  if (error.IsCanceled()) return;
  emit_(events::Error(error.Text()));
}

void App::Close() {
  if (closed_.exchange(true)) return;
  remote::FsPtr current;
  std::shared_ptr<SeekSession> session;
  {
    MutexLock lock(mu_);
    for (auto* end : {&open_cancel_, &cancel_, &thumb_cancel_, &preload_cancel_}) {
      if (*end) (*end)();
    }
    current = fs_;
    session = seek_;
    if (seek_) seek_->Stop();
  }
  // The playback's previews use the store: they end before it closes.
  if (session) session->Tasks().Wait();
  // Repackaging reads through the store, so the presentation ends first.
  airplay_->Close();
  store_->Close();
  if (current) current->Close();
  torrents_->Close();
  // Whatever still runs belongs to a command that outlived the session.
  stop_();
  tasks_.Wait();
  // Where the last video was left, once nothing reports any more.
  SavePositions();
}

}  // namespace tovali::app
