// The FTP source: a pool of logged-in connections, one lent to each operation.
#pragma once

#include "remote/fs.h"

namespace tovali::remote {

// Creates the source with room for `max_connections` connections; nothing is
// dialled yet.
std::shared_ptr<FS> NewFTP(const Config& config, int max_connections = 9);

// Takes one connection (dialling and logging in) and puts it back, so that
// wrong settings are reported at once. For sources made by NewFTP only.
[[nodiscard]] Status CheckFTP(const ContextPtr& ctx, FS& source);

// How the connection pool of a source made by NewFTP stands.
struct FtpPoolStats {
  int connections = 0;  // idle, lent or being dialled
  int idle = 0;
  int limit = 0;
  int logins = 0;  // connections dialled and logged in since the source was made
};
FtpPoolStats FtpStats(FS& source);

}  // namespace tovali::remote
