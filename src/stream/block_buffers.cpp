#include "stream/block_buffers.h"

#include <vector>

#include "base/mutex.h"
#include "stream/file.h"

namespace tovali::stream {
namespace {

class Spares {
 public:
  std::unique_ptr<std::string> Take() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      if (!idle_.empty()) {
        auto buffer = std::move(idle_.back());
        idle_.pop_back();
        return buffer;
      }
    }
    auto buffer = std::make_unique<std::string>();
    buffer->reserve(static_cast<std::size_t>(kBlockSize));
    return buffer;
  }

  void Give(std::string* buffer) EXCLUDES(mu_) {
    std::unique_ptr<std::string> owned(buffer);
    if (owned->capacity() < static_cast<std::size_t>(kBlockSize)) return;
    MutexLock lock(mu_);
    if (idle_.size() < kSpareBuffers) idle_.push_back(std::move(owned));
  }

  std::size_t Count() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return idle_.size();
  }

 private:
  Mutex mu_;
  std::vector<std::unique_ptr<std::string>> idle_ GUARDED_BY(mu_);
};

// Never destroyed: blocks may still be let go while the process exits.
Spares& TheSpares() {
  static auto* spares = new Spares;
  return *spares;
}

}  // namespace

std::shared_ptr<std::string> NewBlockBuffer(std::size_t length) {
  std::unique_ptr<std::string> buffer = TheSpares().Take();
  // The size is returned from the capture: the second argument may be the
  // grown capacity rather than the size asked for.
  buffer->resize_and_overwrite(length, [length](char*, std::size_t) { return length; });
  return std::shared_ptr<std::string>(buffer.release(), [](std::string* done) { TheSpares().Give(done); });
}

std::size_t SpareBlockBuffers() { return TheSpares().Count(); }

}  // namespace tovali::stream
