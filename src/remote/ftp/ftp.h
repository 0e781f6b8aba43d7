// The FTP source: a pool of logged-in connections, one lent to each operation.
#pragma once

#include "remote/fs.h"

namespace tovali::remote {

// How long a logged-in connection waits in the pool for the next operation
// before it is closed: servers limit the connections of one address, and the
// user's other programs need theirs.
inline constexpr Clock::duration kFtpIdleClose = std::chrono::seconds(30);

// Creates the source with room for `max_connections` connections; nothing is
// dialled yet.
std::shared_ptr<Fs> MakeFtpFs(const Config& config, int max_connections = 9,
                              Clock::duration idle_close = kFtpIdleClose);

// Takes one connection (dialling and logging in) and puts it back, so that
// wrong settings are reported at once. For sources made by MakeFtpFs only.
[[nodiscard]] Status CheckFtp(const ContextPtr& ctx, Fs& source);

// How the connection pool of a source made by MakeFtpFs stands.
struct FtpPoolStats {
  int connections = 0;  // idle, lent or being dialled
  int idle = 0;
  int limit = 0;
  int logins = 0;  // connections dialled and logged in since the source was made
};
FtpPoolStats FtpStats(Fs& source);

}  // namespace tovali::remote
