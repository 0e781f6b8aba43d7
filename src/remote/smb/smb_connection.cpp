#include "remote/smb/smb_connection.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/cancellable_lock.h"
#include "remote/dial.h"

namespace tovali::remote::smb {
namespace {

// This build of the library keeps its scratch memory and its configuration in
// globals, not per thread (it has no thread set-up to call), and every new
// context reloads the configuration. So one call runs at a time in the whole
// process, held across its network wait; the end of the caller's context
// ends that wait (Connection::Call), and waiters give up with theirs.
CancellableMutex& LibraryLock() {
  static CancellableMutex lock;
  return lock;
}

// The library's debug messages would go to standard output, which is the
// headless program's event stream; the errors that matter come back as
// values.
void Quiet(void*, int, const char*) {}

void SetUpOnce(SMBCCTX* context) {
  static std::once_flag once;
  std::call_once(once, [context] { smbc_setLogCallback(context, nullptr, Quiet); });
}

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

// The library decodes "%xx" in every URL it is given, so names holding "%",
// "?" or spaces are encoded first.
std::string Encode(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::int64_t Nanos(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// Failures of the file asked for, after which the connection serves on.
bool FileFailure(int code) {
  switch (code) {
    case ENOENT:
    case ENOTDIR:
    case EISDIR:
    case EEXIST:
    case EACCES:
    case EPERM:
    case EINVAL:
    case ENOTEMPTY:
    case EXDEV:
      return true;
    default:
      return false;
  }
}

}  // namespace

Login SplitDomain(Login login) {
  if (auto slash = login.user.find('\\'); slash != std::string::npos) {
    login.domain = login.user.substr(0, slash);
    login.user = login.user.substr(slash + 1);
  }
  return login;
}

Result<std::unique_ptr<Connection>> Connection::Make(const ContextPtr& ctx, const Login& login) {
  std::unique_ptr<Connection> connection(new Connection(login));
  auto held = LockUnder(LibraryLock(), ctx);
  if (!held) return Fail(held.error());
  SMBCCTX* context = smbc_new_context();
  if (!context) return Fail(errors::FromErrno(errno, "smbc_new_context"));
  SetUpOnce(context);
  smbc_setDebug(context, 0);
  smbc_setOptionUserData(context, connection.get());
  smbc_setFunctionAuthDataWithContext(context, Authenticate);
  // SMB1 is neither signed by default nor encrypted, and is switched off on
  // current servers; SMB2 and SMB3 are what this program speaks. This is a
  // global setting of the library, applied over any smb.conf it has read.
  smbc_setOptionProtocols(context, "SMB2_02", "SMB3");
  // Signing and encryption follow the server: a share or server that asks
  // for encryption gets it (SMB3). Asking for it everywhere would make the
  // library print a line to standard output, the headless program's event
  // stream, for every server or guest session that cannot encrypt.
  smbc_setOptionSmbEncryptionLevel(context, SMBC_ENCRYPTLEVEL_DEFAULT);
  // Kerberos would look up tickets and realms of the desktop's own; the
  // login here is the one the user typed.
  smbc_setOptionUseKerberos(context, false);
  smbc_setOptionFallbackAfterKerberos(context, true);
  smbc_setOptionUseCCache(context, false);
  // A refused login must fail, not quietly become a guest session.
  smbc_setOptionNoAutoAnonymousLogin(context, !login.user.empty());
  smbc_setOptionCaseSensitive(context, false);
  smbc_setPort(context, static_cast<std::uint16_t>(login.port));
  if (!login.user.empty()) smbc_setUser(context, login.user.c_str());
  if (!login.domain.empty()) smbc_setWorkgroup(context, login.domain.c_str());
  if (!smbc_init_context(context)) {
    const int code = errno;
    smbc_free_context(context, 1);
    return Fail(errors::FromErrno(code, "smbc_init_context"));
  }
  connection->context_ = context;
  return connection;
}

Connection::~Connection() {
  if (!context_) return;
  std::lock_guard lock(LibraryLock());
  // Shuts its connections down even when files are still open on them.
  smbc_free_context(context_, 1);
}

void Connection::Authenticate(SMBCCTX* context, const char*, const char*, char* workgroup, int workgroup_size,
                              char* user, int user_size, char* password, int password_size) {
  const auto* self = static_cast<const Connection*>(smbc_getOptionUserData(context));
  auto copy = [](const std::string& from, char* to, int size) {
    if (size <= 0) return;
    const auto n = std::min(from.size(), static_cast<std::size_t>(size - 1));
    std::memcpy(to, from.data(), n);
    to[n] = '\0';
  };
  copy(self->login_.user, user, user_size);
  copy(self->login_.password, password, password_size);
  if (!self->login_.domain.empty()) copy(self->login_.domain, workgroup, workgroup_size);
}

std::string Connection::Url(const std::string& path) const {
  std::string host = login_.address;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "smb://" + host + Encode(path.empty() ? std::string("/") : path);
}

Status Connection::Bound(const ContextPtr& ctx) {
  if (auto status = ctx->Check(); !status) return status;
  ctx_ = ctx;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline(ctx) - Clock::now());
  smbc_setTimeout(context_, static_cast<int>(std::max<long long>(left.count(), 1)));
  return {};
}

Error Connection::Failure(int code, std::string_view op, const std::string& path) {
  if (FileFailure(code)) return errors::FromErrno(code, op, path);
  broken_ = true;
  const std::string where = DialAddress(login_.address, login_.port);
  switch (code) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
      return Error("Could not connect to the SMB server at " + where + ": " + std::strerror(code),
                   ErrorKind::kConnectionLost);
    case ETIMEDOUT:
      return Error("The SMB server at " + where + " did not answer in time", ErrorKind::kDeadlineExceeded);
    default:
      return Error("The connection to the SMB server at " + where + " was lost (" + std::string(op) + " " + path +
                       ": " + std::strerror(code) + ")",
                   ErrorKind::kConnectionLost);
  }
}

Connection::Call::Call(Connection& connection, std::unique_lock<CancellableMutex> held, bool may_connect)
    : connection_(connection), held_(std::move(held)), may_connect_(may_connect) {
  if (may_connect_) before_ = connection_.sockets_.Snapshot();
  stop_ = connection_.ctx_->WhenDone(
      [this] { connection_.sockets_.HangUp(may_connect_ ? &before_ : nullptr); });
}

Connection::Call::~Call() {
  stop_.reset();
  if (may_connect_) connection_.sockets_.Adopt(before_);
  // Closing files and freeing the context would otherwise wait on a server
  // that stopped answering.
  if (connection_.broken_) connection_.sockets_.HangUp(nullptr);
}

Result<std::unique_ptr<Connection::Call>> Connection::Begin(bool may_connect) {
  auto held = LockUnder(LibraryLock(), ctx_);
  if (!held) return Fail(held.error());
  return std::make_unique<Call>(*this, std::move(*held), may_connect);
}

Result<std::vector<ItemInfo>> Connection::Shares() {
  auto call = Begin(true);
  if (!call) return Fail(call.error());
  SMBCFILE* dir = smbc_getFunctionOpendir(context_)(context_, Url("/").c_str());
  if (!dir) return Fail(Failure(errno, "list shares", "/"));
  std::vector<ItemInfo> shares;
  errno = 0;
  while (const smbc_dirent* item = smbc_getFunctionReaddir(context_)(context_, dir)) {
    std::string name = item->name;
    // Printers, IPC$ and the hidden administrative shares hold no videos.
    if (item->smbc_type != SMBC_FILE_SHARE || name.empty() || name.back() == '$') continue;
    shares.push_back(ItemInfo{std::move(name), 0, 0, true});
  }
  const int code = errno;
  smbc_getFunctionClosedir(context_)(context_, dir);
  if (code != 0 && code != ENOENT) return Fail(Failure(code, "list shares", "/"));
  return shares;
}

Result<std::vector<ItemInfo>> Connection::Folder(const std::string& path, std::size_t limit) {
  auto call = Begin(true);
  if (!call) return Fail(call.error());
  SMBCFILE* dir = smbc_getFunctionOpendir(context_)(context_, Url(path).c_str());
  if (!dir) return Fail(Failure(errno, "open", path));
  std::vector<ItemInfo> items;
  struct stat info {};
  errno = 0;
  while (items.size() < limit) {
    const libsmb_file_info* item = smbc_getFunctionReaddirPlus2(context_)(context_, dir, &info);
    if (!item) break;
    std::string name = item->name ? item->name : "";
    if (name.empty() || name == "." || name == "..") continue;
    items.push_back(ItemInfo{std::move(name), static_cast<std::int64_t>(item->size), Nanos(item->mtime_ts),
                             S_ISDIR(info.st_mode)});
  }
  const int code = errno;
  smbc_getFunctionClosedir(context_)(context_, dir);
  if (code != 0 && code != ENOENT) return Fail(Failure(code, "read", path));
  return items;
}

Result<ItemInfo> Connection::Stat(const std::string& path) {
  auto call = Begin(true);
  if (!call) return Fail(call.error());
  struct stat info {};
  if (smbc_getFunctionStat(context_)(context_, Url(path).c_str(), &info) != 0) {
    return Fail(Failure(errno, "stat", path));
  }
  return ItemInfo{std::string(), static_cast<std::int64_t>(info.st_size),
                  Nanos(info.st_mtim), S_ISDIR(info.st_mode)};
}

Status Connection::Rename(const std::string& from, const std::string& to) {
  auto call = Begin(true);
  if (!call) return Fail(call.error());
  if (smbc_getFunctionRename(context_)(context_, Url(from).c_str(), context_, Url(to).c_str()) != 0) {
    return Fail(Failure(errno, "rename", from));
  }
  return {};
}

Result<std::unique_ptr<RemoteFile>> Connection::Open(const std::string& path) {
  auto call = Begin(true);
  if (!call) return Fail(call.error());
  SMBCFILE* file = smbc_getFunctionOpen(context_)(context_, Url(path).c_str(), O_RDONLY, 0);
  if (!file) return Fail(Failure(errno, "open", path));
  return std::make_unique<RemoteFile>(*this, file, path);
}

RemoteFile::~RemoteFile() {
  std::lock_guard lock(LibraryLock());
  smbc_getFunctionClose(connection_.context_)(connection_.context_, file_);
}

Status RemoteFile::Seek(std::int64_t offset) {
  auto call = connection_.Begin(false);
  if (!call) return Fail(call.error());
  SMBCCTX* context = connection_.context_;
  if (smbc_getFunctionLseek(context)(context, file_, offset, SEEK_SET) < 0) {
    return Fail(connection_.Failure(errno, "seek", path_));
  }
  return {};
}

Result<std::size_t> RemoteFile::Read(std::span<char> buffer) {
  auto call = connection_.Begin(false);
  if (!call) return Fail(call.error());
  SMBCCTX* context = connection_.context_;
  const ssize_t n = smbc_getFunctionRead(context)(context, file_, buffer.data(), buffer.size());
  if (n < 0) return Fail(connection_.Failure(errno, "read", path_));
  return static_cast<std::size_t>(n);
}

}  // namespace tovali::remote::smb
