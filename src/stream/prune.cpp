// Bringing the block folder back within its capacity, oldest block files first.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "stream/block_cache.h"

namespace tovali::stream {
namespace {

struct Item {
  std::string name;
  std::int64_t size = 0;
  std::int64_t time = 0;  // modification time, Unix nanoseconds
};

}  // namespace

void BlockCache::Prune() {
  if (!prune_mu_.try_lock()) return;
  MutexLock prune_lock(prune_mu_, std::adopt_lock);

  DIR* folder = ::opendir(dir_.c_str());
  if (!folder) return;
  std::vector<Item> items;
  std::int64_t total = 0;
  while (dirent* entry = ::readdir(folder)) {
    std::string name = entry->d_name;
    // Temporaries (and "." / "..") begin with "."; they are neither counted nor removed.
    if (name.empty() || name[0] == '.') continue;
    struct stat info {};
    if (::fstatat(::dirfd(folder), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(info.st_mode)) continue;
    std::int64_t time = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 +
                        info.st_mtim.tv_nsec;
    items.push_back(Item{std::move(name), static_cast<std::int64_t>(info.st_size), time});
    total += items.back().size;
  }
  ::closedir(folder);

  std::sort(items.begin(), items.end(),
            [](const Item& a, const Item& b) { return a.time < b.time; });
  for (const auto& candidate : items) {
    if (total <= disk_limit_) break;
    bool pinned;
    {
      MutexLock lock(mu_);
      auto found = pins_.find(candidate.name);
      pinned = found != pins_.end() && found->second > 0;
      if (!pinned) known_files_.erase(candidate.name);
    }
    if (pinned) continue;
    if (::unlink(BlockPath(candidate.name).c_str()) == 0) total -= candidate.size;
  }
}

}  // namespace tovali::stream
