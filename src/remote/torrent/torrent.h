// An open torrent presented as a read-only source. The swarm manager opens
// it; its files download only as they are read.
#pragma once

#include <cstdint>
#include <string>

#include "remote/fs.h"

namespace tovali::remote {

struct TorrentStatus {
  int peers = 0;                 // active peer connections
  int seeders = 0;               // connected peers that have the whole torrent
  std::int64_t downloaded = 0;   // useful bytes received from peers
};

// An open torrent, read-only; its files download only as they are read.
class TorrentFs : public Fs, public RangeFs, public ReadAheadFs {
 public:
  virtual std::string Name() = 0;      // the torrent's name
  virtual std::string Source() = 0;    // the v2-capable magnet link, saved to reopen it
  virtual TorrentStatus Status() = 0;  // also saves peers, at most once per 10 s
  bool ReadOnly() const { return true; }
};

}  // namespace tovali::remote
