#include "swarm/storage.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <vector>

namespace tovali::swarm {

namespace fs = std::filesystem;

std::int64_t DiskUsage(const std::string& folder) {
  std::int64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      total += static_cast<std::int64_t>(info.st_blocks) * 512;
    }
  }
  return total;
}

int TrimPieces(const std::string& pieces, std::int64_t capacity, const std::set<std::string>& open) {
  struct Folder {
    std::string path;
    std::int64_t bytes;
    fs::file_time_type modified;
    bool open;
  };
  std::vector<Folder> folders;
  std::int64_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it(pieces, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.empty() || name.front() == '.') continue;
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    Folder folder{it->path().string(), DiskUsage(it->path().string()), it->last_write_time(type_ec),
                  open.contains(name)};
    total += folder.bytes;
    folders.push_back(std::move(folder));
  }
  if (total <= capacity) return 0;
  std::sort(folders.begin(), folders.end(),
            [](const Folder& a, const Folder& b) { return a.modified < b.modified; });
  int removed = 0;
  for (const auto& folder : folders) {
    if (total <= capacity) break;
    if (folder.open) continue;
    std::error_code remove_ec;
    fs::remove_all(folder.path, remove_ec);
    if (remove_ec) continue;
    total -= folder.bytes;
    ++removed;
  }
  return removed;
}

void TouchFolder(const std::string& folder) {
  std::error_code ec;
  fs::last_write_time(folder, fs::file_time_type::clock::now(), ec);
}

}  // namespace tovali::swarm
