// Opening a server source (SFTP, FTP, File Browser) from its settings.
#pragma once

#include "remote/fs.h"

namespace tovali::remote {

// Checks the settings, fills in the default port and connects. The returned
// source carries the adjusted settings, so its Id() uses the default port.
[[nodiscard]] Result<FsPtr> Connect(const ContextPtr& ctx, const std::string& known_hosts, const Config& config);

}  // namespace tovali::remote
