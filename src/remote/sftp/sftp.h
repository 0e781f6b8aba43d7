// The SFTP source: one SSH connection per source with password login,
// checked against the application's known-hosts file.
#pragma once

#include <string>

#include "remote/fs.h"

namespace tovali::remote {

// Creates an SFTP source for the settings (default port already filled in)
// and connects it at once, so that a wrong password, an unreachable host or
// an unconfirmed host key (a TrustError) is reported here.
[[nodiscard]] Result<FsPtr> OpenSftp(const ContextPtr& ctx, const Config& config, const std::string& known_hosts);

}  // namespace tovali::remote
