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

// One address of `host` as numeric text ("192.0.2.7", "2001:db8::1"), IPv4
// first, for libraries that would otherwise look names up in ways of their
// own; gives up when the context ends.
[[nodiscard]] Result<std::string> ResolveNumeric(const ContextPtr& ctx, const std::string& host);

}  // namespace tovali::remote
