#include "remote/ftp/ftp.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <mutex>

#include "base/files.h"
#include "base/paths.h"
#include "base/tasks.h"
#include "remote/ftp/ftp_client.h"

namespace tovali::remote {
namespace {

using namespace std::chrono_literals;

constexpr auto kDialTimeout = 15s;
constexpr auto kFinishTimeout = 250ms;

// One connection lent to one operation.
struct ftpLease {
  std::unique_ptr<FtpClient> client;
  ContextPtr ctx;  // the operation holding the lease; its data connections dial under it
};

class ftpFS;

// The reader of OpenRange: the data connection of one download.
class ftpRange final : public RangeReader {
 public:
  ftpRange(std::shared_ptr<ftpFS> f, std::unique_ptr<ftpLease> lease,
           std::unique_ptr<TcpConn> data, ContextPtr ctx);
  ~ftpRange() override;
  Result<std::size_t> Read(std::span<char> buffer) override;

 private:
  std::shared_ptr<ftpFS> f_;
  std::unique_ptr<ftpLease> lease_;
  std::unique_ptr<TcpConn> data_;
  ContextPtr ctx_;
  AfterDone stop_;
  bool eof_ = false;
};

class ftpFS final : public FS, public RangeFS, public std::enable_shared_from_this<ftpFS> {
 public:
  ftpFS(Config config, int max_connections) : config_(std::move(config)), limit_(max_connections) {}

  void Close() override;
  std::string ID() override { return identity(config_); }
  Result<std::vector<Entry>> List(const ContextPtr& ctx, const std::string& path) override;
  ReadResult ReadAt(const ContextPtr& ctx, const std::string& path, std::span<char> buffer,
                    std::int64_t offset) override;
  Status Rename(const ContextPtr& ctx, const std::string& from, const std::string& to) override;
  Result<std::unique_ptr<RangeReader>> OpenRange(const ContextPtr& ctx, const std::string& path,
                                                 std::int64_t offset) override;

  Result<std::unique_ptr<ftpLease>> take(const ContextPtr& ctx);
  void put(std::unique_ptr<ftpLease> lease);
  void discard(std::unique_ptr<ftpLease> lease);
  FtpPoolStats stats() {
    std::lock_guard lock(mu_);
    return {used_, static_cast<int>(pool_.size()), limit_};
  }

 private:
  Result<std::unique_ptr<ftpLease>> dial(const ContextPtr& ctx);
  // Wakes every operation waiting for a connection. With mu_ held.
  void raise_changed() {
    changed_->fire();
    changed_ = std::make_shared<Signal>();
  }

  const Config config_;
  std::mutex mu_;
  std::deque<std::unique_ptr<ftpLease>> pool_;                // guarded by mu_: idle leases
  int used_ = 0;                                              // guarded by mu_: existing connections
  int limit_;                                                 // guarded by mu_: never grows, never below 1
  bool closed_ = false;                                       // guarded by mu_
  std::shared_ptr<Signal> changed_ = std::make_shared<Signal>();  // guarded by mu_
};

Result<std::unique_ptr<ftpLease>> ftpFS::take(const ContextPtr& ctx) {
  if (auto status = ctx->check(); !status) return fail(status.error());
  for (;;) {
    std::shared_ptr<Signal> changed;
    {
      std::unique_lock lock(mu_);
      if (closed_) return fail("Connection closed");
      if (!pool_.empty()) {
        auto lease = std::move(pool_.front());
        pool_.pop_front();
        lock.unlock();
        lease->ctx = ctx;
        lease->client->set_deadline(deadline(ctx));
        return lease;
      }
      if (used_ < limit_) {
        ++used_;
        lock.unlock();
        return dial(ctx);
      }
      changed = changed_;
    }
    if (!changed->wait(ctx)) return fail(ctx->err());
  }
}

Result<std::unique_ptr<ftpLease>> ftpFS::dial(const ContextPtr& ctx) {
  auto lease = std::make_unique<ftpLease>();
  lease->ctx = ctx;
  Status result;
  auto control = TcpConn::Dial(ctx, config_.Host, config_.Port, kDialTimeout);
  if (control) {
    TcpConn* raw = control->get();
    raw->set_deadline(deadline(ctx));
    // Ending the context while the server greets or logs us in closes the connection.
    AfterDone hang_up = ctx->after_done([raw] { raw->Shutdown(); });
    ftpLease* owner = lease.get();
    auto client = FtpClient::Start(std::move(*control), [owner](const std::string& host, int port) {
      return TcpConn::Dial(owner->ctx, host, port, kDialTimeout);
    });
    if (client) {
      (*client)->set_deadline(deadline(ctx));
      result = (*client)->Login(config_.User, config_.Password);
      if (result) lease->client = std::move(*client);
    } else {
      result = fail(client.error());
    }
  } else {
    result = fail(control.error());
  }
  if (!result && ctx->done()) result = fail(ctx->err());
  if (result) return lease;

  std::lock_guard lock(mu_);
  if (result.error().is(ErrorKind::resource_exhausted)) {
    limit_ = std::max(1, std::min(limit_, used_ - 1));
  }
  --used_;
  raise_changed();
  return fail(result.error());
}

void ftpFS::put(std::unique_ptr<ftpLease> lease) {
  // A connection hung up by the end of its operation's context, or one that
  // lost step with the server, is no use to the next operation.
  if (!lease->client->usable()) {
    discard(std::move(lease));
    return;
  }
  std::lock_guard lock(mu_);
  if (closed_) {
    lease.reset();
    --used_;
  } else {
    pool_.push_back(std::move(lease));
  }
  raise_changed();
}

void ftpFS::discard(std::unique_ptr<ftpLease> lease) {
  lease.reset();
  std::lock_guard lock(mu_);
  --used_;
  raise_changed();
}

void ftpFS::Close() {
  std::deque<std::unique_ptr<ftpLease>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    used_ -= static_cast<int>(pool_.size());
    idle.swap(pool_);
    raise_changed();
  }
}

Result<std::vector<Entry>> ftpFS::List(const ContextPtr& ctx, const std::string& path) {
  auto lease = take(ctx);
  if (!lease) return fail(lease.error());
  Result<std::vector<FtpItem>> items;
  {
    // A server that stalls or never ends the listing must not hold it past the context.
    AfterDone hang_up = ctx->after_done([c = (*lease)->client.get()] { c->Abort(); });
    items = (*lease)->client->List(path);
  }
  if (!items) {
    discard(std::move(*lease));
    if (ctx->done()) return fail(ctx->err());
    return fail(items.error());
  }
  put(std::move(*lease));
  std::vector<Entry> entries;
  for (const auto& item : *items) {
    entries.push_back(FromInfo(path, ItemInfo{item.name, item.size, item.modified,
                                              item.type == FtpItem::Type::folder}));
  }
  sort_entries(entries);
  return entries;
}

Result<std::unique_ptr<RangeReader>> ftpFS::OpenRange(const ContextPtr& ctx, const std::string& path,
                                                      std::int64_t offset) {
  auto lease = take(ctx);
  if (!lease) return fail(lease.error());
  Result<std::unique_ptr<TcpConn>> data;
  {
    // A server that does not answer must not hold the start up past the context.
    AfterDone hang_up = ctx->after_done([c = (*lease)->client.get()] { c->Abort(); });
    data = (*lease)->client->Retrieve(path, offset);
  }
  if (!data) {
    discard(std::move(*lease));
    if (ctx->done()) return fail(ctx->err());
    return fail(data.error());
  }
  return std::unique_ptr<RangeReader>(
      new ftpRange(shared_from_this(), std::move(*lease), std::move(*data), ctx));
}

ReadResult ftpFS::ReadAt(const ContextPtr& ctx, const std::string& path, std::span<char> buffer,
                         std::int64_t offset) {
  auto range = OpenRange(ctx, path, offset);
  if (!range) return {0, fail(range.error())};
  return read_full(**range, buffer);
}

Status ftpFS::Rename(const ContextPtr& ctx, const std::string& from, const std::string& to) {
  auto lease = take(ctx);
  if (!lease) return fail(lease.error());
  // The folder that will hold `to` must not have an item of that name.
  const std::string folder = paths::dir(to);
  const std::string name = paths::base(to);
  AfterDone hang_up = ctx->after_done([c = (*lease)->client.get()] { c->Abort(); });
  auto items = (*lease)->client->List(folder);
  if (!items) {
    // The listing may have stopped half way: the connection is out of step.
    hang_up.reset();
    discard(std::move(*lease));
    if (ctx->done()) return fail(ctx->err());
    return fail(items.error());
  }
  for (const auto& item : *items) {
    if (item.name == name) {
      hang_up.reset();
      put(std::move(*lease));
      return fail(files::destination_exists());
    }
  }
  auto renamed = (*lease)->client->Rename(from, to);
  hang_up.reset();
  put(std::move(*lease));
  if (!renamed && ctx->done()) return fail(ctx->err());
  return renamed;
}

ftpRange::ftpRange(std::shared_ptr<ftpFS> f, std::unique_ptr<ftpLease> lease,
                   std::unique_ptr<TcpConn> data, ContextPtr ctx)
    : f_(std::move(f)), lease_(std::move(lease)), data_(std::move(data)), ctx_(std::move(ctx)) {
  // The end of the context aborts a read in progress and the control connection.
  stop_ = ctx_->after_done([data = data_.get(), client = lease_->client.get()] {
    data->Shutdown();
    client->control().Shutdown();
  });
}

Result<std::size_t> ftpRange::Read(std::span<char> buffer) {
  if (auto status = ctx_->check(); !status) return fail(status.error());
  data_->set_deadline(deadline(ctx_));
  auto n = data_->Read(buffer);
  if (!n) {
    if (n.error().is_eof()) {
      eof_ = true;
    } else if (ctx_->done()) {
      return fail(ctx_->err());
    }
  }
  return n;
}

ftpRange::~ftpRange() {
  stop_.reset();
  data_.reset();
  if (eof_ && !ctx_->done()) {
    lease_->client->set_deadline(Clock::now() + kFinishTimeout);
    if (lease_->client->FinishTransfer()) {
      f_->put(std::move(lease_));
      return;
    }
  }
  // A connection whose transfer was cut off is never reused.
  f_->discard(std::move(lease_));
}

}  // namespace

std::shared_ptr<FS> NewFTP(const Config& config, int max_connections) {
  return std::make_shared<ftpFS>(config, max_connections);
}

FtpPoolStats FtpStats(FS& source) { return dynamic_cast<ftpFS&>(source).stats(); }

Status CheckFTP(const ContextPtr& ctx, FS& source) {
  auto& ftp = dynamic_cast<ftpFS&>(source);
  auto lease = ftp.take(ctx);
  if (!lease) return fail(lease.error());
  ftp.put(std::move(*lease));
  return {};
}

}  // namespace tovali::remote
