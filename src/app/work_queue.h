// The work list of one listing's background workers: videos in the order
// they should be done, each handed out once, reordered as the user scrolls.
#pragma once

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/mutex.h"
#include "remote/entry.h"

namespace tovali::app {

class WorkQueue {
 public:
  // Keeps the entries that are videos, in listing order.
  explicit WorkQueue(const std::vector<remote::Entry>& entries);

  // The next entry not handed out yet, or none when the list is done.
  std::optional<remote::Entry> Next() EXCLUDES(mu_);
  // Moves the entries whose path is among `paths` to the front, each group
  // keeping its order; what was handed out stays handed out.
  void Prioritize(const std::vector<std::string>& paths) EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::vector<remote::Entry> pending_ GUARDED_BY(mu_);
  std::unordered_set<std::string> done_ GUARDED_BY(mu_);
};

}  // namespace tovali::app
