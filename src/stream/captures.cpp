// Registering captures: each gets its own id and loopback URL.
#include <mutex>

#include "stream/loopback.h"

namespace tovali::stream {

CaptureRun Loopback::RegisterCapture(const ContextPtr& ctx, const File& file, bool urgent) {
  auto capture = std::make_shared<Capture>(ctx, file, urgent);
  std::string id;
  {
    MutexLock lock(mu_);
    id = std::to_string(++serial_);
    captures_[id] = capture;
  }
  CaptureRun run;
  run.url = Url(file, true) + "&capture=" + id;
  run.capture = capture;
  run.release = [this, id, released = std::make_shared<std::once_flag>()] {
    std::call_once(*released, [&] {
      MutexLock lock(mu_);
      captures_.erase(id);
    });
  };
  return run;
}

std::shared_ptr<Capture> Loopback::FindCapture(const std::string& id) {
  MutexLock lock(mu_);
  auto found = captures_.find(id);
  return found == captures_.end() ? nullptr : found->second;
}

}  // namespace tovali::stream
