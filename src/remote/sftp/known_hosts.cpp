#include "remote/sftp/known_hosts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/crypto.h"
#include "remote/errors.h"

namespace tovali::remote::sftp {
namespace {

Error VerificationFailed(const Error& inner) {
  return Error::Wrap("SSH host key verification failed", inner);
}

// Appends one line for the address and key the session holds, creating the
// file owner-only; an existing file is made owner-only too, since it may
// have been created with wider permissions.
Status RecordKey(ssh_session session, const std::string& path) {
  char* exported = nullptr;
  if (ssh_session_export_known_hosts_entry(session, &exported) != SSH_OK || !exported) {
    return Fail(std::string("Could not record the SSH host key: ") + ssh_get_error(session));
  }
  std::string line = exported;
  ssh_string_free_char(exported);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  line += '\n';

  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(errors::FromErrno(errno, "open", path));
  if (::fchmod(fd, 0600) != 0) {
    int code = errno;
    ::close(fd);
    return Fail(errors::FromErrno(code, "chmod", path));
  }
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int code = errno;
      ::close(fd);
      return Fail(errors::FromErrno(code, "write", path));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return Fail(errors::FromErrno(errno, "close", path));
  return {};
}

}  // namespace

Result<std::string> Fingerprint(ssh_key key) {
  unsigned char* hash = nullptr;
  size_t length = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length) != 0 || !hash) {
    return Fail("Could not compute the SSH host key fingerprint");
  }
  std::string digest(reinterpret_cast<const char*>(hash), length);
  ssh_clean_pubkey_hash(&hash);
  return "SHA256:" + crypto::Base64(digest, false);
}

Status ReadableKnownHosts(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno == ENOENT) return {};
  return Fail(errors::FromErrno(errno, "open", path));
}

Status CheckHostKey(ssh_session session, const std::string& known_hosts,
                      const std::string& address, const std::string& trust) {
  switch (ssh_session_is_known_server(session)) {
    case SSH_KNOWN_HOSTS_OK:
      return {};
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND:
      break;  // not on record: the user decides below
    case SSH_KNOWN_HOSTS_CHANGED:
      return Fail(VerificationFailed(
          Error("the key offered by " + address + " differs from the one on record in " + known_hosts)));
    case SSH_KNOWN_HOSTS_OTHER:
      return Fail(VerificationFailed(Error("the known-hosts file " + known_hosts +
                                            " records a key of another type for " + address)));
    case SSH_KNOWN_HOSTS_ERROR:
    default:
      return Fail(VerificationFailed(Error(ssh_get_error(session))));
  }

  ssh_key key = nullptr;
  if (ssh_get_server_publickey(session, &key) != SSH_OK || !key) {
    return Fail(std::string("Could not read the SSH host key: ") + ssh_get_error(session));
  }
  auto print = Fingerprint(key);
  ssh_key_free(key);
  if (!print) return Fail(print.error());
  if (trust != *print) {
    return Fail(Error::WithPayload("Confirm the SSH host key for " + address + ": " + *print,
                                    TrustError{address, *print}));
  }
  return RecordKey(session, known_hosts);
}

}  // namespace tovali::remote::sftp
