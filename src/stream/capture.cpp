#include "stream/capture.h"

namespace tovali::stream {

Status Capture::Record(std::int64_t index) {
  MutexLock lock(mu_);
  if (ctx_->Done()) return Fail(ctx_->Err());
  if (blocks_.contains(index)) return {};
  if (static_cast<int>(blocks_.size()) >= limit_) {
    Error budget("seek preparation exceeded its 64 MiB budget");
    err_ = budget;
    return Fail(budget);
  }
  blocks_.emplace(index, false);
  return {};
}

void Capture::Complete(std::int64_t index) {
  MutexLock lock(mu_);
  blocks_[index] = true;
}

std::optional<Error> Capture::Err() {
  MutexLock lock(mu_);
  return err_;
}

std::vector<std::int64_t> Capture::Blocks() {
  MutexLock lock(mu_);
  std::vector<std::int64_t> delivered;
  for (const auto& [index, done] : blocks_) {
    if (done) delivered.push_back(index);
  }
  return delivered;  // std::map keeps them ascending
}

}  // namespace tovali::stream
