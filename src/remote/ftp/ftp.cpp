#include "remote/ftp/ftp.h"

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <cctype>
#include <deque>

#include "base/files.h"
#include "base/mutex.h"
#include "base/paths.h"
#include "base/tasks.h"
#include "base/thread_annotations.h"
#include "remote/ftp/ftp_client.h"
#include "remote/listing.h"

namespace tovali::remote {
namespace {

using namespace std::chrono_literals;

constexpr auto kDialTimeout = 15s;
// How long the server may take to end a transfer, read to its end or cut
// off, before the connection is given up instead of reused.
constexpr auto kFinishTimeout = 250ms;

// One connection lent to one operation.
struct FtpLease {
  std::unique_ptr<FtpClient> client;
  ContextPtr ctx;  // the operation holding the lease; its data connections dial under it
  Clock::time_point idle_since;  // when it came back to the pool
};

class FtpFs;

// The reader of OpenRange: the data connection of one download.
class FtpRange final : public RangeReader {
 public:
  FtpRange(std::shared_ptr<FtpFs> f, std::unique_ptr<FtpLease> lease,
           std::unique_ptr<TcpConn> data, ContextPtr ctx);
  ~FtpRange() override;
  Result<std::size_t> Read(std::span<char> buffer) override;

 private:
  std::shared_ptr<FtpFs> f_;
  std::unique_ptr<FtpLease> lease_;
  std::unique_ptr<TcpConn> data_;
  ContextPtr ctx_;
  AfterDone stop_;
  bool eof_ = false;
};

class FtpFs final : public Fs, public RangeFs, public std::enable_shared_from_this<FtpFs> {
 public:
  FtpFs(Config config, int max_connections, Clock::duration idle_close)
      : config_(std::move(config)), idle_close_(idle_close), limit_(max_connections),
        closer_([this] { CloseIdle(); }) {}
  ~FtpFs() override {
    {
      MutexLock lock(mu_);
      ending_ = true;
    }
    idle_cv_.notify_all();
    closer_.join();
  }

  void Close() override;
  std::string Id() override { return Identity(config_); }
  Result<std::vector<Entry>> List(const ContextPtr& ctx, const std::string& path) override;
  ReadResult ReadAt(const ContextPtr& ctx, const std::string& path, std::span<char> buffer,
                    std::int64_t offset) override;
  Status Rename(const ContextPtr& ctx, const std::string& from, const std::string& to) override;
  Result<std::unique_ptr<RangeReader>> OpenRange(const ContextPtr& ctx, const std::string& path,
                                                 std::int64_t offset) override;

  Result<std::unique_ptr<FtpLease>> Take(const ContextPtr& ctx) EXCLUDES(mu_);
  void Put(std::unique_ptr<FtpLease> lease) EXCLUDES(mu_);
  void Discard(std::unique_ptr<FtpLease> lease) EXCLUDES(mu_);
  FtpPoolStats Stats() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return {used_, static_cast<int>(pool_.size()), limit_, logins_};
  }

 private:
  Result<std::unique_ptr<FtpLease>> Dial(const ContextPtr& ctx) EXCLUDES(mu_);
  // Runs on closer_: closes the connections left idle for idle_close_.
  void CloseIdle() EXCLUDES(mu_);
  // Wakes every operation waiting for a connection.
  void RaiseChanged() REQUIRES(mu_) {
    changed_->Fire();
    changed_ = std::make_shared<Signal>();
  }

  const Config config_;
  const Clock::duration idle_close_;
  Mutex mu_;
  // Idle leases in the order they came back; the latest is lent first, so
  // that connections beyond what the operations need stay idle and close.
  std::deque<std::unique_ptr<FtpLease>> pool_ GUARDED_BY(mu_);
  int used_ GUARDED_BY(mu_) = 0;                               // existing connections
  int limit_ GUARDED_BY(mu_);                                  // never grows, never below 1
  int logins_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  bool ending_ GUARDED_BY(mu_) = false;  // the source is being destroyed
  std::shared_ptr<Signal> changed_ GUARDED_BY(mu_) = std::make_shared<Signal>();
  std::condition_variable_any idle_cv_;  // a lease came back, or the source closes
  std::thread closer_;  // last: it starts once everything above is made
};

Result<std::unique_ptr<FtpLease>> FtpFs::Take(const ContextPtr& ctx) {
  if (auto status = ctx->Check(); !status) return Fail(status.error());
  for (;;) {
    std::unique_ptr<FtpLease> idle;
    bool dial = false;
    std::shared_ptr<Signal> changed;
    {
      MutexLock lock(mu_);
      if (closed_) return Fail("Connection closed");
      if (!pool_.empty()) {
        idle = std::move(pool_.back());
        pool_.pop_back();
      } else if (used_ < limit_) {
        ++used_;
        dial = true;
      } else {
        changed = changed_;
      }
    }
    if (idle) {
      idle->ctx = ctx;
      idle->client->SetDeadline(Deadline(ctx));
      return idle;
    }
    if (dial) return Dial(ctx);
    if (!changed->Wait(ctx)) return Fail(ctx->Err());
  }
}

Result<std::unique_ptr<FtpLease>> FtpFs::Dial(const ContextPtr& ctx) {
  auto lease = std::make_unique<FtpLease>();
  lease->ctx = ctx;
  Status result;
  auto control = TcpConn::Dial(ctx, config_.host, config_.port, kDialTimeout);
  if (control) {
    TcpConn* raw = control->get();
    raw->SetDeadline(Deadline(ctx));
    // Ending the context while the server greets or logs us in closes the connection.
    AfterDone hang_up = ctx->WhenDone([raw] { raw->Shutdown(); });
    FtpLease* owner = lease.get();
    auto client = FtpClient::Start(std::move(*control), [owner](const std::string& host, int port) {
      return TcpConn::Dial(owner->ctx, host, port, kDialTimeout);
    });
    if (client) {
      (*client)->SetDeadline(Deadline(ctx));
      result = (*client)->Login(config_.user, config_.password);
      if (result) lease->client = std::move(*client);
    } else {
      result = Fail(client.error());
    }
  } else {
    result = Fail(control.error());
  }
  if (!result && ctx->Done()) result = Fail(ctx->Err());
  MutexLock lock(mu_);
  if (result) {
    ++logins_;
    return lease;
  }
  if (result.error().Is(ErrorKind::kResourceExhausted)) {
    limit_ = std::max(1, std::min(limit_, used_ - 1));
  }
  --used_;
  RaiseChanged();
  return Fail(result.error());
}

void FtpFs::Put(std::unique_ptr<FtpLease> lease) {
  // A connection hung up by the end of its operation's context, or one that
  // lost step with the server, is no use to the next operation.
  if (!lease->client->Usable()) {
    Discard(std::move(lease));
    return;
  }
  {
    MutexLock lock(mu_);
    if (closed_) {
      lease.reset();
      --used_;
    } else {
      lease->idle_since = Clock::now();
      pool_.push_back(std::move(lease));
    }
    RaiseChanged();
  }
  idle_cv_.notify_all();
}

void FtpFs::CloseIdle() {
  for (;;) {
    std::deque<std::unique_ptr<FtpLease>> expired;
    {
      MutexLock lock(mu_);
      for (;;) {
        if (closed_ || ending_) return;
        if (pool_.empty()) {
          idle_cv_.wait(mu_);
          continue;
        }
        const auto due = pool_.front()->idle_since + idle_close_;
        if (Clock::now() >= due) break;
        idle_cv_.wait_until(mu_, due);
      }
      const auto now = Clock::now();
      while (!pool_.empty() && now >= pool_.front()->idle_since + idle_close_) {
        expired.push_back(std::move(pool_.front()));
        pool_.pop_front();
        --used_;
      }
      RaiseChanged();
    }
    // Closed outside the lock: a server's limit on connections per address
    // now has room for the user's other programs.
    expired.clear();
  }
}

void FtpFs::Discard(std::unique_ptr<FtpLease> lease) {
  lease.reset();
  MutexLock lock(mu_);
  --used_;
  RaiseChanged();
}

void FtpFs::Close() {
  std::deque<std::unique_ptr<FtpLease>> idle;
  {
    MutexLock lock(mu_);
    closed_ = true;
    used_ -= static_cast<int>(pool_.size());
    idle.swap(pool_);
    RaiseChanged();
  }
  idle_cv_.notify_all();
}

Result<std::vector<Entry>> FtpFs::List(const ContextPtr& ctx, const std::string& path) {
  auto lease = Take(ctx);
  if (!lease) return Fail(lease.error());
  std::vector<Entry> entries;
  Status listed;
  {
    // A server that stalls or never ends the listing must not hold it past the context.
    AfterDone hang_up = ctx->WhenDone([c = (*lease)->client.get()] { c->Abort(); });
    listed = (*lease)->client->List(path, [&](FtpItem&& item) {
      entries.push_back(FromInfo(path, ItemInfo{std::move(item.name), item.size, item.modified,
                                                item.type == FtpItem::Type::kFolder}));
      // One more than the limit tells the caller the folder was cut.
      return entries.size() <= kMaxListEntries;
    });
  }
  if (!listed) {
    Discard(std::move(*lease));
    if (ctx->Done()) return Fail(ctx->Err());
    return Fail(listed.error());
  }
  Put(std::move(*lease));
  SortEntries(entries);
  return entries;
}

Result<std::unique_ptr<RangeReader>> FtpFs::OpenRange(const ContextPtr& ctx, const std::string& path,
                                                      std::int64_t offset) {
  auto lease = Take(ctx);
  if (!lease) return Fail(lease.error());
  Result<std::unique_ptr<TcpConn>> data;
  {
    // A server that does not answer must not hold the start up past the context.
    AfterDone hang_up = ctx->WhenDone([c = (*lease)->client.get()] { c->Abort(); });
    data = (*lease)->client->Retrieve(path, offset);
  }
  if (!data) {
    Discard(std::move(*lease));
    if (ctx->Done()) return Fail(ctx->Err());
    return Fail(data.error());
  }
  return std::unique_ptr<RangeReader>(
      new FtpRange(shared_from_this(), std::move(*lease), std::move(*data), ctx));
}

ReadResult FtpFs::ReadAt(const ContextPtr& ctx, const std::string& path, std::span<char> buffer,
                         std::int64_t offset) {
  auto range = OpenRange(ctx, path, offset);
  if (!range) return {0, Fail(range.error())};
  return ReadFull(**range, buffer);
}

Status FtpFs::Rename(const ContextPtr& ctx, const std::string& from, const std::string& to) {
  auto lease = Take(ctx);
  if (!lease) return Fail(lease.error());
  // The folder that will hold `to` must not have an item of that name.
  const std::string folder = paths::Dir(to);
  const std::string name = paths::Base(to);
  AfterDone hang_up = ctx->WhenDone([c = (*lease)->client.get()] { c->Abort(); });
  bool taken = false;
  auto listed = (*lease)->client->List(folder, [&](FtpItem&& item) {
    taken = item.name == name;
    return !taken;
  });
  if (!listed) {
    // The listing may have stopped half way: the connection is out of step.
    hang_up.reset();
    Discard(std::move(*lease));
    if (ctx->Done()) return Fail(ctx->Err());
    return Fail(listed.error());
  }
  if (taken) {
    hang_up.reset();
    Put(std::move(*lease));
    return Fail(files::DestinationExists());
  }
  auto renamed = (*lease)->client->Rename(from, to);
  hang_up.reset();
  Put(std::move(*lease));
  if (!renamed && ctx->Done()) return Fail(ctx->Err());
  return renamed;
}

FtpRange::FtpRange(std::shared_ptr<FtpFs> f, std::unique_ptr<FtpLease> lease,
                   std::unique_ptr<TcpConn> data, ContextPtr ctx)
    : f_(std::move(f)), lease_(std::move(lease)), data_(std::move(data)), ctx_(std::move(ctx)) {
  // The end of the context aborts a read in progress and the control connection.
  stop_ = ctx_->WhenDone([data = data_.get(), client = lease_->client.get()] {
    data->Shutdown();
    client->Control().Shutdown();
  });
}

Result<std::size_t> FtpRange::Read(std::span<char> buffer) {
  if (auto status = ctx_->Check(); !status) return Fail(status.error());
  data_->SetDeadline(Deadline(ctx_));
  auto n = data_->Read(buffer);
  if (!n) {
    if (n.error().IsEof()) {
      eof_ = true;
    } else if (ctx_->Done()) {
      return Fail(ctx_->Err());
    }
  }
  return n;
}

FtpRange::~FtpRange() {
  stop_.reset();
  // Closing a data connection that still has data coming makes the server's
  // next write fail, which ends a transfer cut off early.
  data_.reset();
  FtpClient& client = *lease_->client;
  bool finished = false;
  if (!ctx_->Done()) {
    // The end of the context hangs up the control connection, so that the
    // exchange below returns at once.
    AfterDone hang_up = ctx_->WhenDone([&client] { client.Control().Shutdown(); });
    client.SetDeadline(Clock::now() + kFinishTimeout);
    finished = static_cast<bool>(eof_ ? client.FinishTransfer() : client.CancelTransfer());
  }
  // Put gives up a connection that was hung up meanwhile.
  if (finished) {
    f_->Put(std::move(lease_));
  } else {
    f_->Discard(std::move(lease_));
  }
}

}  // namespace

std::shared_ptr<Fs> MakeFtpFs(const Config& config, int max_connections, Clock::duration idle_close) {
  return std::make_shared<FtpFs>(config, max_connections, idle_close);
}

FtpPoolStats FtpStats(Fs& source) { return dynamic_cast<FtpFs&>(source).Stats(); }

Status CheckFtp(const ContextPtr& ctx, Fs& source) {
  auto& ftp = dynamic_cast<FtpFs&>(source);
  auto lease = ftp.Take(ctx);
  if (!lease) return Fail(lease.error());
  ftp.Put(std::move(*lease));
  return {};
}

}  // namespace tovali::remote
