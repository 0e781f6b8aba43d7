// Hybrid (version 1 and 2) torrents for the tests, made and seeded with
// libtorrent itself: mktorrent only writes version 1, aria2c 1.36 reckons a
// different infohash for a hybrid .torrent and transmission 3.00 cannot read
// one, so no other implementation here can serve as the peer.
#pragma once

#include <memory>
#include <string>

namespace tovali::testing {

struct HybridTorrent {
  std::string path;  // the .torrent file; empty when it could not be made
  std::string v1;    // 40 lowercase hex
  std::string v2;    // 64 lowercase hex
};

// A hybrid torrent of the folder `content` with pieces of `piece_size`
// bytes. Files not ending on a piece boundary are followed by pad files, as
// version 2 requires.
HybridTorrent MakeHybridTorrent(const std::string& content, const std::string& torrent, int piece_size);

// A libtorrent session on loopback seeding one torrent whose content lies in
// `data`, with DHT, local discovery and port mapping off.
class LibtorrentSeeder {
 public:
  LibtorrentSeeder(const std::string& data, const std::string& torrent);
  ~LibtorrentSeeder();
  LibtorrentSeeder(const LibtorrentSeeder&) = delete;
  LibtorrentSeeder& operator=(const LibtorrentSeeder&) = delete;

  // "127.0.0.1:port" once it listens; empty when it could not start.
  std::string Address() const { return address_; }

 private:
  struct Session;
  std::unique_ptr<Session> session_;
  std::string address_;
};

}  // namespace tovali::testing
