// Telling a server that speaks only SMB1 from one that is down or refuses
// us: the library reports both as a dropped connection.
#pragma once

#include <string>

#include "base/context.h"

namespace tovali::remote::smb {

// Offers SMB1 and SMB2 in one negotiation, as clients have done since SMB2
// came, and reports whether the server chose SMB1. Fails when the server
// cannot be reached or answers with something else.
[[nodiscard]] Result<bool> ChoosesSmb1(const ContextPtr& ctx, const std::string& address, int port);

}  // namespace tovali::remote::smb
