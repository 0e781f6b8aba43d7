#include "remote/source_kinds.h"

#include <array>

#ifdef TOVALI_WITH_SFTP
#include "remote/sftp/sftp.h"
#endif
#ifdef TOVALI_WITH_FTP
#include "remote/ftp/ftp.h"
#endif
#ifdef TOVALI_WITH_FILEBROWSER
#include "remote/filebrowser/filebrowser.h"
#endif
#ifdef TOVALI_WITH_WEBDAV
#include "remote/webdav/webdav.h"
#endif
#ifdef TOVALI_WITH_SMB
#include "remote/smb/smb.h"
#endif

namespace tovali::remote {
namespace {

#ifdef TOVALI_WITH_SFTP
Result<FsPtr> OpenSftpSource(const ContextPtr& ctx, const Config& config, const OpenOptions& options) {
  return OpenSftp(ctx, config, options.known_hosts);
}
#endif

#ifdef TOVALI_WITH_FTP
// The first connection is made at once, so that wrong settings are reported
// when the user connects rather than at the first listing.
Result<FsPtr> OpenFtpSource(const ContextPtr& ctx, const Config& config, const OpenOptions&) {
  auto source = MakeFtpFs(config);
  if (auto checked = CheckFtp(ctx, *source); !checked) return Fail(checked.error());
  return source;
}
#endif

#ifdef TOVALI_WITH_FILEBROWSER
// Signs in at once; the server URL, not host and port, says where to go.
Result<FsPtr> OpenFileBrowserSource(const ContextPtr& ctx, const Config& config, const OpenOptions&) {
  auto source = OpenFileBrowser(ctx, config);
  if (!source) return Fail(source.error());
  return FsPtr(std::move(*source));
}
#endif

#ifdef TOVALI_WITH_WEBDAV
// Lists the start folder at once; the root URL, not host and port, says where to go.
Result<FsPtr> OpenWebDavSource(const ContextPtr& ctx, const Config& config, const OpenOptions&) {
  auto source = OpenWebDav(ctx, config);
  if (!source) return Fail(source.error());
  return FsPtr(std::move(*source));
}
#endif

#ifdef TOVALI_WITH_SMB
Result<FsPtr> OpenSmbSource(const ContextPtr& ctx, const Config& config, const OpenOptions&) {
  return OpenSmb(ctx, config);
}
#endif

constexpr auto kKinds = std::to_array<SourceKind>({
#ifdef TOVALI_WITH_SFTP
    {"sftp", "SFTP", 22, false, SourceRoute::kServer, OpenSftpSource},
#endif
#ifdef TOVALI_WITH_FTP
    {"ftp", "FTP", 21, false, SourceRoute::kServer, OpenFtpSource},
#endif
#ifdef TOVALI_WITH_FILEBROWSER
    // Whether files may be renamed depends on the account, decided per source.
    {"filebrowser", "File Browser", 0, false, SourceRoute::kServer, OpenFileBrowserSource},
#endif
#ifdef TOVALI_WITH_WEBDAV
    {"webdav", "WebDAV", 0, false, SourceRoute::kServer, OpenWebDavSource},
#endif
#ifdef TOVALI_WITH_SMB
    // Renames stay within one share; the source refuses the others.
    {"smb", "SMB", 445, false, SourceRoute::kServer, OpenSmbSource},
#endif
#ifdef TOVALI_WITH_HTTP
    {"http", "HTTP", 0, true, SourceRoute::kVideoUrl, nullptr},
    {"https", "HTTPS", 0, true, SourceRoute::kVideoUrl, nullptr},
#endif
    // Always routed, so that a magnet link gets its own answer in any build.
    {"torrent", "Torrent", 0, true, SourceRoute::kTorrent, nullptr},
});

}  // namespace

std::string_view RouteName(SourceRoute route) {
  switch (route) {
    case SourceRoute::kServer:
      return "server";
    case SourceRoute::kVideoUrl:
      return "video-url";
    case SourceRoute::kTorrent:
      return "torrent";
  }
  return "server";
}

std::span<const SourceKind> SourceKinds() { return kKinds; }

const SourceKind* FindSourceKind(std::string_view protocol) {
  for (const auto& kind : kKinds) {
    if (kind.protocol == protocol) return &kind;
  }
  return nullptr;
}

}  // namespace tovali::remote
