#include "remote/connect.h"

#include "remote/ftp.h"
#include "remote/sftp.h"

namespace tovali::remote {

Result<FSPtr> Connect(const ContextPtr& ctx, const std::string& known_hosts, const Config& settings) {
  Config config = settings;
  if (config.Protocol == "filebrowser") {
    return fail("File Browser servers are not supported in this build yet");
  }
  if (config.Host.empty()) return fail("Enter a server hostname");
  if (config.Port == 0) config.Port = config.Protocol == "sftp" ? 22 : 21;
  if (config.Port < 1 || config.Port > 65535) return fail("Port must be between 1 and 65535");
  if (config.Protocol == "ftp") {
    auto source = NewFTP(config);
    if (auto checked = CheckFTP(ctx, *source); !checked) return fail(checked.error());
    return source;
  }
  if (config.Protocol == "sftp") return OpenSFTP(ctx, config, known_hosts);
  return fail("Choose FTP or SFTP");
}

}  // namespace tovali::remote
