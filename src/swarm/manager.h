// The swarm manager: the one BitTorrent engine behind every open torrent. It
// starts with the first torrent opened and stops when the last is closed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "remote/torrent/torrent.h"

namespace tovali::swarm {

class Manager {
 public:
  // `root` holds pieces/ (the piece store, within `capacity` bytes) and
  // metadata/ (cached metainfo and remembered peers). Nothing is created on
  // disk before the first Open.
  static std::shared_ptr<Manager> Create(std::string root, std::int64_t capacity);
  virtual ~Manager() = default;
  // A magnet link or the path of a .torrent file.
  [[nodiscard]] virtual Result<std::shared_ptr<remote::TorrentFs>> Open(const ContextPtr& ctx,
                                                                        std::string_view input) = 0;
  // Stops the engine; every later Open fails with "Torrent client closed".
  virtual void Close() = 0;

  // For diagnostics and tests: how many open sources use the torrent with
  // this short infohash (40 lowercase hex), whether the engine runs, and how
  // many times it was started.
  virtual int References(std::string_view short_hash) = 0;
  virtual bool Running() = 0;
  virtual int Starts() = 0;
};

}  // namespace tovali::swarm
