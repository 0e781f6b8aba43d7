// The block store: cache of 256 KiB blocks in memory and on disk, its fetch
// scheduler and its loopback HTTP server.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace tovali::stream {

class Store {
 public:
  // Creates the block folder (0700, with parents) and starts the fetch workers.
  static Result<std::unique_ptr<Store>> New(const std::string& dir, std::int64_t disk_limit);

  // Starts the loopback server on 127.0.0.1.
  Status Start();
  // Evicts the oldest block files beyond the disk limit.
  void Prune();
  // Read-ahead window: 192 MiB when resilient, else 64 MiB.
  void SetResilient(bool resilient);
  void Close();

  std::int64_t LookAhead() const { return look_ahead_.load(); }
  // Bytes read from sources since creation.
  std::int64_t Fetched() const { return fetched_.load(); }
  // Fetch jobs running now.
  int Active() const { return active_.load(); }

 private:
  std::string dir_;
  std::int64_t disk_limit_ = 0;
  std::atomic<std::int64_t> look_ahead_{67108864};
  std::atomic<std::int64_t> fetched_{0};
  std::atomic<int> active_{0};
};

}  // namespace tovali::stream
