#include "remote/sftp/sftp.h"

#include <cstring>

#include "base/files.h"
#include "remote/sftp/sftp_fs.h"

namespace tovali::remote {
namespace sftp {
namespace {

ItemInfo ItemOf(sftp_attributes attributes) {
  ItemInfo item;
  item.name = attributes->name ? attributes->name : "";
  item.size = static_cast<std::int64_t>(attributes->size);
  item.modified = static_cast<std::int64_t>(attributes->mtime64 ? attributes->mtime64 : attributes->mtime) *
                  1'000'000'000;
  item.dir = attributes->type == SSH_FILEXFER_TYPE_DIRECTORY;
  return item;
}

}  // namespace

bool ConnectionLost(const Error& error) {
  if (error.is_context_error()) return false;
  return error.is_eof() || error.is(ErrorKind::unexpected_eof) || error.is(ErrorKind::connection_lost);
}

SftpFS::~SftpFS() {
  std::lock_guard lock(mu_);
  if (session_) session_->Shutdown();
}

Result<std::shared_ptr<Session>> SftpFS::Client(const ContextPtr& ctx) {
  auto held = LockUnder(mu_, ctx);
  if (!held) return fail(held.error());
  if (closed_) return fail("Connection closed");
  if (session_ && !session_->Ended()) {
    session_->SetDeadline(Deadline(ctx));
    return session_;
  }
  if (session_) {
    session_->Shutdown();
    session_.reset();
  }
  auto opened = Session::Open(ctx, config_, hosts_file_);
  if (!opened) return fail(opened.error());
  session_ = *opened;
  return session_;
}

void SftpFS::Failed(const std::shared_ptr<Session>& session, const Error& error) {
  // Shutting a connection down that was already replaced changes nothing:
  // it ended before it was replaced.
  if (session && ConnectionLost(error)) session->Shutdown();
}

void SftpFS::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (session_) {
    session_->Shutdown();
    session_.reset();
  }
}

Result<std::vector<Entry>> SftpFS::List(const ContextPtr& ctx, const std::string& path) {
  auto session = Client(ctx);
  if (!session) return fail(session.error());
  std::vector<Entry> entries;
  auto listed = (*session)->WithSession(ctx, [&](sftp_session sftp) -> Status {
    sftp_dir dir = sftp_opendir(sftp, path.c_str());
    if (!dir) return fail((*session)->LastError("open " + path));
    Status status;
    while (sftp_attributes attributes = sftp_readdir(sftp, dir)) {
      std::string name = attributes->name ? attributes->name : "";
      if (name != "." && name != "..") entries.push_back(FromInfo(path, ItemOf(attributes)));
      sftp_attributes_free(attributes);
    }
    if (!sftp_dir_eof(dir)) status = fail((*session)->LastError("read " + path));
    sftp_closedir(dir);
    return status;
  });
  if (!listed) {
    Failed(*session, listed.error());
    return fail(listed.error());
  }
  SortEntries(entries);
  return entries;
}

ReadResult SftpFS::ReadAt(const ContextPtr& ctx, const std::string& path, std::span<char> buffer,
                          std::int64_t offset) {
  if (ctx->done()) return {0, fail(ctx->err())};
  if (offset < 0) return {0, fail("read " + path + ": negative offset")};
  auto session = Client(ctx);
  if (!session) return {0, fail(session.error())};
  auto file = (*session)->Open(ctx, path);
  if (!file) {
    Failed(*session, file.error());
    return {0, fail(file.error())};
  }
  Pipeline pipeline(std::move(*file), offset);
  ReadResult result;
  while (result.count < buffer.size()) {
    auto n = pipeline.Read(ctx, buffer.subspan(result.count), 0);
    if (!n) {
      if (!n.error().is_eof()) Failed(*session, n.error());
      result.status = fail(n.error());
      break;
    }
    result.count += *n;
  }
  return result;
}

Status SftpFS::Rename(const ContextPtr& ctx, const std::string& from, const std::string& to) {
  auto session = Client(ctx);
  if (!session) return fail(session.error());
  return (*session)->WithSession(ctx, [&](sftp_session sftp) -> Status {
    if (sftp_attributes existing = sftp_lstat(sftp, to.c_str())) {
      sftp_attributes_free(existing);
      return fail(files::destination_exists());
    }
    Error looked = (*session)->LastError("lstat " + to);
    if (!looked.is_not_exist()) return fail(looked);
    if (sftp_rename(sftp, from.c_str(), to.c_str()) != 0) {
      return fail((*session)->LastError("rename " + from + " " + to));
    }
    return {};
  });
}

}  // namespace sftp

Result<FSPtr> OpenSFTP(const ContextPtr& ctx, const Config& config, const std::string& known_hosts) {
  auto source = std::make_shared<sftp::SftpFS>(config, known_hosts);
  if (auto connected = source->Client(ctx); !connected) {
    source->Close();
    return fail(connected.error());
  }
  return FSPtr(source);
}

}  // namespace tovali::remote
