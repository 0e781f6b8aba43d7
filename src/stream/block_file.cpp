#include "stream/block_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/state_file.h"
#include "stream/block_buffers.h"
#include "stream/block_checksum.h"
#include "stream/file.h"

namespace tovali::stream {
namespace {

constexpr char kMagic[4] = {'T', 'V', 'B', '3'};

void PutLittleEndian(char* out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

FileIdentity IdentityOf(const struct stat& info) { return FileIdentity{info.st_dev, info.st_ino}; }

BlockFileCheck Damaged(const struct stat& info) {
  return BlockFileCheck{BlockFileState::kDamaged, nullptr, IdentityOf(info)};
}

BlockFileCheck Damaged(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return {};
  return Damaged(info);
}

// Reads the block and its trailer with as few calls as the file allows: a
// system call costs a few µs on the machines this runs on, a few per cent of
// a block served from the cache.
bool ReadAll(int fd, char* bytes, std::size_t length, char* trailer) {
  std::size_t done = 0;
  const std::size_t total = length + static_cast<std::size_t>(kBlockTrailerSize);
  while (done < total) {
    iovec parts[2];
    int count = 0;
    if (done < length) parts[count++] = iovec{bytes + done, length - done};
    const std::size_t trailer_from = done > length ? done - length : 0;
    parts[count++] = iovec{trailer + trailer_from, static_cast<std::size_t>(kBlockTrailerSize) - trailer_from};
    ssize_t n = ::preadv(fd, parts, count, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const std::string& bytes, const std::string& trailer) {
  std::size_t written = 0;
  const std::size_t total = bytes.size() + trailer.size();
  while (written < total) {
    iovec parts[2];
    int count = 0;
    if (written < bytes.size()) {
      parts[count++] = iovec{const_cast<char*>(bytes.data()) + written, bytes.size() - written};
    }
    const std::size_t trailer_from = written > bytes.size() ? written - bytes.size() : 0;
    parts[count++] = iovec{const_cast<char*>(trailer.data()) + trailer_from, trailer.size() - trailer_from};
    ssize_t n = ::writev(fd, parts, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string BlockTrailer(std::string_view bytes) {
  std::string trailer(static_cast<std::size_t>(kBlockTrailerSize), '\0');
  std::memcpy(trailer.data(), kMagic, sizeof kMagic);
  PutLittleEndian(trailer.data() + 4, bytes.size(), 4);
  PutLittleEndian(trailer.data() + 8, BlockChecksum(bytes), 8);
  return trailer;
}

BlockFileCheck LookAtBlockFile(const std::string& path, std::int64_t length) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return {};
  if (!S_ISREG(info.st_mode) || info.st_size != BlockFileSize(length)) return Damaged(info);
  return BlockFileCheck{BlockFileState::kGood, nullptr, std::nullopt};
}

BlockFileCheck ReadBlockFile(const std::string& path, std::int64_t length) {
  auto file = files::OpenStateFile(path, static_cast<std::uint64_t>(BlockFileSize(kBlockSize)));
  if (!file) {
    if (file.error().IsNotExist()) return {};
    // Refused: damaged when what is there is not a block file at all; a
    // block file that could not be opened now (no descriptors left, say) is
    // left alone.
    BlockFileCheck seen = LookAtBlockFile(path, length);
    if (seen.state == BlockFileState::kGood) return {};
    return seen;
  }
  const int fd = file->Descriptor();
  if (static_cast<std::int64_t>(file->Size()) != BlockFileSize(length)) return Damaged(fd);
  const auto size = static_cast<std::size_t>(length);
  auto data = TakeBlockBuffer(size);
  std::string trailer(static_cast<std::size_t>(kBlockTrailerSize), '\0');
  // Exactly the size checked against the bound when it was opened; a file
  // cut short since reads short, and is damaged as well.
  if (!ReadAll(fd, data->data(), size, trailer.data())) return Damaged(fd);
  if (trailer != BlockTrailer(*data)) return Damaged(fd);
  return BlockFileCheck{BlockFileState::kGood, std::move(data), std::nullopt};
}

bool WriteBlockFile(const std::string& dir, const std::string& path, const std::string& bytes) {
  std::string temp = dir + "/.block-XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return false;
  bool written = WriteAll(fd, bytes, BlockTrailer(bytes));
  bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

bool RemoveDamagedBlockFile(const std::string& path, const std::optional<FileIdentity>& found) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  if (found && (info.st_dev != found->device || info.st_ino != found->inode)) return false;
  return ::unlink(path.c_str()) == 0;
}

}  // namespace tovali::stream
