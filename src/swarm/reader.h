// A sequential reader over part of one file of an engine torrent. It raises
// the pieces of its read-ahead window for its urgency, waits for each piece
// to be verified, and copies the bytes out of the piece store.
#pragma once

#include <cstdint>
#include <memory>

#include <libtorrent/torrent_info.hpp>

#include "remote/fs.h"
#include "swarm/torrent_state.h"

namespace tovali::swarm {

class PieceReader final : public remote::RangeReader {
 public:
  // Reads [offset, end) of engine file `file`, raising at most `read_ahead`
  // bytes ahead of its position.
  PieceReader(std::shared_ptr<TorrentState> torrent, std::shared_ptr<const lt::torrent_info> info, ContextPtr ctx,
              lt::file_index_t file, std::int64_t offset, std::int64_t end, std::int64_t read_ahead,
              remote::ReadUrgency urgency);
  // Gives back the pieces this reader raised.
  ~PieceReader() override;

  [[nodiscard]] Result<std::size_t> Read(std::span<char> buffer) override;

 private:
  // Raises the pieces from the one holding `position` to the end of the window.
  void Extend(std::int64_t position);

  const std::shared_ptr<TorrentState> torrent_;
  const std::shared_ptr<const lt::torrent_info> info_;
  const ContextPtr ctx_;
  const lt::file_index_t file_;
  const std::int64_t file_start_;  // the file's offset in the torrent
  const std::int64_t end_;         // within the file
  const std::int64_t piece_length_;
  const std::int64_t read_ahead_;
  const remote::ReadUrgency urgency_;
  std::int64_t position_;   // within the file
  int wanted_from_ = -1;    // raised pieces are [wanted_from_, wanted_to_)
  int wanted_to_ = -1;
};

}  // namespace tovali::swarm
