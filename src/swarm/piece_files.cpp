#include "swarm/piece_files.h"

#include <cstring>

#include <libtorrent/hasher.hpp>

namespace tovali::swarm {

PieceFiles::PieceFiles(std::shared_ptr<const lt::torrent_info> info, std::string save_path)
    : info_(std::move(info)), save_path_(std::move(save_path)) {}

bool PieceFiles::CanCheck() const { return info_->info_hashes().has_v1(); }

int PieceFiles::PieceSize(int piece) const { return info_->piece_size(lt::piece_index_t(piece)); }

files::StateFile* PieceFiles::Open(int index) {
  MutexLock lock(mu_);
  if (auto it = open_.find(index); it != open_.end()) return &it->second;
  const auto& storage = info_->files();
  const lt::file_index_t file(index);
  auto opened = files::OpenStateFile(storage.file_path(file, save_path_),
                                     static_cast<std::uint64_t>(storage.file_size(file)));
  if (!opened) return nullptr;
  return &open_.emplace(index, std::move(*opened)).first->second;
}

Status PieceFiles::ReadPart(int piece, std::int64_t offset, std::span<char> out) {
  if (out.empty()) return {};
  const auto& storage = info_->files();
  std::size_t filled = 0;
  for (const auto& slice : storage.map_block(lt::piece_index_t(piece), offset, static_cast<int>(out.size()))) {
    auto part = out.subspan(filled, static_cast<std::size_t>(slice.size));
    filled += part.size();
    // Padding between files is zeros that no file holds.
    if (storage.pad_file_at(slice.file_index)) {
      std::memset(part.data(), 0, part.size());
      continue;
    }
    files::StateFile* file = Open(static_cast<int>(slice.file_index));
    if (!file) return Fail("The torrent's downloaded data is not on disk");
    if (auto read = file->ReadAt(static_cast<std::uint64_t>(slice.offset), part.data(), part.size()); !read) {
      return read;
    }
  }
  if (filled != out.size()) return Fail(errors::UnexpectedEof());
  return {};
}

Status PieceFiles::ReadChecked(int piece, std::span<char> out) {
  if (!CanCheck()) return Fail("The torrent has no piece hashes to check its data against");
  if (static_cast<int>(out.size()) != PieceSize(piece)) return Fail("Wrong buffer size for a torrent piece");
  if (auto read = ReadPart(piece, 0, out); !read) return read;
  lt::hasher hash(out.data(), static_cast<int>(out.size()));
  if (hash.final() != info_->hash_for_piece(lt::piece_index_t(piece))) {
    return Fail("The torrent piece on disk does not match its hash");
  }
  return {};
}

}  // namespace tovali::swarm
