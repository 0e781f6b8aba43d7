#include "app/app.h"

#include <iostream>
#include <system_error>
#include <thread>

#include "app/migrate.h"
#include "base/files.h"
#include "base/paths.h"

namespace tovali::app {

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kBlockDiskLimit = 4294967296;  // 4 GiB
// Long enough that a temporary still being written by another running copy
// of the program is never taken for one left by a crash.
constexpr auto kStaleTemporaryAge = 5min;

}  // namespace

Result<std::unique_ptr<App>> App::New(EventSink sink, const std::string& cache_root,
                                      const std::string& home, const std::string& ffmpeg) {
  auto cache = migrateBramel(cache_root, home);
  if (!cache) return fail(cache.error());
  for (const auto& dir : {*cache, paths::join({*cache, "thumbnails"}),
                          paths::join({*cache, "seeks"})}) {
    if (auto made = files::make_dirs(dir, 0700); !made) return fail(made.error());
  }
  auto store = stream::Store::New(paths::join({*cache, "blocks"}), kBlockDiskLimit);
  if (!store) return fail(store.error());
  if (auto started = (*store)->Start(); !started) {
    (*store)->Close();
    return fail(started.error());
  }

  std::unique_ptr<App> app(new App());
  app->Emit = std::move(sink);
  app->Store_ = std::move(*store);
  app->home_ = home;
  app->cache_ = *cache;
  app->ffmpeg_ = ffmpeg;
  app->profiles_ = std::make_unique<ProfileStore>(home, secret_service());
  std::tie(app->ctx_, app->stop_) = Context::with_cancel(Context::background());

  app->go([app = app.get()] {
    app->remove_stale_temporaries();
    app->Store_->Prune();
  });
  return app;
}

App::~App() { Close(); }

void App::go(std::function<void()> fn) {
  tasks_.add();
  try {
    std::thread([this, fn = std::move(fn)]() mutable {
      run_guarded(fn);
      tasks_.done();
    }).detach();
  } catch (const std::system_error& e) {
    // Out of threads or memory: this one command is lost, the program goes on.
    std::cerr << "tovali: could not start a task: " << e.what() << std::endl;
    tasks_.done();
    Emit(events::error("Could not start that action. Please try again"));
  }
}

// Operations report failures as values; an exception that still escapes is a
// fault of ours or of a library, and it ends this command only, never the program.
void App::run_guarded(const std::function<void()>& fn) {
  try {
    fn();
    return;
  } catch (const std::exception& e) {
    std::cerr << "tovali: a task failed: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "tovali: a task failed" << std::endl;
  }
  try {
    Emit(events::error("That action stopped after an unexpected error"));
  } catch (...) {
  }
}

// Temporaries are named after what they become: the settings file
// (".tovali-"), listing cache files (".listing-") and block files (".block-").
void App::remove_stale_temporaries() {
  files::remove_stale_temporaries(home_, {".tovali-"}, kStaleTemporaryAge);
  for (const auto& folder : {cache_, paths::join({cache_, "blocks"}), paths::join({cache_, "thumbnails"}),
                             paths::join({cache_, "seeks"})}) {
    files::remove_stale_temporaries(folder, {".tovali-", ".listing-", ".block-"}, kStaleTemporaryAge);
  }
}

std::string App::settings_path() const { return paths::join({home_, ".tovali.json"}); }

std::string App::known_hosts_path() const { return paths::join({home_, ".tovali_known_hosts"}); }

void App::status(const std::string& text) { Emit(events::status(text)); }

void App::failure(const Error& error) {
  if (error.is_canceled()) return;
  Emit(events::error(error.text()));
}

void App::Close() {
  if (closed_.exchange(true)) return;
  remote::FSPtr current;
  {
    std::lock_guard lock(mu);
    for (auto* end : {&openCancel, &cancel, &thumbCancel, &preloadCancel}) {
      if (*end) (*end)();
    }
    current = fs;
  }
  Store_->Close();
  if (current) current->Close();
  // Whatever still runs belongs to a command that outlived the session.
  stop_();
  tasks_.wait();
}

}  // namespace tovali::app
