/*
 * Wraps POSIX file calls so that failures come back as Status or Result values carrying the errno,
 * the operation and the path. A write goes to a private temporary beside the target and reaches
 * the target's name only by the final rename, so readers see the old file or the new one.
 * Temporaries left by an interrupted write are found later by name prefix and age.
 */
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/crypto.h"
#include "base/paths.h"

namespace tovali::files {

Status WriteAtomic(const std::string& path, std::string_view data, mode_t mode,
                    std::string_view temp_prefix) {
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = paths::Join({paths::Dir(path), std::string(temp_prefix) + crypto::RandomHex(6)});
    // O_EXCL refuses a name that exists, which leads to another random suffix. The file stays
    // private at 0600 until its data is complete.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return Fail(errors::FromErrno(errno, "open", temp));
  }
  if (fd < 0) return Fail(errors::FromErrno(EEXIST, "open", temp));

  // The code is passed by value, so the close and unlink here cannot change the errno that is
  // reported.
  auto abandon = [&](int code, std::string_view op) {
    ::close(fd);
    ::unlink(temp.c_str());
    return Fail(errors::FromErrno(code, op, temp));
  };
  std::size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno, "write");
    }
    // A write may take fewer bytes than asked, so the next one continues from this offset.
    written += static_cast<std::size_t>(n);
  }
  // Unlike the mode given to open, this one is not narrowed by the umask.
  if (::fchmod(fd, mode) != 0) return abandon(errno, "chmod");
  // The data is flushed before the rename, so that a crash cannot leave the new name pointing at
  // unwritten contents.
  if (::fsync(fd) != 0) return abandon(errno, "sync");
  if (::close(fd) != 0) {
    int code = errno;
    ::unlink(temp.c_str());
    return Fail(errors::FromErrno(code, "close", temp));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int code = errno;
    ::unlink(temp.c_str());
    return Fail(errors::FromErrno(code, "rename", path));
  }
  return {};
}

Error DestinationExists() { return Error("Destination already exists", ErrorKind::kExists); }

Status RenameExclusive(const std::string& from, const std::string& to) {
  // The kernel checks and renames in one step; a separate existence test would leave a gap in
  // which another process could create the target.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return Fail(errors::FromErrno(errno, "rename", from + " " + to));
  }
  return {};
}

Status MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return Fail(errors::FromErrno(ENOENT, "mkdir", path));
  std::string cleaned = paths::Clean(path);
  struct stat info {};
  if (::stat(cleaned.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return Fail(errors::FromErrno(ENOTDIR, "mkdir", cleaned));
  }
  std::string parent = paths::Dir(cleaned);
  // Recursion stops at the root, at the current directory, or at the first ancestor that exists.
  // Existing directories keep their mode.
  if (parent != cleaned && parent != "." && parent != "/") {
    if (auto made = MakeDirs(parent, mode); !made) return made;
  }
  // Another process may create the directory after the stat above, so EEXIST counts as success.
  if (::mkdir(cleaned.c_str(), mode) != 0 && errno != EEXIST) {
    return Fail(errors::FromErrno(errno, "mkdir", cleaned));
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  return ReadPrefix(path, std::numeric_limits<std::size_t>::max());
}

Result<std::string> ReadPrefix(const std::string& path, std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(errors::FromErrno(errno, "open", path));
  std::string data;
  char buffer[65536];
  while (data.size() < max_bytes) {
    // The last read is cut to what is left: with max_bytes 70000, the first asks for 65536 bytes
    // and, if that is filled, the next for 4464.
    ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, max_bytes - data.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return Fail(errors::FromErrno(code, "read", path));
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

int RemoveStaleTemporaries(const std::string& folder,
                             std::initializer_list<std::string_view> prefixes,
                             std::chrono::seconds age) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return 0;
  const auto now = std::chrono::system_clock::now();
  int removed = 0;
  while (dirent* item = ::readdir(dir)) {
    std::string_view name = item->d_name;
    bool ours = false;
    // An empty prefix would match every name in the folder, so it is skipped.
    for (auto prefix : prefixes) ours = ours || (!prefix.empty() && name.starts_with(prefix));
    if (!ours) continue;
    struct stat info {};
    // A symbolic link is judged as itself, not as its target, and then fails the regular file
    // test.
    if (::fstatat(::dirfd(dir), item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode)) continue;
    const auto written = std::chrono::system_clock::time_point(
        std::chrono::seconds(info.st_mtim.tv_sec));
    if (now - written < age) continue;
    if (::unlinkat(::dirfd(dir), item->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

bool NonEmptyFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}

}  // namespace tovali::files
