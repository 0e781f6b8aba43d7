#include "stream/store.h"

#include "base/files.h"

namespace tovali::stream {

Result<std::unique_ptr<Store>> Store::New(const std::string& dir, std::int64_t disk_limit) {
  if (auto made = files::make_dirs(dir, 0700); !made) return fail(made.error());
  auto store = std::make_unique<Store>();
  store->dir_ = dir;
  store->disk_limit_ = disk_limit;
  return store;
}

Status Store::Start() { return {}; }

void Store::Prune() {}

void Store::SetResilient(bool resilient) {
  look_ahead_.store(resilient ? 201326592 : 67108864);
}

void Store::Close() {}

}  // namespace tovali::stream
