// The work list of one listing's background workers: videos in the order
// they should be done, each handed out once, reordered as the user scrolls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "remote/entry.h"

namespace tovali::app {

class WorkQueue {
 public:
  // A listing's videos, shared by its queues: a folder of 100,000 videos is
  // kept once, not once per worker.
  using Videos = std::shared_ptr<const std::vector<remote::Entry>>;
  // The entries that are videos, in listing order.
  static Videos VideosOf(const std::vector<remote::Entry>& entries);

  explicit WorkQueue(Videos videos);
  // Keeps the entries that are videos, in listing order.
  explicit WorkQueue(const std::vector<remote::Entry>& entries) : WorkQueue(VideosOf(entries)) {}

  // The next entry not handed out yet, or none when the list is done.
  std::optional<remote::Entry> Next() EXCLUDES(mu_);
  // Moves the entries whose path is among `paths` to the front, each group
  // keeping its order; what was handed out stays handed out.
  void Prioritize(const std::vector<std::string>& paths) EXCLUDES(mu_);

 private:
  const Videos videos_;
  Mutex mu_;
  // Positions in videos_: those before next_ were handed out, the rest wait in order.
  std::vector<std::uint32_t> order_ GUARDED_BY(mu_);
  std::size_t next_ GUARDED_BY(mu_) = 0;
};

}  // namespace tovali::app
