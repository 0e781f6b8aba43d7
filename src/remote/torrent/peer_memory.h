// Peer memory: the best peers of a torrent, kept in a small JSON file beside
// its metadata so that a torrent reopened within a week contacts them at once.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "remote/torrent/backend.h"

namespace tovali::remote::torrent {

using SystemTime = std::chrono::system_clock::time_point;

inline constexpr std::size_t kMaxRememberedPeers = 32;
inline constexpr std::uint64_t kMaxPeerFileBytes = 32768;
inline constexpr std::chrono::seconds kPeerMemoryLifetime{604800};

// "ip:port" in the canonical form (IPv6 in brackets) when the text is an IP
// address with a port other than 0; nothing otherwise.
std::optional<std::string> CanonicalPeerAddress(std::string_view text);

// The remembered addresses, best first, at most 32; empty when the file is
// missing, too large, not a regular file, unreadable, malformed or older
// than seven days.
std::vector<std::string> LoadPeers(const std::string& path, SystemTime now);

// The addresses of the peers that delivered data, by download rate, highest
// first, without duplicates, at most 32.
std::vector<std::string> BestPeers(const std::vector<PeerStats>& peers);

// Writes the file through a ".peers-" temporary in its folder.
[[nodiscard]] Status WritePeers(const std::string& path, const std::vector<std::string>& addresses,
                                SystemTime now);

// The file's "updated" time; none when it does not read as one.
std::optional<SystemTime> ParseRfc3339Time(std::string_view text);

}  // namespace tovali::remote::torrent
