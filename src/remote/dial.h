// Opening TCP connections for the protocol clients (SSH, FTP). We dial
// ourselves so that the socket is ours to shut down when a context ends.
#pragma once

#include <string>

#include "base/context.h"

namespace tovali::remote {

// "host:port", with the host in square brackets when it contains a colon.
std::string DialAddress(const std::string& host, int port);

// A connected, blocking socket to host:port with TCP_NODELAY, or the dial
// error; gives up after `timeout` or when the context ends.
[[nodiscard]] Result<int> DialTcp(const ContextPtr& ctx, const std::string& host, int port, Clock::duration timeout);

}  // namespace tovali::remote
