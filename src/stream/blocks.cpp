// The memory list of recent blocks, block files on disk, and pins.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "stream/store.h"

namespace tovali::stream {
namespace {

// Reads a whole block file when its size is exactly `expected`.
BlockData readBlockFile(const std::string& path, std::int64_t expected) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_size != expected) {
    ::close(fd);
    return nullptr;
  }
  auto data = std::make_shared<std::string>();
  const auto length = static_cast<std::size_t>(expected);
  // The size is returned from the capture: the second argument may be the
  // grown capacity rather than the size asked for.
  data->resize_and_overwrite(length, [length](char*, std::size_t) { return length; });
  std::size_t total = 0;
  while (total < data->size()) {
    ssize_t n = ::read(fd, data->data() + total, data->size() - total);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (total != data->size()) return nullptr;
  return data;
}

bool writeAll(int fd, const std::string& data) {
  std::size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string Store::blockPath(const std::string& name) const { return dir_ + "/" + name; }

BlockData Store::cached(const std::string& name) {
  std::lock_guard lock(mu_);
  auto found = memory_.find(name);
  if (found == memory_.end()) return nullptr;
  lru_.splice(lru_.begin(), lru_, found->second);
  return found->second->data;
}

void Store::remember(const std::string& name, const BlockData& data) {
  std::lock_guard lock(mu_);
  auto found = memory_.find(name);
  if (found != memory_.end()) {
    lru_.splice(lru_.begin(), lru_, found->second);
    return;
  }
  lru_.push_front(memoryItem{name, data});
  memory_[name] = lru_.begin();
  if (lru_.size() > MemoryBlocks) {
    memory_.erase(lru_.back().key);
    lru_.pop_back();
  }
}

BlockData Store::readCached(const File& file, std::int64_t index) {
  std::int64_t expected = blockLength(file.Size(), index);
  if (index < 0 || expected <= 0) return nullptr;
  std::string name = blockKey(file.Key, index);
  if (auto data = cached(name)) {
    if (static_cast<std::int64_t>(data->size()) == expected) return data;
    return nullptr;
  }
  auto data = readBlockFile(blockPath(name), expected);
  if (!data) return nullptr;
  remember(name, data);
  return data;
}

bool Store::hasCached(const File& file, std::int64_t index) {
  std::int64_t expected = blockLength(file.Size(), index);
  if (index < 0 || expected <= 0) return false;
  std::string name = blockKey(file.Key, index);
  {
    std::lock_guard lock(mu_);
    if (memory_.contains(name)) return true;
  }
  struct stat info {};
  if (::stat(blockPath(name).c_str(), &info) != 0) return false;
  return S_ISREG(info.st_mode) && info.st_size == expected;
}

bool Store::AllCached(const File& file, const std::vector<std::int64_t>& indices) {
  if (indices.empty()) return false;
  for (std::int64_t index : indices) {
    if (index < 0 || index * BlockSize >= file.Size()) return false;
    if (!hasCached(file, index)) return false;
  }
  return true;
}

std::function<void()> Store::Pin(const File& file, const std::vector<std::int64_t>& indices) {
  std::vector<std::string> names;
  names.reserve(indices.size());
  for (std::int64_t index : indices) names.push_back(blockKey(file.Key, index));
  {
    std::lock_guard prune_lock(pruneMu_);
    std::lock_guard lock(mu_);
    for (const auto& name : names) ++pins_[name];
  }
  auto released = std::make_shared<std::once_flag>();
  return [this, names = std::move(names), released] {
    std::call_once(*released, [&] {
      std::lock_guard lock(mu_);
      for (const auto& name : names) {
        auto found = pins_.find(name);
        if (found == pins_.end()) continue;
        if (--found->second < 1) pins_.erase(found);
      }
    });
  };
}

void Store::storeOnDisk(const std::string& name, const BlockData& data) {
  std::string temp = dir_ + "/.block-XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd >= 0) {
    bool written = writeAll(fd, *data);
    bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temp.c_str(), blockPath(name).c_str()) != 0) {
      ::unlink(temp.c_str());
    }
  }
  std::int64_t stored = writes_.fetch_add(1) + 1;
  if (stored % PruneEvery == 0) {
    std::lock_guard lock(mu_);
    prunePending_ = true;
    pruneWake_.notify_all();
  }
}

}  // namespace tovali::stream
