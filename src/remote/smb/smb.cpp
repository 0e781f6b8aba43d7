#include "remote/smb/smb.h"

#include "base/files.h"
#include "base/paths.h"
#include "remote/dial.h"
#include "remote/errors.h"
#include "remote/listing.h"
#include "remote/smb/smb_dialect.h"
#include "remote/smb/smb_fs.h"

namespace tovali::remote {
namespace smb {
namespace {

// A failed call's error, or the context's when the context ended meanwhile:
// the library's own timeout, set from the deadline, ends a call that late.
Error Ended(const ContextPtr& ctx, const Error& error) { return ctx->Done() ? ctx->Err() : error; }

}  // namespace

std::string ShareOf(const std::string& path) {
  const std::string clean = paths::Clean("/" + path);
  const auto end = clean.find('/', 1);
  return clean.substr(1, end == std::string::npos ? std::string::npos : end - 1);
}

Result<std::unique_ptr<Connection>> SmbFs::Take(const ContextPtr& ctx) {
  for (;;) {
    if (auto status = ctx->Check(); !status) return Fail(status.error());
    std::shared_ptr<Signal> changed;
    {
      MutexLock lock(mu_);
      if (closed_) return Fail("Connection closed");
      if (!idle_.empty()) {
        auto connection = std::move(idle_.back());
        idle_.pop_back();
        return connection;
      }
      if (used_ < limit_) {
        ++used_;
        ++made_;
      } else {
        changed = changed_;
      }
    }
    if (!changed) {
      // Made outside the pool's lock: making waits for the library.
      auto made = Connection::Make(ctx, login_);
      if (made) return made;
      MutexLock lock(mu_);
      --used_;
      RaiseChanged();
      return Fail(made.error());
    }
    if (!changed->Wait(ctx)) return Fail(ctx->Err());
  }
}

void SmbFs::Put(std::unique_ptr<Connection> connection) {
  std::deque<std::unique_ptr<Connection>> dropped;
  {
    MutexLock lock(mu_);
    if (closed_ || connection->Broken()) {
      // The idle ones went to the same server: they are not trusted either.
      if (!closed_ && connection->Broken()) dropped.swap(idle_);
      dropped.push_back(std::move(connection));
      used_ -= static_cast<int>(dropped.size());
    } else {
      connection->MarkReused();
      idle_.push_back(std::move(connection));
    }
    RaiseChanged();
  }
  // Freed outside the lock: freeing hangs up their connections.
}

Result<std::unique_ptr<Connection>> SmbFs::Attempt(const ContextPtr& ctx,
                                                   const std::function<Status(Connection&)>& call) {
  for (int attempt = 0;; ++attempt) {
    auto connection = Take(ctx);
    if (!connection) return Fail(connection.error());
    Status done = (*connection)->Bound(ctx);
    if (done) done = call(**connection);
    if (done) return connection;
    const bool again = attempt == 0 && (*connection)->Broken() && (*connection)->Reused() && !ctx->Done();
    Put(std::move(*connection));
    if (!again) return Fail(Ended(ctx, done.error()));
  }
}

void SmbFs::Close() {
  std::deque<std::unique_ptr<Connection>> idle;
  {
    MutexLock lock(mu_);
    closed_ = true;
    used_ -= static_cast<int>(idle_.size());
    idle.swap(idle_);
    RaiseChanged();
  }
}

SmbPoolStats SmbFs::Stats() {
  MutexLock lock(mu_);
  return {used_, static_cast<int>(idle_.size()), made_};
}

Status SmbFs::Check(const ContextPtr& ctx) {
  // The start folder's share, or the list of shares when there is none:
  // either needs the login.
  const std::string share = ShareOf(config_.path);
  auto reached = Attempt(ctx, [&](Connection& connection) -> Status {
    if (share.empty()) {
      if (auto shares = connection.Shares(); !shares) return Fail(shares.error());
    } else {
      if (auto found = connection.Stat("/" + share); !found) return Fail(found.error());
    }
    return {};
  });
  if (reached) {
    Put(std::move(*reached));
    return {};
  }
  const Error& error = reached.error();
  if (ctx->Done()) return Fail(ctx->Err());
  const std::string where = DialAddress(config_.host, config_.port);
  if (error.Is(ErrorKind::kPermissionDenied)) {
    if (login_.user.empty()) {
      return Fail(Error("The SMB server at " + where + " does not let guests in; enter a user name and password",
                        ErrorKind::kPermissionDenied));
    }
    return Fail(Error("SMB login to " + where + " failed: check the user name and password", ErrorKind::kPermissionDenied));
  }
  if (error.Is(ErrorKind::kConnectionLost)) {
    // The library hangs up on a server that offers no dialect it accepts; a
    // negotiation of our own tells that from a server that is down.
    if (auto old = ChoosesSmb1(ctx, login_.address, login_.port); old && *old) {
      return Fail(Error::WithPayload("The server at " + where +
                                         " only speaks SMB1, which is not supported; turn on SMB2 or SMB3 on "
                                         "the server",
                                     OldProtocolError{"SMB1"}));
    }
  }
  return Fail(error);
}

Result<std::vector<Entry>> SmbFs::List(const ContextPtr& ctx, const std::string& path) {
  std::vector<ItemInfo> items;
  auto listed = Attempt(ctx, [&](Connection& connection) -> Status {
    // One more than the limit tells the caller the folder was cut.
    auto found = ShareOf(path).empty() ? connection.Shares() : connection.Folder(path, kMaxListEntries + 1);
    if (!found) return Fail(found.error());
    items = std::move(*found);
    return {};
  });
  if (!listed) return Fail(listed.error());
  Put(std::move(*listed));
  std::vector<Entry> entries;
  entries.reserve(items.size());
  const std::string folder = paths::Clean("/" + path);
  for (auto& item : items) entries.push_back(FromInfo(folder, item));
  SortEntries(entries);
  return entries;
}

Result<std::unique_ptr<RangeReader>> SmbFs::OpenRangeTo(const ContextPtr& ctx, const std::string& path,
                                                        std::int64_t offset, std::int64_t end) {
  if (offset < 0) return Fail("read " + path + ": negative offset");
  if (ShareOf(path).empty()) return Fail(errors::FromErrno(EISDIR, "open", path));
  std::unique_ptr<RemoteFile> file;
  auto opened = Attempt(ctx, [&](Connection& connection) -> Status {
    auto found = connection.Open(path);
    if (!found) return Fail(found.error());
    if (offset > 0) {
      if (auto seeked = (*found)->Seek(offset); !seeked) return Fail(seeked.error());
    }
    file = std::move(*found);
    return {};
  });
  if (!opened) return Fail(opened.error());
  return std::unique_ptr<RangeReader>(
      new SmbRange(shared_from_this(), std::move(*opened), std::move(file), ctx, offset, end));
}

Result<std::unique_ptr<RangeReader>> SmbFs::OpenRange(const ContextPtr& ctx, const std::string& path,
                                                      std::int64_t offset) {
  return OpenRangeTo(ctx, path, offset, std::numeric_limits<std::int64_t>::max());
}

ReadResult SmbFs::ReadAt(const ContextPtr& ctx, const std::string& path, std::span<char> buffer,
                         std::int64_t offset) {
  auto range = OpenRangeTo(ctx, path, offset, offset + static_cast<std::int64_t>(buffer.size()));
  if (!range) return {0, Fail(range.error())};
  return ReadFull(**range, buffer);
}

Status SmbFs::Rename(const ContextPtr& ctx, const std::string& from, const std::string& to) {
  const std::string share = ShareOf(from);
  if (share.empty() || paths::Clean("/" + from) == "/" + share) return Fail("Shares cannot be renamed");
  if (ShareOf(to) != share) return Fail("Files can only be moved within one SMB share");
  bool taken = false;
  auto renamed = Attempt(ctx, [&](Connection& connection) -> Status {
    // The library replaces an existing destination; this program never does.
    auto existing = connection.Stat(to);
    if (existing) {
      taken = true;
      return {};
    }
    if (!existing.error().IsNotExist()) return Fail(existing.error());
    return connection.Rename(from, to);
  });
  if (!renamed) return Fail(renamed.error());
  Put(std::move(*renamed));
  if (taken) return Fail(files::DestinationExists());
  return {};
}

SmbRange::~SmbRange() {
  file_.reset();
  source_->Put(std::move(connection_));
}

Result<std::size_t> SmbRange::Read(std::span<char> buffer) {
  if (position_ >= end_ || buffer.empty()) {
    if (buffer.empty() && position_ < end_) return 0;
    return Fail(errors::Eof());
  }
  if (auto bound = connection_->Bound(ctx_); !bound) return Fail(bound.error());
  const auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(
      static_cast<std::int64_t>(buffer.size()), end_ - position_));
  auto n = file_->Read(buffer.first(wanted));
  if (!n) return Fail(Ended(ctx_, n.error()));
  if (*n == 0) return Fail(errors::Eof());
  position_ += static_cast<std::int64_t>(*n);
  return n;
}

}  // namespace smb

Result<FsPtr> OpenSmb(const ContextPtr& ctx, const Config& config, int max_connections) {
  // The library would look a name up through NetBIOS broadcasts and WINS as
  // well as DNS; it is given the address instead.
  auto address = ResolveNumeric(ctx, config.host);
  if (!address) return Fail(address.error());
  smb::Login login{*address, config.port, config.user, "", config.password};
  auto source = std::make_shared<smb::SmbFs>(config, smb::SplitDomain(std::move(login)), max_connections);
  if (auto checked = source->Check(ctx); !checked) {
    source->Close();
    return Fail(checked.error());
  }
  return FsPtr(source);
}

SmbPoolStats SmbStats(Fs& source) { return dynamic_cast<smb::SmbFs&>(source).Stats(); }

}  // namespace tovali::remote
