// What the torrent source needs from the engine torrent behind it. The swarm
// manager implements it over libtorrent; tests implement it in memory, so the
// source's own logic (listing, offsets, peer memory) runs without a swarm.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "remote/fs.h"
#include "remote/torrent/torrent.h"

namespace tovali::remote::torrent {

// One peer connection as the peer memory sees it.
struct PeerStats {
  std::string address;         // "ip:port", IPv6 in brackets
  std::int64_t delivered = 0;  // useful bytes received from it so far
  double rate = 0;             // current download rate, bytes per second
};

class Backend {
 public:
  virtual ~Backend() = default;
  // A sequential reader over [offset, end) of engine file `file`, raising
  // at most `read_ahead` bytes ahead of its position as `urgency` says. It
  // ends with `ctx`.
  [[nodiscard]] virtual Result<std::unique_ptr<RangeReader>> OpenReader(const ContextPtr& ctx, int file,
                                                                        std::int64_t offset, std::int64_t end,
                                                                        std::int64_t read_ahead,
                                                                        ReadUrgency urgency) = 0;
  // Downloads the whole engine file behind the readers while the hold lives.
  virtual std::shared_ptr<void> HoldFile(int file) = 0;
  virtual std::vector<PeerStats> Peers() = 0;
  virtual TorrentStatus Stats() = 0;
  // Adds addresses ("ip:port") as peers known from earlier sessions.
  virtual void AddPeers(const std::vector<std::string>& addresses) = 0;
  // Gives the source's reference on the engine torrent back; called once.
  virtual void Release() = 0;
};

}  // namespace tovali::remote::torrent
