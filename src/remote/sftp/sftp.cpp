/*
 * Lists folders, reads bytes at an offset and renames files over one shared SSH connection that is
 * dialled on demand. Each operation gets the live session from Client, then works inside
 * WithSession or, for reads, through a Pipeline on an opened file. List and ReadAt pass their
 * errors to Failed, which shuts a lost connection down so that a later Client call dials afresh.
 * The lock mu_ guards the session pointer and the closed flag, while connect_mu_ is held across
 * dialling and is taken before mu_. Close is final: Client refuses from then on.
 */
#include "remote/sftp/sftp.h"

#include <cstring>

#include "base/files.h"
#include "remote/listing.h"
#include "remote/sftp/sftp_fs.h"

namespace tovali::remote {
namespace sftp {
namespace {

ItemInfo ItemOf(sftp_attributes attributes) {
  ItemInfo item;
  item.name = attributes->name ? attributes->name : "";
  item.size = static_cast<std::int64_t>(attributes->size);
  // A zero 64-bit time falls back to the 32-bit field. Seconds become nanoseconds, so 2 turns into
  // 2'000'000'000.
  item.modified = static_cast<std::int64_t>(attributes->mtime64 ? attributes->mtime64 : attributes->mtime) *
                  1'000'000'000;
  item.dir = attributes->type == SSH_FILEXFER_TYPE_DIRECTORY;
  return item;
}

}  // namespace

bool ConnectionLost(const Error& error) {
  // A caller that cancelled or ran out of time says nothing about the connection, which others may
  // still be using.
  if (error.IsContextError()) return false;
  return error.IsEof() || error.Is(ErrorKind::kUnexpectedEof) || error.Is(ErrorKind::kConnectionLost);
}

SftpFs::~SftpFs() {
  MutexLock lock(mu_);
  if (session_) session_->Shutdown();
}

std::shared_ptr<Session> SftpFs::Current(const ContextPtr& ctx) {
  if (!session_ || session_->Ended()) return nullptr;
  session_->SetDeadline(Deadline(ctx));
  return session_;
}

Result<std::shared_ptr<Session>> SftpFs::Client(const ContextPtr& ctx) {
  {
    MutexLock lock(mu_);
    if (closed_) return Fail("Connection closed");
    if (auto current = Current(ctx)) return current;
  }
  // Waiting and dialling happen without mu_, so Close and the quick check above are not held up by
  // a slow handshake.
  auto connecting = LockUnder(connect_mu_, ctx);
  if (!connecting) return Fail(connecting.error());
  std::shared_ptr<Session> ended;
  {
    MutexLock lock(mu_);
    if (closed_) return Fail("Connection closed");
    // Another caller may have connected while this one waited.
    if (auto current = Current(ctx)) return current;
    // Moving the pointer out leaves session_ empty, so if dialling fails the next caller simply
    // starts over.
    ended = std::move(session_);
  }
  if (ended) ended->Shutdown();
  auto opened = Session::Open(ctx, config_, hosts_file_);
  if (!opened) return Fail(opened.error());
  MutexLock lock(mu_);
  // Close may have run during the dialling and found no session to shut down, so the new
  // connection has to be ended here.
  if (closed_) {
    (*opened)->Shutdown();
    return Fail("Connection closed");
  }
  session_ = *opened;
  return session_;
}

void SftpFs::Failed(const std::shared_ptr<Session>& session, const Error& error) {
  // Shutting a connection down that was already replaced changes nothing:
  // it ended before it was replaced.
  if (session && ConnectionLost(error)) session->Shutdown();
}

void SftpFs::Close() {
  MutexLock lock(mu_);
  closed_ = true;
  if (session_) {
    session_->Shutdown();
    // This gives up only the source's own reference; an operation still holding the session keeps
    // the object alive until it returns.
    session_.reset();
  }
}

Result<std::vector<Entry>> SftpFs::List(const ContextPtr& ctx, const std::string& path) {
  auto session = Client(ctx);
  if (!session) return Fail(session.error());
  std::vector<Entry> entries;
  auto listed = (*session)->WithSession(ctx, [&](Session::Held& held) -> Status {
    sftp_session sftp = held.Sftp();
    sftp_dir dir = sftp_opendir(sftp, path.c_str());
    if (!dir) return Fail(held.LastError("open " + path));
    Status status;
    // One more than the limit tells the caller the folder was cut.
    while (entries.size() <= kMaxListEntries) {
      sftp_attributes attributes = sftp_readdir(sftp, dir);
      if (!attributes) {
        // A null entry means either the end of the folder or a failure, and only the eof flag
        // tells them apart. The error is taken before sftp_closedir, which talks to the server
        // again. Entries read before a failure are not returned.
        if (!sftp_dir_eof(dir)) status = Fail(held.LastError("read " + path));
        break;
      }
      std::string name = attributes->name ? attributes->name : "";
      if (name != "." && name != "..") entries.push_back(FromInfo(path, ItemOf(attributes)));
      sftp_attributes_free(attributes);
    }
    sftp_closedir(dir);
    return status;
  });
  if (!listed) {
    Failed(*session, listed.error());
    return Fail(listed.error());
  }
  SortEntries(entries);
  return entries;
}

ReadResult SftpFs::ReadAt(const ContextPtr& ctx, const std::string& path, std::span<char> buffer,
                          std::int64_t offset) {
  if (ctx->Done()) return {0, Fail(ctx->Err())};
  // ReadMessage sends the offset as an unsigned 64-bit number, in which -1 would become the
  // largest position there is.
  if (offset < 0) return {0, Fail("read " + path + ": negative offset")};
  auto session = Client(ctx);
  if (!session) return {0, Fail(session.error())};
  auto file = (*session)->Open(ctx, path);
  if (!file) {
    Failed(*session, file.error());
    return {0, Fail(file.error())};
  }
  Pipeline pipeline(std::move(*file), offset);
  ReadResult result;
  // One Read may return less than was asked for, hence the loop. With a 100-byte buffer and 30
  // bytes left in the file, the result is a count of 30 together with the eof error, so callers
  // must look at the count even when the status is a failure. The look-ahead of 0 keeps requests
  // within the buffer.
  while (result.count < buffer.size()) {
    auto n = pipeline.Read(ctx, buffer.subspan(result.count), 0);
    if (!n) {
      if (!n.error().IsEof()) Failed(*session, n.error());
      result.status = Fail(n.error());
      break;
    }
    result.count += *n;
  }
  return result;
}

Status SftpFs::Rename(const ContextPtr& ctx, const std::string& from, const std::string& to) {
  auto session = Client(ctx);
  if (!session) return Fail(session.error());
  return (*session)->WithSession(ctx, [&](Session::Held& held) -> Status {
    sftp_session sftp = held.Sftp();
    // lstat does not follow links, so even a link to nothing at the destination counts as
    // existing.
    if (sftp_attributes existing = sftp_lstat(sftp, to.c_str())) {
      sftp_attributes_free(existing);
      return Fail(files::DestinationExists());
    }
    Error looked = held.LastError("lstat " + to);
    // Only a clear "does not exist" lets the rename go ahead. After a refused lookup, for
    // instance, it is unknown whether something is there.
    if (!looked.IsNotExist()) return Fail(looked);
    if (sftp_rename(sftp, from.c_str(), to.c_str()) != 0) {
      return Fail(held.LastError("rename " + from + " " + to));
    }
    return {};
  });
}

}  // namespace sftp

Result<FsPtr> OpenSftp(const ContextPtr& ctx, const Config& config, const std::string& known_hosts) {
  auto source = std::make_shared<sftp::SftpFs>(config, known_hosts);
  if (auto connected = source->Client(ctx); !connected) {
    source->Close();
    return Fail(connected.error());
  }
  return FsPtr(source);
}

}  // namespace tovali::remote
