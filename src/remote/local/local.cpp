#include "remote/local/local.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/paths.h"
#include "remote/listing.h"

namespace tovali::remote {
namespace {

// An open file read sequentially; the descriptor closes with the reader.
class FileReader final : public RangeReader {
 public:
  FileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileReader() override { ::close(fd_); }

  Result<std::size_t> Read(std::span<char> buffer) override {
    if (buffer.empty()) return 0;
    for (;;) {
      ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return Fail(errors::Eof());
      if (errno != EINTR) return Fail(errors::FromErrno(errno, "read", path_));
    }
  }

 private:
  int fd_;
  std::string path_;
};

std::int64_t Nanoseconds(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

Result<std::vector<Entry>> Local::List(const ContextPtr&, const std::string& path) {
  if (auto refused = paths::RefuseNul(path); !refused) return Fail(refused.error());
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return Fail(errors::FromErrno(errno, "open", path));
  std::vector<Entry> entries;
  errno = 0;
  // One more than the limit tells the caller the folder was cut.
  while (entries.size() <= kMaxListEntries) {
    dirent* item = ::readdir(dir);
    if (!item) break;
    const char* name = item->d_name;
    struct stat info {};
    // Links are listed as themselves; items that vanished meanwhile are skipped.
    if (name[0] != '\0' && name[0] != '.' && ::fstatat(::dirfd(dir), name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
      ItemInfo listed{name, static_cast<std::int64_t>(info.st_size), Nanoseconds(info.st_mtim),
                      S_ISDIR(info.st_mode)};
      entries.push_back(FromInfo(path, listed));
    }
    errno = 0;
  }
  int read_error = errno;
  ::closedir(dir);
  if (read_error != 0) return Fail(errors::FromErrno(read_error, "readdirent", path));
  SortEntries(entries);
  return entries;
}

ReadResult Local::ReadAt(const ContextPtr& ctx, const std::string& path, std::span<char> buffer,
                         std::int64_t offset) {
  if (auto status = ctx->Check(); !status) return {0, status};
  if (auto refused = paths::RefuseNul(path); !refused) return {0, refused};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {0, Fail(errors::FromErrno(errno, "open", path))};
  if (offset < 0) {
    ::close(fd);
    return {0, Fail("read " + path + ": negative offset")};
  }
  std::size_t total = 0;
  ReadResult result;
  while (total < buffer.size()) {
    ssize_t n = ::pread(fd, buffer.data() + total, buffer.size() - total,
                        offset + static_cast<std::int64_t>(total));
    if (n < 0) {
      if (errno == EINTR) continue;
      result.status = Fail(errors::FromErrno(errno, "read", path));
      break;
    }
    if (n == 0) {
      result.status = Fail(errors::Eof());
      break;
    }
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  result.count = total;
  return result;
}

Status Local::Rename(const ContextPtr&, const std::string& from, const std::string& to) {
  for (const auto* path : {&from, &to}) {
    if (auto refused = paths::RefuseNul(*path); !refused) return refused;
  }
  struct stat info {};
  if (::lstat(to.c_str(), &info) == 0) return Fail(files::DestinationExists());
  if (errno != ENOENT) return Fail(errors::FromErrno(errno, "lstat", to));
  if (!paths::IsAbsolute(to)) return Fail("Destination must be an absolute path");
  return files::RenameExclusive(from, to);
}

Result<std::unique_ptr<RangeReader>> Local::OpenRange(const ContextPtr& ctx,
                                                      const std::string& path,
                                                      std::int64_t offset) {
  if (auto status = ctx->Check(); !status) return Fail(status.error());
  if (auto refused = paths::RefuseNul(path); !refused) return Fail(refused.error());
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(errors::FromErrno(errno, "open", path));
  if (::lseek(fd, offset, SEEK_SET) < 0) {
    int code = errno;
    ::close(fd);
    return Fail(errors::FromErrno(code, "seek", path));
  }
  return std::make_unique<FileReader>(fd, path);
}

}  // namespace tovali::remote
