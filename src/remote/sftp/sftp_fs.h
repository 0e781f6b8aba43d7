// The SFTP source's private parts, shared by the source and its range reader.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <string>

#include "base/cancellable_lock.h"
#include "base/mutex.h"
#include "remote/fs.h"
#include "remote/sftp/sftp_session.h"

namespace tovali::remote::sftp {

// The most read requests in flight for one open file, and their size.
inline constexpr std::size_t kMaxInFlight = 32;
inline constexpr std::uint32_t kChunkSize = 65536;

class SftpFs final : public Fs, public RangeFs, public BoundedRangeFs, public std::enable_shared_from_this<SftpFs> {
 public:
  SftpFs(Config config, std::string hosts_file)
      : config_(std::move(config)), hosts_file_(std::move(hosts_file)) {}
  ~SftpFs() override;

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

  // The one entry to the connection: connects when there is none or the
  // last one ended, and moves the connection's deadline to Deadline(ctx).
  [[nodiscard]] Result<std::shared_ptr<Session>> Client(const ContextPtr& ctx) EXCLUDES(mu_);
  // Drops `session` when `error` means the connection is gone.
  void Failed(const std::shared_ptr<Session>& session, const Error& error);

 private:
  [[nodiscard]] Result<std::unique_ptr<RangeReader>> OpenReader(const ContextPtr& ctx, const std::string& path,
                                                                std::int64_t offset, std::int64_t end,
                                                                std::int64_t ahead);
  // The current connection when it is still up.
  std::shared_ptr<Session> Current(const ContextPtr& ctx) REQUIRES(mu_);

  const Config config_;
  const std::string hosts_file_;
  // Held across dialling and the handshake, so that concurrent callers wait
  // for one connection attempt instead of dialling several; its waiters
  // give up with their context.
  CancellableMutex connect_mu_;
  Mutex mu_;
  std::shared_ptr<Session> session_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

// Reads one open file in order up to `end`, keeping read requests in flight
// ahead of the position so that the round trips overlap.
class Pipeline {
 public:
  Pipeline(std::unique_ptr<RemoteFile> file, std::int64_t offset,
           std::int64_t end = std::numeric_limits<std::int64_t>::max())
      : file_(std::move(file)), position_(offset), next_(offset), end_(end) {}

  // Up to buffer.size() bytes (at least one), or the eof error at the end of
  // the file or of the range. Requests reach at most `ahead` bytes beyond
  // the buffer's end.
  [[nodiscard]] Result<std::size_t> Read(const ContextPtr& ctx, std::span<char> buffer, std::int64_t ahead);
  const std::shared_ptr<Session>& SharedSession() const { return file_->SharedSession(); }

 private:
  std::unique_ptr<RemoteFile> file_;
  std::int64_t position_;  // next byte handed out
  std::int64_t next_;      // next byte to request
  const std::int64_t end_;
  std::deque<std::shared_ptr<Request>> inflight_;
  std::string leftover_;  // bytes of the last answer not yet handed out
  std::size_t leftover_at_ = 0;
  bool eof_ = false;
};

// Whether an error means the connection is gone.
bool ConnectionLost(const Error& error);

}  // namespace tovali::remote::sftp
