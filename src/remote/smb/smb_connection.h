// One libsmbclient context: the SMB connections of one login, used by one
// thread at a time. The library keeps a TCP connection per server inside it
// and reconnects shares on its own; the source pools whole contexts.
#pragma once

#include <libsmbclient.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/cancellable_lock.h"
#include "base/context.h"
#include "remote/entry.h"
#include "remote/smb/smb_sockets.h"

namespace tovali::remote::smb {

struct Login {
  std::string address;  // numeric, so that the library never looks a name up itself
  int port = 445;
  std::string user;  // empty for a guest
  std::string domain;
  std::string password;
};

// The user field's "DOMAIN\user" split into domain and user; "user@domain"
// and plain names stay whole.
Login SplitDomain(Login login);

class Connection;

// One open file of a connection; closed before the connection goes.
class RemoteFile {
 public:
  RemoteFile(Connection& connection, SMBCFILE* file, std::string path)
      : connection_(connection), file_(file), path_(std::move(path)) {}
  ~RemoteFile();
  RemoteFile(const RemoteFile&) = delete;
  RemoteFile& operator=(const RemoteFile&) = delete;

  [[nodiscard]] Status Seek(std::int64_t offset);
  // Up to buffer.size() bytes from the position; 0 at the end of the file.
  [[nodiscard]] Result<std::size_t> Read(std::span<char> buffer);

 private:
  Connection& connection_;
  SMBCFILE* file_;
  std::string path_;
};

class Connection {
 public:
  // A fresh context for the login; nothing is dialled until the first call.
  [[nodiscard]] static Result<std::unique_ptr<Connection>> Make(const ContextPtr& ctx, const Login& login);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Binds the calls that follow, and those of its files, to the context:
  // waiting for the library ends with it, and so does a call in progress,
  // its sockets shut down. The library's own timeout, which it applies to
  // the server connections it makes from then on, is set from the context's
  // deadline (Deadline: 20 seconds at most). Fails when the context has ended.
  [[nodiscard]] Status Bound(const ContextPtr& ctx);

  // Paths are "/share/folder/name"; "/" holds the shares.
  [[nodiscard]] Result<std::vector<ItemInfo>> Shares();
  // At most `limit` items of a folder inside a share.
  [[nodiscard]] Result<std::vector<ItemInfo>> Folder(const std::string& path, std::size_t limit);
  [[nodiscard]] Result<ItemInfo> Stat(const std::string& path);
  [[nodiscard]] Status Rename(const std::string& from, const std::string& to);
  [[nodiscard]] Result<std::unique_ptr<RemoteFile>> Open(const std::string& path);

  // A call failed in a way that leaves the connection of no further use.
  bool Broken() const { return broken_; }
  // The connection has waited in the pool, where its server may have gone.
  bool Reused() const { return reused_; }
  void MarkReused() { reused_ = true; }
  // The error for the errno of a failed call, marking the connection broken
  // unless the failure was the file's, not the connection's.
  Error Failure(int code, std::string_view op, const std::string& path);

 private:
  friend class RemoteFile;

  // One call into the library: it holds the library, and while it runs the
  // end of the operation's context shuts the connection's sockets down, the
  // only way to stop a call in progress.
  class Call {
   public:
    Call(Connection& connection, std::unique_lock<CancellableMutex> held, bool may_connect);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

   private:
    Connection& connection_;
    std::unique_lock<CancellableMutex> held_;
    const bool may_connect_;  // the library may dial during the call
    SocketIds before_;        // the server's sockets before the call, when it may dial
    AfterDone stop_;
  };
  // Waits for the library under the operation's context.
  [[nodiscard]] Result<std::unique_ptr<Call>> Begin(bool may_connect);

  explicit Connection(Login login) : login_(std::move(login)), sockets_(login_.address, login_.port) {}
  std::string Url(const std::string& path) const;
  static void Authenticate(SMBCCTX* context, const char* server, const char* share, char* workgroup,
                           int workgroup_size, char* user, int user_size, char* password, int password_size);

  const Login login_;
  SMBCCTX* context_ = nullptr;
  ContextPtr ctx_ = Context::Background();  // the operation's, set by Bound
  SocketWatch sockets_;
  bool broken_ = false;
  bool reused_ = false;
};

}  // namespace tovali::remote::smb
