/*
 * Reads a state file piece by piece from a position kept in each object. Every read passes that
 * position to pread, which leaves the descriptor's own offset alone, so requests sharing the
 * descriptor do not disturb each other.
 */
#include "base/state_file_content.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>

namespace tovali::http {

StateFileContent::StateFileContent(std::shared_ptr<const files::StateFile> file, std::string path)
    : file_(std::move(file)), size_(static_cast<std::int64_t>(file_->Size())), path_(std::move(path)) {}

Result<std::size_t> StateFileContent::Read(std::span<char> buffer) {
  if (pos_ >= size_) return Fail(errors::Eof());
  std::size_t want = static_cast<std::size_t>(
      std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), size_ - pos_));
  while (true) {
    ssize_t n = ::pread(file_->Descriptor(), buffer.data(), want, pos_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(errors::FromErrno(errno, "read", path_));
    // Shorter than it was when opened: the response cannot be completed.
    if (n == 0) return Fail(errors::UnexpectedEof());
    // A read may return less than was asked for; the next call goes on from here.
    pos_ += n;
    return static_cast<std::size_t>(n);
  }
}

Result<std::int64_t> StateFileContent::Seek(std::int64_t offset, SeekOrigin origin) {
  std::int64_t base = origin == SeekOrigin::kStart ? 0 : origin == SeekOrigin::kCurrent ? pos_ : size_;
  if (base + offset < 0) return Fail("seek: negative position");
  // A position past the end is accepted, and the next Read then reports the end of file.
  pos_ = base + offset;
  return pos_;
}

}  // namespace tovali::http
