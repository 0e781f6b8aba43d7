// The SSH host-key check against the known-hosts file that the application
// keeps, with the confirmation exchange: an unknown key fails with a
// TrustError until the user confirms its fingerprint, which then records it.
#pragma once

#include <libssh/libssh.h>

#include <string>

#include "base/error.h"
#include "remote/entry.h"

namespace tovali::remote::sftp {

// "SHA256:" and the unpadded base64 of the SHA-256 of the key's wire form.
[[nodiscard]] Result<std::string> Fingerprint(ssh_key key);

// Fails when something is under the file's name that cannot be read as the
// file this program keeps (a link, a pipe, a folder, an oversized file) or
// cannot be read at all: the key library reads it by name, so the connection
// must not go on with it. A missing file is fine.
[[nodiscard]] Status ReadableKnownHosts(const std::string& path);

// Checks the key the server offered on `session` (after the key exchange,
// before login). A key on record is accepted; another key on record fails
// with "SSH host key verification failed: ..."; an unknown key is recorded
// when `trust` equals its fingerprint, otherwise it fails with a TrustError.
[[nodiscard]] Status CheckHostKey(ssh_session session, const std::string& known_hosts,
                      const std::string& address, const std::string& trust);

}  // namespace tovali::remote::sftp
