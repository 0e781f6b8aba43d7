// An open torrent presented as a read-only source. The swarm manager opens
// it; its files download only as they are read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "remote/fs.h"

namespace tovali::remote {

struct TorrentStatus {
  int peers = 0;                 // active peer connections
  int seeders = 0;               // connected peers that have the whole torrent
  std::int64_t downloaded = 0;   // useful bytes received from peers
};

// An open torrent, read-only; its files download only as they are read.
class TorrentFs : public Fs, public RangeFs, public BoundedRangeFs, public UrgentRangeFs, public ReadAheadFs {
 public:
  virtual std::string Name() = 0;      // the torrent's name
  virtual std::string Source() = 0;    // the v2-capable magnet link, saved to reopen it
  virtual TorrentStatus Status() = 0;  // also saves peers, at most once per 10 s
  // While the returned hold lives, the whole file downloads from the swarm
  // as fast as it sends, behind whatever a reader waits for: a download of
  // the file reads it in order, and the engine fetching only what that
  // reader asks next would leave the swarm idle between its requests.
  virtual std::shared_ptr<void> HoldFile(const std::string& path) = 0;
  bool ReadOnly() const { return true; }
};

}  // namespace tovali::remote
