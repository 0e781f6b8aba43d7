#include "remote/connect.h"

#include "remote/source_kinds.h"

namespace tovali::remote {

Result<FsPtr> Connect(const ContextPtr& ctx, const std::string& known_hosts, const Config& settings) {
  Config config = settings;
  const SourceKind* kind = FindSourceKind(config.protocol);
  // File Browser and WebDAV servers are reached through their URL: no host
  // or port checks.
  if (config.protocol == "filebrowser") {
    if (!kind || !kind->open) return Fail("File Browser servers are not supported in this build");
    return kind->open(ctx, config, OpenOptions{known_hosts});
  }
  if (config.protocol == "webdav") {
    if (!kind || !kind->open) return Fail("WebDAV servers are not supported in this build");
    return kind->open(ctx, config, OpenOptions{known_hosts});
  }
  if (config.host.empty()) return Fail("Enter a server hostname");
  if (!kind || kind->route != SourceRoute::kServer || !kind->open) return Fail("Choose FTP or SFTP");
  if (config.port == 0) config.port = kind->default_port;
  if (config.port < 1 || config.port > 65535) return Fail("Port must be between 1 and 65535");
  return kind->open(ctx, config, OpenOptions{known_hosts});
}

}  // namespace tovali::remote
