#include "swarm/reader.h"

#include <algorithm>
#include <cstring>

namespace tovali::swarm {
namespace {

// The piece being read is due at once; each later one of the window gets a
// little more time, so the engine fetches them in reading order.
constexpr int kDeadlineStepMs = 100;

}  // namespace

PieceReader::PieceReader(std::shared_ptr<TorrentState> torrent, std::shared_ptr<const lt::torrent_info> info,
                         ContextPtr ctx, lt::file_index_t file, std::int64_t offset, std::int64_t read_ahead)
    : torrent_(std::move(torrent)),
      info_(std::move(info)),
      ctx_(std::move(ctx)),
      file_start_(info_->files().file_offset(file)),
      length_(info_->files().file_size(file)),
      piece_length_(info_->piece_length()),
      read_ahead_(std::max<std::int64_t>(read_ahead, 1)),
      position_(offset) {}

PieceReader::~PieceReader() {
  for (int piece = wanted_from_; piece >= 0 && piece < wanted_to_; ++piece) torrent_->Unwant(piece);
}

void PieceReader::Extend(std::int64_t position) {
  const std::int64_t start = file_start_ + position;
  const std::int64_t end = file_start_ + std::min(length_, position + read_ahead_);
  const int first = static_cast<int>(start / piece_length_);
  const int last = static_cast<int>((std::max(end, start + 1) - 1) / piece_length_);
  if (wanted_from_ < 0) wanted_from_ = wanted_to_ = first;
  for (int piece = std::max(first, wanted_to_); piece <= last; ++piece) {
    torrent_->Want(piece, (piece - first) * kDeadlineStepMs);
  }
  wanted_to_ = std::max(wanted_to_, last + 1);
}

Result<std::size_t> PieceReader::Read(std::span<char> buffer) {
  if (position_ >= length_) return Fail(errors::Eof());
  if (auto status = ctx_->Check(); !status) return Fail(status.error());
  if (buffer.empty()) return 0;
  Extend(position_);
  const std::int64_t at = file_start_ + position_;
  const int piece = static_cast<int>(at / piece_length_);
  auto data = torrent_->ReadPiece(ctx_, piece);
  if (!data) return Fail(data.error());
  const std::int64_t in_piece = at - static_cast<std::int64_t>(piece) * piece_length_;
  const std::int64_t available = (*data)->size - in_piece;
  if (available <= 0) return Fail(errors::UnexpectedEof());
  const auto count = static_cast<std::size_t>(
      std::min<std::int64_t>({static_cast<std::int64_t>(buffer.size()), available, length_ - position_}));
  std::memcpy(buffer.data(), (*data)->buffer.get() + in_piece, count);
  position_ += static_cast<std::int64_t>(count);
  return count;
}

}  // namespace tovali::swarm
