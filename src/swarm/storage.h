// The piece store: one folder per torrent under <root>/pieces, named by its
// short infohash, holding the torrent's files as the engine writes them. It
// is kept within a capacity by removing whole folders of torrents that are
// not open, least recently opened first.
#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace tovali::swarm {

// Bytes the folder's files take on disk (sparse files count what is written).
std::int64_t DiskUsage(const std::string& folder);

// Removes torrent folders under `pieces` that are not in `open`, oldest
// modification time first, until all folders together take at most
// `capacity` bytes. Names beginning with "." are left alone. Returns how many
// folders went.
int TrimPieces(const std::string& pieces, std::int64_t capacity, const std::set<std::string>& open);

// Marks a torrent's folder as used now, so trimming keeps it longest.
void TouchFolder(const std::string& folder);

}  // namespace tovali::swarm
