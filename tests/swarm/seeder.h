// A seeder of another implementation (aria2c) on loopback, with DHT, local
// peer discovery and peer exchange off, and mktorrent for the .torrent files
// it seeds.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tovali::testing {

// Writes `size` pseudo-random bytes (from `seed`) to `path`, creating folders.
std::string WriteRandomFile(const std::string& path, std::size_t size, unsigned seed);

// Runs mktorrent on `content` (a file or a folder) with 2^piece_log2-byte
// pieces; returns the .torrent path, or "" when it failed.
std::string MakeTorrent(const std::string& content, const std::string& torrent, int piece_log2);

// The version 1 infohash (40 lowercase hex) of a .torrent file mktorrent
// wrote; empty when the file cannot be read.
std::string InfoHash(const std::string& torrent_path);

class Seeder {
 public:
  // Seeds the torrents whose content lies in `data`; waits until it listens.
  // `options` go to aria2c as they are (an upload limit, say).
  Seeder(const std::string& data, const std::vector<std::string>& torrents, const std::string& log,
         const std::vector<std::string>& options = {});
  ~Seeder();
  Seeder(const Seeder&) = delete;
  Seeder& operator=(const Seeder&) = delete;

  bool Ready() const { return ready_; }
  int Port() const { return port_; }
  // "127.0.0.1:<port>", for a magnet link's x.pe.
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  bool ready_ = false;
};

}  // namespace tovali::testing
