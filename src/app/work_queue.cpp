#include "app/work_queue.h"

#include <algorithm>
#include <unordered_set>

namespace tovali::app {

WorkQueue::Videos WorkQueue::VideosOf(const std::vector<remote::Entry>& entries) {
  auto videos = std::make_shared<std::vector<remote::Entry>>();
  for (const auto& entry : entries) {
    if (entry.video && !entry.dir) videos->push_back(entry);
  }
  return videos;
}

WorkQueue::WorkQueue(Videos videos) : videos_(std::move(videos)) {
  MutexLock lock(mu_);
  order_.resize(videos_->size());
  for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = static_cast<std::uint32_t>(i);
}

std::optional<remote::Entry> WorkQueue::Next() {
  MutexLock lock(mu_);
  if (next_ >= order_.size()) return std::nullopt;
  return (*videos_)[order_[next_++]];
}

void WorkQueue::Prioritize(const std::vector<std::string>& paths) {
  const std::unordered_set<std::string> wanted(paths.begin(), paths.end());
  MutexLock lock(mu_);
  std::stable_partition(order_.begin() + static_cast<std::ptrdiff_t>(next_), order_.end(),
                        [&](std::uint32_t at) { return wanted.contains((*videos_)[at].path); });
}

}  // namespace tovali::app
