// Opening the TCP connection an SSH session runs over. We dial ourselves so
// that the socket is ours to shut down when a context ends.
#pragma once

#include <string>

#include "base/context.h"

namespace tovali::remote::sftp {

// A connected socket to host:port, or the dial error; gives up after
// `timeout` or when the context ends.
Result<int> dial(const ContextPtr& ctx, const std::string& host, int port, Clock::duration timeout);

}  // namespace tovali::remote::sftp
