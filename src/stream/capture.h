// A capture watches one child process (ffmpeg, ffprobe) reading a file through
// its own loopback URL: it caps how many distinct blocks the run may touch,
// ties the run's reads to the caller's scope and lists the blocks delivered.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "stream/file.h"

namespace tovali::stream {

// The most distinct blocks one capture may admit: 64 MiB.
inline constexpr int kCaptureLimit = 256;

class Capture {
 public:
  Capture(ContextPtr ctx, File file, bool urgent)
      : ctx_(std::move(ctx)), file_(std::move(file)), urgent_(urgent) {}

  // Admits a block before a reader fetches it; fails once the scope ended or
  // when a new block would exceed the budget.
  Status Record(std::int64_t index) EXCLUDES(mu_);
  // Marks a block as delivered.
  void Complete(std::int64_t index);
  // The budget error, once it happened.
  std::optional<Error> Err();
  // Delivered block indices, ascending.
  std::vector<std::int64_t> Blocks();

  const ContextPtr& Ctx() const { return ctx_; }
  const File& Source() const { return file_; }
  bool Urgent() const { return urgent_; }

 private:
  const ContextPtr ctx_;
  const File file_;
  const bool urgent_;
  const int limit_ = kCaptureLimit;
  Mutex mu_;
  std::map<std::int64_t, bool> blocks_ GUARDED_BY(mu_);  // true once delivered
  std::optional<Error> err_ GUARDED_BY(mu_);
};

// What Store::Capture and Store::CaptureStartup hand back.
struct CaptureRun {
  std::string url;                    // the loopback URL the child process opens
  std::shared_ptr<Capture> capture;   // stays valid for Err and Blocks after release
  std::function<void()> release;      // unregisters the URL; later requests get 404
};

}  // namespace tovali::stream
