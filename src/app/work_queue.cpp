#include "app/work_queue.h"

#include <algorithm>

namespace tovali::app {

WorkQueue::WorkQueue(const std::vector<remote::Entry>& entries) {
  MutexLock lock(mu_);
  for (const auto& entry : entries) {
    if (entry.video && !entry.dir) pending_.push_back(entry);
  }
}

std::optional<remote::Entry> WorkQueue::Next() {
  MutexLock lock(mu_);
  while (!pending_.empty()) {
    remote::Entry entry = std::move(pending_.front());
    pending_.erase(pending_.begin());
    if (done_.insert(entry.path).second) return entry;
  }
  return std::nullopt;
}

void WorkQueue::Prioritize(const std::vector<std::string>& paths) {
  const std::unordered_set<std::string> wanted(paths.begin(), paths.end());
  MutexLock lock(mu_);
  std::stable_partition(pending_.begin(), pending_.end(),
                        [&](const remote::Entry& entry) { return wanted.contains(entry.path); });
}

}  // namespace tovali::app
