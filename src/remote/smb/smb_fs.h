// The SMB source's private parts, shared by the source and its range reader.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "base/tasks.h"
#include "remote/fs.h"
#include "remote/smb/smb.h"
#include "remote/smb/smb_connection.h"

namespace tovali::remote::smb {

class SmbFs final : public Fs,
                    public RangeFs,
                    public BoundedRangeFs,
                    public ReadAheadFs,
                    public std::enable_shared_from_this<SmbFs> {
 public:
  SmbFs(Config config, Login login, int max_connections)
      : config_(std::move(config)), login_(std::move(login)), limit_(std::max(1, max_connections)) {}

  void Close() override EXCLUDES(mu_);
  std::string Id() override { return Identity(config_); }
  [[nodiscard]] Result<std::vector<Entry>> List(const ContextPtr& ctx, const std::string& path) override;
  ReadResult ReadAt(const ContextPtr& ctx, const std::string& path, std::span<char> buffer,
                    std::int64_t offset) override;
  [[nodiscard]] Status Rename(const ContextPtr& ctx, const std::string& from, const std::string& to) override;
  [[nodiscard]] Result<std::unique_ptr<RangeReader>> OpenRange(const ContextPtr& ctx, const std::string& path,
                                                               std::int64_t offset) override;
  [[nodiscard]] Result<std::unique_ptr<RangeReader>> OpenRangeTo(const ContextPtr& ctx, const std::string& path,
                                                                 std::int64_t offset, std::int64_t end) override;
  int ReadAheadConcurrency() override { return limit_; }

  // Logs in and reaches the start folder, explaining a refusal.
  [[nodiscard]] Status Check(const ContextPtr& ctx);
  SmbPoolStats Stats() EXCLUDES(mu_);

  // An idle connection, or a new one while there are fewer than the limit;
  // otherwise waits for one to come back. Bounded by the context.
  [[nodiscard]] Result<std::unique_ptr<Connection>> Take(const ContextPtr& ctx) EXCLUDES(mu_);
  // Returns a connection; a broken one, or any after Close, is dropped.
  void Put(std::unique_ptr<Connection> connection) EXCLUDES(mu_);
  // Runs `call` on a pooled connection and hands the connection back to the
  // caller when it succeeds. A connection that waited in the pool may have
  // lost its server meanwhile (a restart, a NAS that slept): the call is then
  // made once more on a new one.
  [[nodiscard]] Result<std::unique_ptr<Connection>> Attempt(const ContextPtr& ctx,
                                                            const std::function<Status(Connection&)>& call);

 private:
  // Wakes every operation waiting for a connection.
  void RaiseChanged() REQUIRES(mu_) {
    changed_->Fire();
    changed_ = std::make_shared<Signal>();
  }

  const Config config_;
  const Login login_;
  const int limit_;
  Mutex mu_;
  std::deque<std::unique_ptr<Connection>> idle_ GUARDED_BY(mu_);
  int used_ GUARDED_BY(mu_) = 0;  // idle and lent
  int made_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  std::shared_ptr<Signal> changed_ GUARDED_BY(mu_) = std::make_shared<Signal>();
};

// Reads one open file in order from a connection lent by the source.
class SmbRange final : public RangeReader {
 public:
  SmbRange(std::shared_ptr<SmbFs> source, std::unique_ptr<Connection> connection, std::unique_ptr<RemoteFile> file,
           ContextPtr ctx, std::int64_t offset, std::int64_t end)
      : source_(std::move(source)), connection_(std::move(connection)), file_(std::move(file)),
        ctx_(std::move(ctx)), position_(offset), end_(end) {}
  ~SmbRange() override;
  [[nodiscard]] Result<std::size_t> Read(std::span<char> buffer) override;

 private:
  std::shared_ptr<SmbFs> source_;
  std::unique_ptr<Connection> connection_;
  std::unique_ptr<RemoteFile> file_;  // closed before the connection goes back
  ContextPtr ctx_;
  std::int64_t position_;
  const std::int64_t end_;
};

// The share a path lies in ("/films/new/a.mkv" is in "films"), empty for "/".
std::string ShareOf(const std::string& path);

}  // namespace tovali::remote::smb
