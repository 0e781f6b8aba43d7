// What may lie under the name of a file the program keeps in its data or
// cache folder besides the file it wrote: each shape is planted in place of
// a reader's file, and the reader must answer at once as if the file were
// missing or damaged, without waiting on it or reading it whole.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace tovali::testing {

enum class Shape { kFifo, kLinkToFifo, kLinkToZero, kFolder, kSparse, kTruncated, kRandomBytes };

inline const std::vector<Shape>& AllShapes() {
  static const std::vector<Shape> shapes = {Shape::kFifo,   Shape::kLinkToFifo, Shape::kLinkToZero,
                                            Shape::kFolder, Shape::kSparse,     Shape::kTruncated,
                                            Shape::kRandomBytes};
  return shapes;
}

inline const char* ShapeName(Shape shape) {
  switch (shape) {
    case Shape::kFifo: return "named pipe";
    case Shape::kLinkToFifo: return "link to a named pipe";
    case Shape::kLinkToZero: return "link to /dev/zero";
    case Shape::kFolder: return "folder";
    case Shape::kSparse: return "sparse 1 GiB file";
    case Shape::kTruncated: return "truncated file";
    case Shape::kRandomBytes: return "random bytes";
  }
  return "?";
}

// Whether the shape is something other than a regular file of a sensible
// size, which the safe reader refuses before reading a byte.
inline bool Refused(Shape shape) { return shape != Shape::kTruncated && shape != Shape::kRandomBytes; }
// Whether it is no regular file at all, refused whatever the reader's bound.
inline bool NotRegular(Shape shape) { return Refused(shape) && shape != Shape::kSparse; }

// Puts `shape` at `path` (which must not exist). `valid` is what the reader
// would find there normally, cut in half for the truncated shape; a pipe a
// link points to goes to `aside`, outside the program's folders.
inline bool Plant(const std::string& path, Shape shape, const std::string& valid, const std::string& aside) {
  switch (shape) {
    case Shape::kFifo:
      return ::mkfifo(path.c_str(), 0600) == 0;
    case Shape::kLinkToFifo: {
      const std::string fifo = aside + "/pipe-" + std::to_string(::getpid()) + "-" +
                               std::to_string(std::hash<std::string>{}(path));
      return ::mkfifo(fifo.c_str(), 0600) == 0 && ::symlink(fifo.c_str(), path.c_str()) == 0;
    }
    case Shape::kLinkToZero:
      return ::symlink("/dev/zero", path.c_str()) == 0;
    case Shape::kFolder:
      return ::mkdir(path.c_str(), 0700) == 0;
    case Shape::kSparse: {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) return false;
      bool sized = ::ftruncate(fd, off_t{1} << 30) == 0;
      ::close(fd);
      return sized;
    }
    case Shape::kTruncated:
    case Shape::kRandomBytes: {
      std::string data = valid.substr(0, valid.size() / 2);
      if (shape == Shape::kRandomBytes) {
        std::mt19937 random(7);
        data.resize(4096);
        for (char& c : data) c = static_cast<char>(random());
      }
      std::ofstream out(path, std::ios::binary);
      out << data;
      return static_cast<bool>(out);
    }
  }
  return false;
}

// A description of what is at `path` without following a link or opening
// it: the kind, and the link's target or the file's size and bytes' hash.
inline std::string Describe(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return "missing";
  if (S_ISLNK(info.st_mode)) {
    char target[4096];
    ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    return "link to " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  if (S_ISFIFO(info.st_mode)) return "pipe";
  if (S_ISDIR(info.st_mode)) return "folder";
  if (!S_ISREG(info.st_mode)) return "other";
  std::string described = "file of " + std::to_string(info.st_size) + " bytes";
  if (info.st_size <= (1 << 20)) {
    std::ifstream in(path, std::ios::binary);
    described += " hashing to " + std::to_string(std::hash<std::string>{}(
                                      std::string(std::istreambuf_iterator<char>(in), {})));
  }
  return described;
}

}  // namespace tovali::testing
