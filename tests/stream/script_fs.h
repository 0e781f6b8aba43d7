// A scripted source for the stream cache tests: deterministic content,
// a log of every read and open, gates that hold reads until released, and a
// hook that can shorten, fail or delay single reads.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/tasks.h"
#include "remote/fs.h"
#include "stream/store.h"

namespace tovali::stream {

namespace test {

// Byte `offset` of every scripted file.
inline char ByteAt(std::int64_t offset) {
  return static_cast<char>((offset * 131 + offset / kBlockSize * 7) & 0xff);
}

inline std::string expected(std::int64_t offset, std::int64_t length) {
  std::string bytes(static_cast<std::size_t>(length), '\0');
  for (std::int64_t i = 0; i < length; ++i) bytes[static_cast<std::size_t>(i)] = ByteAt(offset + i);
  return bytes;
}

// Polls `condition` every 5 ms for at most `limit`.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

struct ReadEvent {
  std::string path;
  std::int64_t offset;
  std::int64_t length;
};

class ScriptFs : public remote::Fs {
 public:
  // What a hook decides for one read: pass it on, or answer it.
  struct Outcome {
    bool answer = false;
    std::size_t count = 0;  // bytes delivered when answering
    Status status;
  };
  using Hook = std::function<Outcome(const ReadEvent& event, int call)>;

  explicit ScriptFs(std::int64_t size, std::string id = "script") : size_(size), id_(std::move(id)) {}

  void Close() override {}
  std::string Id() override { return id_; }
  Result<std::vector<remote::Entry>> List(const ContextPtr&, const std::string&) override {
    return std::vector<remote::Entry>{};
  }
  Status Rename(const ContextPtr&, const std::string&, const std::string&) override { return {}; }

  remote::ReadResult ReadAt(const ContextPtr& ctx, const std::string& path, std::span<char> buffer,
                            std::int64_t offset) override {
    return deliver(ctx, ReadEvent{path, offset, static_cast<std::int64_t>(buffer.size())}, buffer);
  }

  // Holds every read of `path` until release(path).
  void hold(const std::string& path) {
    std::lock_guard lock(mu_);
    gates_[path] = std::make_shared<Signal>();
  }
  void release(const std::string& path) {
    std::shared_ptr<Signal> gate;
    {
      std::lock_guard lock(mu_);
      gate = gates_[path];
      gates_.erase(path);
    }
    if (gate) gate->Fire();
  }
  void ReleaseAll() {
    std::map<std::string, std::shared_ptr<Signal>> gates;
    {
      std::lock_guard lock(mu_);
      gates.swap(gates_);
    }
    for (auto& [path, gate] : gates) gate->Fire();
  }
  void SetHook(Hook hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }

  std::vector<ReadEvent> reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }
  std::vector<ReadEvent> ReadsOf(const std::string& path) {
    std::vector<ReadEvent> matching;
    for (auto& event : reads()) {
      if (event.path == path) matching.push_back(event);
    }
    return matching;
  }
  int running() const { return running_.load(); }

  remote::Entry entry(const std::string& path) const {
    return remote::Entry{path.substr(path.rfind('/') + 1), path, size_, 1'700'000'000'000'000'000,
                         false, true};
  }

 protected:
  // Records the read, waits at its gate, applies the hook, then fills the buffer.
  remote::ReadResult deliver(const ContextPtr& ctx, const ReadEvent& event, std::span<char> buffer) {
    std::shared_ptr<Signal> gate;
    Hook hook;
    int call;
    {
      std::lock_guard lock(mu_);
      reads_.push_back(event);
      call = static_cast<int>(reads_.size());
      if (auto found = gates_.find(event.path); found != gates_.end()) gate = found->second;
      hook = hook_;
    }
    ++running_;
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { --n; }
    } leave{running_};
    if (gate && !gate->Wait(ctx)) return {0, Fail(ctx->Err())};
    if (hook) {
      Outcome outcome = hook(event, call);
      if (outcome.answer) {
        fill(event.offset, buffer.first(std::min(outcome.count, buffer.size())));
        return {std::min(outcome.count, buffer.size()), outcome.status};
      }
    }
    if (event.offset >= size_) return {0, Fail(errors::Eof())};
    std::size_t count = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), size_ - event.offset));
    fill(event.offset, buffer.first(count));
    if (count < buffer.size()) return {count, Fail(errors::Eof())};
    return {count, {}};
  }

  static void fill(std::int64_t offset, std::span<char> buffer) {
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = ByteAt(offset + static_cast<std::int64_t>(i));
  }

  const std::int64_t size_;
  const std::string id_;
  std::mutex mu_;
  std::vector<ReadEvent> reads_;                                // guarded by mu_
  std::map<std::string, std::shared_ptr<Signal>> gates_;        // guarded by mu_
  Hook hook_;                                                   // guarded by mu_
  std::atomic<int> running_{0};
};

// Adds ranged opening; every open is logged as (offset, end), end −1 when unbounded.
class ScriptRangeFs : public ScriptFs, public remote::RangeFs {
 public:
  using ScriptFs::ScriptFs;

  Result<std::unique_ptr<remote::RangeReader>> OpenRange(const ContextPtr& ctx,
                                                         const std::string& path,
                                                         std::int64_t offset) override {
    return open(ctx, path, offset, -1);
  }

  std::vector<std::pair<std::int64_t, std::int64_t>> opens() {
    std::lock_guard lock(mu_);
    return opens_;
  }

 protected:
  class Stream final : public remote::RangeReader {
   public:
    Stream(ScriptRangeFs& fs, ContextPtr ctx, std::string path, std::int64_t offset, std::int64_t end)
        : fs_(fs), ctx_(std::move(ctx)), path_(std::move(path)), offset_(offset), end_(end) {}
    Result<std::size_t> Read(std::span<char> buffer) override {
      if (ended_) return Fail(*ended_);
      std::int64_t end = end_ < 0 ? fs_.size_ : end_;
      if (offset_ >= end) return Fail(errors::Eof());
      auto want = std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), end - offset_);
      auto got = fs_.deliver(ctx_, ReadEvent{path_, offset_, want}, buffer.first(static_cast<std::size_t>(want)));
      offset_ += static_cast<std::int64_t>(got.count);
      // An error after some bytes is reported by the next read, as a stream does.
      if (!got.status) ended_ = got.status.error();
      if (got.count > 0) return got.count;
      return Fail(ended_ ? *ended_ : errors::Eof());
    }

   private:
    ScriptRangeFs& fs_;
    ContextPtr ctx_;
    std::string path_;
    std::int64_t offset_;
    std::int64_t end_;  // −1: the end of the file
    std::optional<Error> ended_;
  };

  Result<std::unique_ptr<remote::RangeReader>> open(const ContextPtr& ctx, const std::string& path,
                                                    std::int64_t offset, std::int64_t end) {
    {
      std::lock_guard lock(mu_);
      opens_.emplace_back(offset, end);
    }
    return std::unique_ptr<remote::RangeReader>(std::make_unique<Stream>(*this, ctx, path, offset, end));
  }

  std::vector<std::pair<std::int64_t, std::int64_t>> opens_;  // guarded by mu_
};

class ScriptBoundedFs final : public ScriptRangeFs, public remote::BoundedRangeFs {
 public:
  using ScriptRangeFs::ScriptRangeFs;
  Result<std::unique_ptr<remote::RangeReader>> OpenRangeTo(const ContextPtr& ctx,
                                                           const std::string& path,
                                                           std::int64_t offset,
                                                           std::int64_t end) override {
    return open(ctx, path, offset, end);
  }
};

class ScriptLimitedFs final : public ScriptFs, public remote::ReadAheadFs {
 public:
  ScriptLimitedFs(std::int64_t size, int concurrency) : ScriptFs(size), concurrency_(concurrency) {}
  int ReadAheadConcurrency() override { return concurrency_; }

 private:
  int concurrency_;
};

// A fresh block folder under the temporary directory, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tovali-stream-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string blocks() const { return path_ + "/blocks"; }

 private:
  std::string path_;
};

// Occupies all 8 workers with foreground jobs held at a gate, so that later
// jobs stay queued until release().
// A scripted source whose files are on this computer's disk.
class OnDiskScriptFs : public ScriptFs, public remote::OnDiskFs {
 public:
  using ScriptFs::ScriptFs;
};

class BusyWorkers {
 public:
  // Each instance is its own source, so its blocks are never cached already.
  explicit BusyWorkers(Scheduler& scheduler)
      : fs_(std::make_shared<ScriptFs>(kBlockSize * 8, "busy" + std::to_string(++instances))) {
    for (int i = 0; i < kWorkers; ++i) {
      std::string path = "/busy/" + std::to_string(i);
      fs_->hold(path);
      remote::Entry entry = fs_->entry(path);
      File file{fs_, entry, Store::Key(*fs_, entry)};
      scheduler.Enqueue(ctx_, file, 0, 1, Priority::kForeground);
    }
    ok_ = eventually([&] { return fs_->running() == kWorkers; });
  }
  explicit BusyWorkers(Store& store) : BusyWorkers(store.Fetches()) {}
  ~BusyWorkers() { release(); }
  bool ok() const { return ok_; }
  void ReleaseOne(int i) { fs_->release("/busy/" + std::to_string(i)); }
  void release() { fs_->ReleaseAll(); }

 private:
  static inline std::atomic<int> instances{0};
  std::shared_ptr<ScriptFs> fs_;
  ContextPtr ctx_ = Context::Background();
  bool ok_ = false;
};

}  // namespace test
}  // namespace tovali::stream
