#include "base/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tovali::files {
namespace {

std::string WhatIsThere(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a regular file";
}

Error NotARegularFile(const std::string& path, const std::string& what) {
  return Error(path + " is " + what + ", not a file this program wrote");
}

}  // namespace

StateFile::StateFile(StateFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      max_bytes_(other.max_bytes_) {}

StateFile& StateFile::operator=(StateFile&& other) noexcept {
  if (this != &other) {
    Close();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    max_bytes_ = other.max_bytes_;
  }
  return *this;
}

StateFile::~StateFile() { Close(); }

void StateFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<std::string> StateFile::ReadAll() {
  std::string data(static_cast<std::size_t>(size_), '\0');
  std::size_t filled = 0;
  while (filled < data.size()) {
    ssize_t n = ::pread(fd_, data.data() + filled, data.size() - filled, static_cast<off_t>(filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errors::FromErrno(errno, "read", path_));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  data.resize(filled);
  // A file that grew since the open: its new bytes are read only while they
  // stay within the bound, in small steps, so a growing file never costs more
  // than the bound.
  char more[4096];
  while (true) {
    ssize_t n = ::pread(fd_, more, sizeof more, static_cast<off_t>(data.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errors::FromErrno(errno, "read", path_));
    }
    if (n == 0) break;
    if (data.size() + static_cast<std::size_t>(n) > max_bytes_) {
      return Fail(Error(path_ + " is larger than " + std::to_string(max_bytes_) + " bytes"));
    }
    data.append(more, static_cast<std::size_t>(n));
  }
  return data;
}

Status StateFile::ReadAt(std::uint64_t offset, char* out, std::size_t length) {
  std::size_t filled = 0;
  while (filled < length) {
    ssize_t n = ::pread(fd_, out + filled, length - filled, static_cast<off_t>(offset + filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errors::FromErrno(errno, "read", path_));
    }
    if (n == 0) return Fail(errors::UnexpectedEof());
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

Result<StateFile> OpenStateFile(const std::string& path, std::uint64_t max_bytes) {
  // O_NONBLOCK makes opening a FIFO return at once instead of waiting for a
  // writer; O_NOFOLLOW refuses a symlink in the last component.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    int code = errno;
    if (code == ELOOP) return Fail(NotARegularFile(path, "a symbolic link"));
    return Fail(errors::FromErrno(code, "open", path));
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    int code = errno;
    ::close(fd);
    return Fail(errors::FromErrno(code, "stat", path));
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return Fail(NotARegularFile(path, WhatIsThere(info.st_mode)));
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > max_bytes) {
    ::close(fd);
    return Fail(Error(path + " is larger than " + std::to_string(max_bytes) + " bytes"));
  }
  // Reads of a regular file never wait on O_NONBLOCK, but clear it so the
  // descriptor behaves as an ordinary one for whoever reads it. O_NONBLOCK is
  // the only flag F_SETFL changes that the open set, so one call does it.
  ::fcntl(fd, F_SETFL, 0);
  return StateFile(path, fd, size, max_bytes);
}

Result<std::string> ReadStateFile(const std::string& path, std::uint64_t max_bytes) {
  auto file = OpenStateFile(path, max_bytes);
  if (!file) return Fail(file.error());
  return file->ReadAll();
}

}  // namespace tovali::files
