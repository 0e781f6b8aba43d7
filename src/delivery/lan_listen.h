// Where the AirPlay presentation listens: the IPv4 address of this computer
// on its Wi-Fi or Ethernet network, preferring the interface of the default
// route, since that is the network the receiver most likely shares.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace tovali::delivery {

// The IPv4 address to listen on (the port is left to the system).
[[nodiscard]] Result<std::string> ListenLan(const ContextPtr& ctx);

// The index of the interface that carries the IPv4 default route; 0 when
// there is none or the routing table cannot be read.
int DefaultInterface();

}  // namespace tovali::delivery
