// Registering captures: each gets its own id and loopback URL.
#include "stream/store.h"

namespace tovali::stream {

CaptureRun Store::newCapture(const ContextPtr& ctx, const File& file, bool urgent) {
  auto capture = std::make_shared<stream::Capture>(ctx, file, urgent);
  std::string id;
  {
    std::lock_guard lock(mu_);
    id = std::to_string(++serial_);
    captures_[id] = capture;
  }
  CaptureRun run;
  run.URL = URL(file, true) + "&capture=" + id;
  run.capture = capture;
  run.release = [this, id, released = std::make_shared<std::once_flag>()] {
    std::call_once(*released, [&] {
      std::lock_guard lock(mu_);
      captures_.erase(id);
    });
  };
  return run;
}

CaptureRun Store::Capture(const ContextPtr& ctx, const File& file) {
  return newCapture(ctx, file, false);
}

CaptureRun Store::CaptureStartup(const ContextPtr& ctx, const File& file) {
  return newCapture(ctx, file, true);
}

std::shared_ptr<stream::Capture> Store::findCapture(const std::string& id) {
  std::lock_guard lock(mu_);
  auto found = captures_.find(id);
  return found == captures_.end() ? nullptr : found->second;
}

}  // namespace tovali::stream
