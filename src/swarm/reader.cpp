#include "swarm/reader.h"

#include <algorithm>

namespace tovali::swarm {

PieceReader::PieceReader(std::shared_ptr<TorrentState> torrent, std::shared_ptr<const lt::torrent_info> info,
                         ContextPtr ctx, lt::file_index_t file, std::int64_t offset, std::int64_t end,
                         std::int64_t read_ahead, remote::ReadUrgency urgency)
    : torrent_(std::move(torrent)),
      info_(std::move(info)),
      ctx_(std::move(ctx)),
      file_(file),
      file_start_(info_->files().file_offset(file)),
      end_(std::clamp<std::int64_t>(end, 0, info_->files().file_size(file))),
      piece_length_(info_->piece_length()),
      read_ahead_(std::max<std::int64_t>(read_ahead, 1)),
      urgency_(urgency),
      position_(offset) {}

PieceReader::~PieceReader() {
  for (int piece = wanted_from_; piece >= 0 && piece < wanted_to_; ++piece) torrent_->Unwant(piece, urgency_);
}

void PieceReader::Extend(std::int64_t position) {
  const std::int64_t start = file_start_ + position;
  const std::int64_t end = file_start_ + std::min(end_, position + read_ahead_);
  const int first = static_cast<int>(start / piece_length_);
  const int last = static_cast<int>((std::max(end, start + 1) - 1) / piece_length_);
  if (wanted_from_ < 0) wanted_from_ = wanted_to_ = first;
  for (int piece = std::max(first, wanted_to_); piece <= last; ++piece) torrent_->Want(piece, urgency_);
  wanted_to_ = std::max(wanted_to_, last + 1);
  // The file's next window keeps downloading after this range, slowly.
  const std::int64_t file_end = file_start_ + info_->files().file_size(file_);
  const std::int64_t after = std::min(file_end, end + read_ahead_);
  if (urgency_ != remote::ReadUrgency::kBackground && after > end) {
    torrent_->Linger(last + 1, static_cast<int>((after - 1) / piece_length_));
  }
}

Result<std::size_t> PieceReader::Read(std::span<char> buffer) {
  if (position_ >= end_) return Fail(errors::Eof());
  if (auto status = ctx_->Check(); !status) return Fail(status.error());
  if (buffer.empty()) return 0;
  Extend(position_);
  const std::int64_t at = file_start_ + position_;
  const int piece = static_cast<int>(at / piece_length_);
  const std::int64_t in_piece = at - static_cast<std::int64_t>(piece) * piece_length_;
  const auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()),
                                                                      end_ - position_));
  auto count = torrent_->Read(ctx_, piece, in_piece, buffer.first(wanted));
  if (!count) return Fail(count.error());
  position_ += static_cast<std::int64_t>(*count);
  return *count;
}

}  // namespace tovali::swarm
