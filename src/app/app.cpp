#include "app/app.h"

#include <thread>

#include "app/migrate.h"
#include "base/files.h"
#include "base/paths.h"

namespace tovali::app {

namespace {
constexpr std::int64_t kBlockDiskLimit = 4294967296;  // 4 GiB
}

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

  app->go([app = app.get()] { app->Store_->Prune(); });
  return app;
}

App::~App() { Close(); }

void App::go(std::function<void()> fn) {
  tasks_.add();
  std::thread([this, fn = std::move(fn)]() mutable {
    fn();
    tasks_.done();
  }).detach();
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
