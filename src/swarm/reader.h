// A sequential reader over one file of an engine torrent. It raises the
// pieces of its read-ahead window with deadlines, waits for each piece to be
// verified, and copies the bytes out of the engine's storage.
#pragma once

#include <cstdint>
#include <memory>

#include <libtorrent/torrent_info.hpp>

#include "remote/fs.h"
#include "swarm/torrent_state.h"

namespace tovali::swarm {

class PieceReader final : public remote::RangeReader {
 public:
  PieceReader(std::shared_ptr<TorrentState> torrent, std::shared_ptr<const lt::torrent_info> info, ContextPtr ctx,
              lt::file_index_t file, std::int64_t offset, std::int64_t read_ahead);
  // Lowers the pieces this reader raised and that no other reader wants.
  ~PieceReader() override;

  [[nodiscard]] Result<std::size_t> Read(std::span<char> buffer) override;

 private:
  // Raises the pieces from the one holding `position` to the end of the window.
  void Extend(std::int64_t position);

  const std::shared_ptr<TorrentState> torrent_;
  const std::shared_ptr<const lt::torrent_info> info_;
  const ContextPtr ctx_;
  const std::int64_t file_start_;  // the file's offset in the torrent
  const std::int64_t length_;
  const std::int64_t piece_length_;
  const std::int64_t read_ahead_;
  std::int64_t position_;   // within the file
  int wanted_from_ = -1;    // raised pieces are [wanted_from_, wanted_to_)
  int wanted_to_ = -1;
};

}  // namespace tovali::swarm
