#include "app/background_work.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "base/paths.h"
#include "stream/file.h"

namespace tovali::app {

PreloadPlan PlanPreload(std::int64_t size) {
  PreloadPlan plan;
  plan.head = std::min(size, kPreloadHead);
  plan.cost = plan.head;
  if (size > kPreloadHead) {
    plan.has_tail = true;
    plan.tail_start = std::max(size - kPreloadTail, kPreloadHead);
    // The cache keeps whole blocks, so the tail costs from its block's start.
    plan.cost += size - plan.tail_start / stream::kBlockSize * stream::kBlockSize;
  }
  return plan;
}

namespace {

struct Candidate {
  std::string path;
  std::int64_t size = 0;
  struct timespec modified {};
};

void Collect(const std::string& folder, bool listings_only, std::vector<Candidate>& out) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  while (dirent* item = ::readdir(dir)) {
    std::string name = item->d_name;
    if (name.starts_with(".")) continue;
    if (listings_only && !name.starts_with("directory-")) continue;
    std::string path = paths::Join({folder, name});
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
    out.push_back({path, info.st_size, info.st_mtim});
  }
  ::closedir(dir);
}

bool Older(const Candidate& a, const Candidate& b) {
  if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec < b.modified.tv_sec;
  return a.modified.tv_nsec < b.modified.tv_nsec;
}

}  // namespace

int RemoveStaleCaptureFolders(const std::string& folder, std::chrono::seconds age) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return 0;
  const auto now = std::chrono::system_clock::now();
  std::vector<std::string> stale;
  while (dirent* item = ::readdir(dir)) {
    std::string_view name = item->d_name;
    if (!name.starts_with(kCaptureFolderPrefix)) continue;
    struct stat info {};
    if (::fstatat(::dirfd(dir), item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode)) continue;
    const auto written = std::chrono::system_clock::time_point(std::chrono::seconds(info.st_mtim.tv_sec));
    if (now - written >= age) stale.push_back(paths::Join({folder, std::string(name)}));
  }
  ::closedir(dir);
  int removed = 0;
  for (const auto& path : stale) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (!ec) ++removed;
  }
  return removed;
}

std::int64_t PruneAuxiliary(const std::string& cache, std::int64_t budget) {
  std::vector<Candidate> candidates;
  Collect(cache, true, candidates);
  for (const char* folder : {"thumbnails", "seeks"}) Collect(paths::Join({cache, folder}), false, candidates);
  Collect(paths::Join({cache, "torrents", "metadata"}), false, candidates);
  std::int64_t total = 0;
  for (const auto& candidate : candidates) total += candidate.size;
  std::sort(candidates.begin(), candidates.end(), Older);
  for (const auto& candidate : candidates) {
    if (total <= budget) break;
    if (::unlink(candidate.path.c_str()) == 0) total -= candidate.size;
  }
  return total;
}

}  // namespace tovali::app
