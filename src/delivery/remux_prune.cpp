/*
 * Brings the cache folder down to a byte limit, in one pass under the cache's mutex. PruneLocked
 * lists the folder, deletes stale leftovers as it meets them, adds up the finished entries, and
 * then removes unpinned ones from the oldest on until the total fits. Pinned finished entries
 * count but are not removed, so the folder can stay above the limit.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/paths.h"
#include "delivery/remux_cache.h"

namespace tovali::delivery {
namespace {

// Leftovers of an interrupted run older than this are deleted.
constexpr time_t kStaleSeconds = 24 * 60 * 60;

struct Candidate {
  std::string path;
  std::int64_t size = 0;
  timespec modified{};
};

bool Older(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

// The regular files below `folder`, links not followed.
std::int64_t FolderSize(const std::string& folder) {
  namespace fs = std::filesystem;
  std::int64_t total = 0;
  std::error_code ec;
  // An error of the walk ends it with the sum so far; an error on one file skips just that file.
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || entry_ec) continue;
    auto size = it->file_size(entry_ec);
    if (!entry_ec) total += static_cast<std::int64_t>(size);
  }
  return total;
}

bool Remove(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  return !ec;
}

}  // namespace

void Remux::PruneLocked(std::int64_t limit) {
  DIR* dir = ::opendir(settings_.dir.c_str());
  if (dir == nullptr) return;
  // Names are collected first, since deleting entries during readdir leaves open what it returns
  // next.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);

  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::int64_t total = 0;
  std::vector<Candidate> candidates;
  for (const std::string& name : names) {
    std::string path = paths::Join({settings_.dir, name});
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    bool stale = now.tv_sec - st.st_mtim.tv_sec > kStaleSeconds;
    // Pins are found by exact text, so this path must be joined just as EntryName joins it.
    bool pinned = pins_.contains(path);
    std::string_view n = name;
    if (S_ISDIR(st.st_mode)) {
      if (n.starts_with(".hls-")) {
        if (stale && !pinned) Remove(path);
      } else if (n.ends_with(".hls")) {
        std::int64_t size = FolderSize(path);
        total += size;
        if (!pinned) candidates.push_back({path, size, st.st_mtim});
      }
    } else if (S_ISREG(st.st_mode)) {
      if (n.starts_with(".remux-") && n.ends_with(".part")) {
        if (stale) Remove(path);
      } else if (n.ends_with(".mp4")) {
        total += st.st_size;
        if (!pinned) candidates.push_back({path, st.st_size, st.st_mtim});
      }
    }
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return Older(a.modified, b.modified); });
  for (const Candidate& c : candidates) {
    // With a limit of 10 and entries of 4, 5 and 3, oldest first, removing the 4 brings 12 down to
    // 8 and the rest stay.
    if (total <= limit) break;
    // A deletion that fails leaves the entry counting.
    if (Remove(c.path)) total -= c.size;
  }
}

}  // namespace tovali::delivery
