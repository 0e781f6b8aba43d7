/*
 * Create opens a uniquely named temporary in the destination's directory, Write appends to it, and
 * Commit flushes, closes and renames it. The descriptor and the committed flag carry the state
 * between them: the destructor closes whatever is open and unlinks the temporary unless the rename
 * succeeded. After Commit has closed the descriptor, further writes and commits fail with EBADF.
 */
#include "base/new_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto.h"
#include "base/files.h"
#include "base/paths.h"

namespace tovali::files {

Result<NewFile> NewFile::Create(const std::string& path, std::string_view temp_prefix) {
  if (auto refused = paths::RefuseNul(path); !refused) return Fail(refused.error());
  struct stat info {};
  // lstat does not follow links, so even a dangling link counts as taken. This is an early answer
  // only; Commit meets the same condition again at the rename.
  if (::lstat(path.c_str(), &info) == 0) return Fail(DestinationExists());
  if (errno != ENOENT) return Fail(errors::FromErrno(errno, "open", path));

  // O_EXCL on a fresh name: never a FIFO, device or link to wait on or follow.
  std::string temp;
  int fd = -1;
  // Only a name collision (EEXIST) is retried, with new random digits each time; other errors end
  // the attempt at once.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = paths::Join({paths::Dir(path), std::string(temp_prefix) + crypto::RandomHex(6)});
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return Fail(errors::FromErrno(errno, "open", path));
  }
  if (fd < 0) return Fail(errors::FromErrno(EEXIST, "open", temp));
  return NewFile(path, std::move(temp), fd);
}

NewFile::NewFile(NewFile&& other) noexcept
    : path_(std::move(other.path_)), temp_(std::move(other.temp_)), fd_(other.fd_),
      committed_(other.committed_) {
  other.fd_ = -1;
  other.committed_ = true;  // the moved-from object owns no temporary
}

NewFile::~NewFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(temp_.c_str());
}

Status NewFile::Write(std::string_view data) {
  if (fd_ < 0) return Fail(errors::FromErrno(EBADF, "write", path_));
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errors::FromErrno(errno, "write", path_));
    }
    // write may take fewer bytes than offered, so the loop continues with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status NewFile::Commit() {
  if (fd_ < 0) return Fail(errors::FromErrno(EBADF, "write", path_));
  // Flushed before the rename, so the final name does not appear ahead of the file's data.
  if (::fsync(fd_) != 0) return Fail(errors::FromErrno(errno, "sync", path_));
  int closed = ::close(fd_);
  // Cleared even when close failed, so the destructor does not close the number again after it may
  // have been reused.
  fd_ = -1;
  if (closed != 0) return Fail(errors::FromErrno(errno, "close", path_));
  if (auto renamed = RenameExclusive(temp_, path_); !renamed) {
    if (renamed.error().Is(ErrorKind::kExists)) return Fail(DestinationExists());
    return renamed;
  }
  committed_ = true;
  return {};
}

}  // namespace tovali::files
