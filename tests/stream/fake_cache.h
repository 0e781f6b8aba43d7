// A cache held entirely in memory, for running the scheduler alone: it keeps
// what the scheduler hands it and logs the order of Remember and Persist.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "stream/cache.h"

namespace tovali::stream::test {

class FakeCache final : public Cache {
 public:
  BlockData ReadCached(const File& file, std::int64_t index) override {
    std::lock_guard lock(mu_);
    auto found = blocks_.find(BlockKey(file.key, index));
    return found == blocks_.end() ? nullptr : found->second;
  }
  bool Stored(const File& file, std::int64_t index) override { return ReadCached(file, index) != nullptr; }
  bool InMemory(const File& file, std::int64_t index) override { return Stored(file, index); }
  void Remember(const File& file, std::int64_t index, const BlockData& data) override {
    std::lock_guard lock(mu_);
    blocks_.emplace(BlockKey(file.key, index), data);
    log_.push_back("remember " + std::to_string(index));
  }
  void Persist(const File& file, std::int64_t index, const BlockData& data) override {
    std::lock_guard lock(mu_);
    log_.push_back("persist " + std::to_string(index));
  }

  void Passed(const File&, std::int64_t) override {}

  // Puts a block in the cache as if fetched earlier.
  void Put(const File& file, std::int64_t index, std::string bytes) {
    std::lock_guard lock(mu_);
    blocks_[BlockKey(file.key, index)] = std::make_shared<const std::string>(std::move(bytes));
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, BlockData> blocks_;  // guarded by mu_
  std::vector<std::string> log_;             // guarded by mu_
};

}  // namespace tovali::stream::test
