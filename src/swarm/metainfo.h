// What the manager reads from and writes about torrents before and after the
// engine has them: the input (magnet link or .torrent file), the metadata
// cache, the file map with its path checks, and the short infohash.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/info_hash.hpp>
#include <libtorrent/torrent_info.hpp>

#include "base/error.h"
#include "remote/torrent/torrent_source.h"

namespace tovali::swarm {

inline constexpr std::int64_t kMaxTorrentFileBytes = 33554432;

// The v1 infohash, else the first 20 bytes of the v2 one, in lowercase hex.
std::string ShortHash(const lt::info_hash_t& hashes);

// A magnet link or a .torrent file, ready to be added: hashes, peers and
// trackers, and the metainfo when it is known (always for a file; for a
// magnet when the metadata cache holds it).
[[nodiscard]] Result<lt::add_torrent_params> ParseInput(std::string_view input, const std::string& metadata_dir);

// The file map keyed by "/" and the path inside the torrent, checked so that
// every path can be presented safely; pad files are left out.
[[nodiscard]] Result<std::map<std::string, remote::torrent::FileInfo>> FileMap(const lt::torrent_info& info);

// The metainfo as a .torrent file, written into the metadata folder through
// a ".torrent-" temporary.
[[nodiscard]] Status WriteMetadata(const std::string& path, const lt::add_torrent_params& params);

}  // namespace tovali::swarm
