/*
 * Decides whether an SSH connection may go on, by comparing the server's key with the known-hosts
 * file. A key on record passes at once, and a conflicting record or a failed lookup ends the
 * attempt. For an unknown host the key's fingerprint is compared with the one the user confirmed:
 * a match appends the key to the file, anything else returns the fingerprint as a question.
 * Confirming therefore takes two attempts, the second carrying the fingerprint that the first one
 * reported.
 */
#include "remote/sftp/known_hosts.h"

#include "base/crypto.h"
#include "base/files.h"
#include "base/state_file.h"
#include "remote/errors.h"

namespace tovali::remote::sftp {
namespace {

// Thousands of hosts; a file this program keeps never comes near it.
constexpr std::uint64_t kMaxKnownHostsBytes = 1048576;

Error VerificationFailed(const Error& inner) {
  return Error::Wrap("SSH host key verification failed", inner);
}

// Records one line for the address and key the session holds: the file is
// read back and written again whole through a temporary, owner-only, so a
// link or anything else planted under its name is never written through.
Status RecordKey(ssh_session session, const std::string& path) {
  char* exported = nullptr;
  if (ssh_session_export_known_hosts_entry(session, &exported) != SSH_OK || !exported) {
    return Fail(std::string("Could not record the SSH host key: ") + ssh_get_error(session));
  }
  std::string line = exported;
  ssh_string_free_char(exported);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  line += '\n';

  std::string text;
  if (auto kept = files::ReadStateFile(path, kMaxKnownHostsBytes)) {
    text = std::move(*kept);
  } else if (!kept.error().IsNotExist()) {
    // Only a missing file counts as empty. Going on after another read failure would replace all
    // the entries kept so far with the new one alone.
    return Fail(kept.error());
  }
  // Without this, a last line lacking its newline would run into the new entry and spoil both.
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += line;
  return files::WriteAtomic(path, text, 0600, ".tovali-hosts-");
}

}  // namespace

Result<std::string> Fingerprint(ssh_key key) {
  unsigned char* hash = nullptr;
  size_t length = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length) != 0 || !hash) {
    return Fail("Could not compute the SSH host key fingerprint");
  }
  // The digest is binary and may contain zero bytes, so its length is passed explicitly.
  std::string digest(reinterpret_cast<const char*>(hash), length);
  ssh_clean_pubkey_hash(&hash);
  return "SHA256:" + crypto::Base64(digest, false);
}

Status ReadableKnownHosts(const std::string& path) {
  auto file = files::OpenStateFile(path, kMaxKnownHostsBytes);
  if (file || file.error().IsNotExist()) return {};
  return Fail(file.error());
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
    // Refused like a changed key, not treated as an unknown host: otherwise a recorded host
    // offering another key type would get as far as the confirmation below.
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
  // The fingerprint is already its own string, so the key is released here once for both the
  // failing and the succeeding path.
  ssh_key_free(key);
  if (!print) return Fail(print.error());
  // The comparison uses the key offered on this connection. If the server's key changed after the
  // user confirmed it, the old fingerprint no longer matches and the question is asked again with
  // the new one.
  if (trust != *print) {
    return Fail(Error::WithPayload("Confirm the SSH host key for " + address + ": " + *print,
                                    TrustError{address, *print}));
  }
  // A confirmed key that cannot be written down still fails the check.
  return RecordKey(session, known_hosts);
}

}  // namespace tovali::remote::sftp
