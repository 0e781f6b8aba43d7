// A torrent's pieces read back from the files the engine wrote them to. The
// engine reports a piece as passed once its hash matched, which may be before
// its last blocks reached the disk, so a piece is checked against its hash
// again the first time it is read here; after that its bytes are read
// straight into the caller's buffer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>

#include <boost/shared_array.hpp>
#include <libtorrent/torrent_info.hpp>

#include "base/error.h"
#include "base/mutex.h"
#include "base/state_file.h"

namespace tovali::swarm {

class PieceFiles {
 public:
  PieceFiles(std::shared_ptr<const lt::torrent_info> info, std::string save_path);

  // Whether the torrent carries the per-piece hashes this reader checks
  // against (a torrent with only the newer per-file hashes does not).
  bool CanCheck() const;
  int PieceSize(int piece) const;

  // Reads the whole piece into `out` (PieceSize bytes) and checks it against
  // its hash; fails when the files do not hold it yet, or not intact.
  [[nodiscard]] Status ReadChecked(int piece, std::span<char> out);
  // Reads part of a piece that was checked before straight into `out`.
  [[nodiscard]] Status ReadPart(int piece, std::int64_t offset, std::span<char> out);

 private:
  // The open file of the torrent's file `index`, opened on first use and
  // kept for later reads; null when it cannot be opened.
  files::StateFile* Open(int index) EXCLUDES(mu_);

  const std::shared_ptr<const lt::torrent_info> info_;
  const std::string save_path_;
  Mutex mu_;
  std::map<int, files::StateFile> open_ GUARDED_BY(mu_);  // never erased, so pointers stay valid
};

}  // namespace tovali::swarm
