// The one way to read back a file from the data or cache folder. Those
// folders are ours, but what lies in them may have been damaged, replaced or
// planted: a symlink, a FIFO that would block an open or a read forever, a
// device, a folder, or a sparse file far bigger than anything we wrote. A
// state file is opened without following a symlink and without waiting,
// checked on the open descriptor to be a regular file within its reader's
// bound, and read no further than that bound. Anything else is refused, and
// callers treat a refusal as they treat a missing file.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace tovali::files {

// An open regular file within its bound. Move-only; closes on destruction.
class StateFile {
 public:
  StateFile(StateFile&& other) noexcept;
  StateFile& operator=(StateFile&& other) noexcept;
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;
  ~StateFile();

  // The size seen on the open descriptor when it was opened.
  std::uint64_t Size() const { return size_; }
  int Descriptor() const { return fd_; }

  // Reads the whole file, never more than the bound it was opened with: a
  // file that grew past it since the open is refused.
  [[nodiscard]] Result<std::string> ReadAll();
  // Reads exactly `length` bytes at `offset`; a shorter file is an
  // unexpected end of file.
  [[nodiscard]] Status ReadAt(std::uint64_t offset, char* out, std::size_t length);

 private:
  friend Result<StateFile> OpenStateFile(const std::string& path, std::uint64_t max_bytes);
  StateFile(std::string path, int fd, std::uint64_t size, std::uint64_t max_bytes)
      : path_(std::move(path)), fd_(fd), size_(size), max_bytes_(max_bytes) {}
  void Close();

  std::string path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint64_t max_bytes_ = 0;
};

// Opens `path` as a state file of at most `max_bytes` bytes. A missing file
// fails with the not-exist kind; a symlink, a FIFO, a socket, a device, a
// folder or a file over the bound fails with the other kind and a sentence
// naming what was found, without blocking and without reading it.
[[nodiscard]] Result<StateFile> OpenStateFile(const std::string& path, std::uint64_t max_bytes);

// OpenStateFile and ReadAll in one call.
[[nodiscard]] Result<std::string> ReadStateFile(const std::string& path, std::uint64_t max_bytes);

}  // namespace tovali::files
