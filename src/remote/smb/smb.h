// The SMB source: Windows shares and the NAS boxes and Samba servers that
// offer theirs, over SMB2 and SMB3 with libsmbclient. Path "/" lists the
// server's shares; "/share/folder" is a folder inside one.
#pragma once

#include "remote/fs.h"

namespace tovali::remote {

// The most connections one source holds: one per block fetched at once.
inline constexpr int kSmbConnections = 4;

// Creates the source for the settings (default port already filled in) and
// logs in at once, so that a wrong password, a server that only speaks SMB1
// (an OldProtocolError) or an unreachable host is reported here. A user
// "DOMAIN\name" logs in to that domain; an empty user is a guest.
[[nodiscard]] Result<FsPtr> OpenSmb(const ContextPtr& ctx, const Config& config,
                                    int max_connections = kSmbConnections);

// How the connection pool of an SMB source stands.
struct SmbPoolStats {
  int connections = 0;  // idle or lent
  int idle = 0;
  int made = 0;  // connections made since the source was opened
};
SmbPoolStats SmbStats(Fs& source);

}  // namespace tovali::remote
