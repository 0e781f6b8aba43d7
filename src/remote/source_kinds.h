// The kinds of source this program was built with: what each protocol is
// called, its default port, whether it can change files, how the app opens
// it and, for servers, the function that connects one.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "remote/fs.h"

namespace tovali::remote {

// How a kind of source is opened: the app's routing reads this.
enum class SourceRoute {
  kServer,    // host, port and login, connected through the kind's open function
  kVideoUrl,  // one video at an HTTP(S) address
  kTorrent,   // a magnet link or .torrent file
};

// What opening a server may need besides its settings.
struct OpenOptions {
  std::string known_hosts;  // the SSH known-hosts file
};

using OpenServer = Result<FsPtr> (*)(const ContextPtr& ctx, const Config& config, const OpenOptions& options);

struct SourceKind {
  std::string_view protocol;  // as in Config::protocol: "sftp", "ftp", "http", ...
  std::string_view title;     // how the user sees it: "SFTP", "Torrent", ...
  int default_port = 0;       // 0: the kind has no port of its own
  bool read_only = false;     // files cannot be renamed or moved
  SourceRoute route = SourceRoute::kServer;
  OpenServer open = nullptr;  // set for servers
};

// The route's name where the table travels as JSON: "server", "video-url", "torrent".
std::string_view RouteName(SourceRoute route);

// Every kind built in, in a fixed order.
std::span<const SourceKind> SourceKinds();
// The kind of a protocol name (lower case), or null when it is not built in.
const SourceKind* FindSourceKind(std::string_view protocol);

}  // namespace tovali::remote
