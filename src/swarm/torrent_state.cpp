#include "swarm/torrent_state.h"

#include <algorithm>
#include <cstring>

#include <libtorrent/download_priority.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_info.hpp>

namespace tovali::swarm {
namespace {

constexpr std::size_t kCachedPieces = 4;
// Each piece further from the one a player waits for is due this much later,
// about what one piece of a high-bitrate film lasts; the engine asks its
// peers for pieces in deadline order.
constexpr int kDeadlineStepMs = 100;
// Previews come after the first seconds of what plays.
constexpr int kPreviewDeadlineMs = 4000;

constexpr std::size_t Index(remote::ReadUrgency urgency) { return static_cast<std::size_t>(urgency); }

// Copies what `out` can take of the piece from `offset` on.
Result<std::size_t> CopyOut(const PieceData& data, std::int64_t offset, std::span<char> out) {
  const std::int64_t available = data.size - offset;
  if (available <= 0) return Fail(errors::UnexpectedEof());
  const auto count = static_cast<std::size_t>(std::min<std::int64_t>(available, static_cast<std::int64_t>(out.size())));
  std::memcpy(out.data(), data.buffer.get() + offset, count);
  return count;
}
// A read request whose answer got lost (the alert queue overflowed) is asked again.
constexpr auto kReadRetry = std::chrono::seconds(5);
// Waits re-check the engine this often even without a wake-up.
constexpr auto kRecheck = std::chrono::seconds(1);

}  // namespace

Error ClientClosed() { return Error("Torrent client closed"); }

TorrentState::TorrentState(lt::torrent_handle handle, std::string short_hash, std::string save_path, bool info_ready)
    : handle_(std::move(handle)), short_hash_(std::move(short_hash)), save_path_(std::move(save_path)) {
  MutexLock lock(mu_);
  lowered_ = info_ready;
}

void TorrentState::Notify() {
  {
    MutexLock lock(mu_);
    ++events_;
  }
  cv_.notify_all();
}

void TorrentState::MarkClosed() {
  {
    MutexLock lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool TorrentState::Closed() {
  MutexLock lock(mu_);
  return closed_;
}

template <typename Pred>
void TorrentState::WaitLocked(const ContextPtr& ctx, Clock::duration bound, Pred done) NO_THREAD_SAFETY_ANALYSIS {
  cv_.wait_for(mu_, bound, [&]() NO_THREAD_SAFETY_ANALYSIS { return closed_ || ctx->Done() || done(); });
}

bool TorrentState::LowerAll() {
  if (lowered_) return true;
  if (closed_) return false;
  try {
    auto info = handle_.torrent_file();
    if (!info || !info->is_valid()) return false;
    handle_.prioritize_pieces(
        std::vector<lt::download_priority_t>(static_cast<std::size_t>(info->num_pieces()), lt::dont_download));
    handle_.unset_flags(lt::torrent_flags::upload_mode);
  } catch (const std::exception&) {
    return false;
  }
  lowered_ = true;
  return true;
}

bool TorrentState::InfoReady() {
  MutexLock lock(mu_);
  return LowerAll();
}

AfterDone TorrentState::WakeWhenDone(const ContextPtr& ctx) {
  // Taking the lock orders the wake after a waiter's last check.
  return ctx->WhenDone([this] {
    { MutexLock lock(mu_); }
    cv_.notify_all();
  });
}

Status TorrentState::WaitInfo(const ContextPtr& ctx) {
  AfterDone wake = WakeWhenDone(ctx);
  MutexLock lock(mu_);
  for (;;) {
    if (closed_) return Fail(ClientClosed());
    if (ctx->Done()) return Fail(ctx->Err());
    if (LowerAll()) return {};
    std::uint64_t seen = events_;
    WaitLocked(ctx, kRecheck, [&]() REQUIRES(mu_) { return events_ != seen; });
  }
}

int TorrentState::Anchor() const {
  int ahead = -1;
  for (const auto& [piece, counts] : wants_) {
    if (counts[Index(remote::ReadUrgency::kPlaying)] > 0) return piece;
    if (ahead < 0 && counts[Index(remote::ReadUrgency::kAhead)] > 0) ahead = piece;
  }
  return ahead;
}

void TorrentState::Apply(int piece) {
  if (closed_) return;
  int deadline = -1;
  bool wanted = false;
  if (auto it = wants_.find(piece); it != wants_.end()) {
    const WantCounts& counts = it->second;
    const bool playing = counts[Index(remote::ReadUrgency::kPlaying)] > 0;
    const bool ahead = counts[Index(remote::ReadUrgency::kAhead)] > 0;
    wanted = true;
    if (playing || (ahead && piece >= anchor_)) {
      deadline = std::max(0, piece - anchor_) * kDeadlineStepMs;
    } else if (counts[Index(remote::ReadUrgency::kPreview)] > 0) {
      deadline = kPreviewDeadlineMs;
    }
    // Background reads, and read-ahead a seek left behind, get no deadline.
  }
  const lt::piece_index_t index(piece);
  try {
    if (deadline >= 0) {
      handle_.piece_priority(index, lt::top_priority);
      handle_.set_piece_deadline(index, deadline);
      deadlines_.insert(piece);
      return;
    }
    if (deadlines_.erase(piece) > 0) handle_.reset_piece_deadline(index);
    // What a reader still waits for downloads last. A piece no reader waits
    // for keeps its priority: its bytes are likely read soon (the scheduler
    // reads a file as a run of ranges), and a swarm left with nothing to send
    // us chokes us.
    if (wanted) handle_.piece_priority(index, lt::low_priority);
  } catch (const std::exception&) {
    // The torrent is gone; the read that needs the piece fails on its own.
  }
}

void TorrentState::Want(int piece, remote::ReadUrgency urgency) {
  MutexLock lock(mu_);
  WantCounts& counts = wants_[piece];
  const bool first = counts[Index(urgency)]++ == 0;
  if (const int anchor = Anchor(); anchor != anchor_) {
    // The player moved: every deadline counts from its new piece.
    anchor_ = anchor;
    for (const auto& [wanted, unused] : wants_) Apply(wanted);
  } else if (first) {
    Apply(piece);
  }
}

void TorrentState::Unwant(int piece, remote::ReadUrgency urgency) {
  MutexLock lock(mu_);
  auto it = wants_.find(piece);
  if (it == wants_.end() || it->second[Index(urgency)] == 0) return;
  const bool last = --it->second[Index(urgency)] == 0;
  if (std::ranges::all_of(it->second, [](int count) { return count == 0; })) wants_.erase(it);
  if (const int anchor = Anchor(); anchor != anchor_) {
    anchor_ = anchor;
    for (const auto& [wanted, unused] : wants_) Apply(wanted);
    Apply(piece);
  } else if (last) {
    Apply(piece);
  }
}

void TorrentState::Linger(int first, int last) {
  MutexLock lock(mu_);
  if (closed_) return;
  try {
    for (int piece = first; piece <= last; ++piece) {
      if (wants_.contains(piece) || !lingering_.insert(piece).second) continue;
      handle_.piece_priority(lt::piece_index_t(piece), lt::low_priority);
    }
  } catch (const std::exception&) {
  }
}

void TorrentState::Reprioritize(int file, lt::download_priority_t from, lt::download_priority_t to) {
  if (closed_) return;
  try {
    auto info = handle_.torrent_file();
    if (!info || !info->is_valid()) return;
    const auto& storage = info->files();
    const lt::file_index_t index(file);
    if (storage.file_size(index) <= 0) return;
    const std::int64_t start = storage.file_offset(index);
    const int first = static_cast<int>(start / info->piece_length());
    const int last = static_cast<int>((start + storage.file_size(index) - 1) / info->piece_length());
    auto priorities = handle_.get_piece_priorities();
    for (int piece = first; piece <= last && piece < static_cast<int>(priorities.size()); ++piece) {
      auto& current = priorities[static_cast<std::size_t>(piece)];
      if (current != from || wants_.contains(piece)) continue;
      current = to;
      if (to == lt::dont_download) lingering_.erase(piece);
    }
    handle_.prioritize_pieces(priorities);
  } catch (const std::exception&) {
  }
}

std::shared_ptr<void> TorrentState::HoldFile(int file) {
  {
    MutexLock lock(mu_);
    if (holds_[file]++ == 0) Reprioritize(file, lt::dont_download, lt::low_priority);
  }
  std::weak_ptr<TorrentState> self = weak_from_this();
  return std::shared_ptr<void>(nullptr, [self, file](void*) {
    if (auto torrent = self.lock()) torrent->Release(file);
  });
}

void TorrentState::Release(int file) {
  MutexLock lock(mu_);
  if (--holds_[file] > 0) return;
  holds_.erase(file);
  // What the download did not fetch stops downloading; the pieces it got stay.
  Reprioritize(file, lt::low_priority, lt::dont_download);
}

std::shared_ptr<const PieceData> TorrentState::Cached(int piece) {
  for (const auto& data : cache_) {
    if (data->piece == piece) return data;
  }
  return nullptr;
}

void TorrentState::Remember(const std::shared_ptr<const PieceData>& data) {
  if (Cached(data->piece)) return;
  cache_.push_back(data);
  if (cache_.size() > kCachedPieces) cache_.pop_front();
}

std::shared_ptr<PieceFiles> TorrentState::Files() {
  if (files_ || closed_) return files_;
  try {
    auto info = handle_.torrent_file();
    if (info && info->is_valid()) files_ = std::make_shared<PieceFiles>(std::move(info), save_path_);
  } catch (const std::exception&) {
  }
  return files_;
}

Status TorrentState::WaitHave(const ContextPtr& ctx, int piece) {
  for (;;) {
    if (closed_) return Fail(ClientClosed());
    if (ctx->Done()) return Fail(ctx->Err());
    if (Cached(piece) || checked_.contains(piece)) return {};
    std::uint64_t seen = events_;
    bool have = false;
    try {
      have = handle_.have_piece(lt::piece_index_t(piece));
    } catch (const std::exception&) {
      return Fail(ClientClosed());
    }
    if (have) return {};
    WaitLocked(ctx, kRecheck, [&]() REQUIRES(mu_) { return events_ != seen; });
  }
}

Result<std::size_t> TorrentState::Read(const ContextPtr& ctx, int piece, std::int64_t offset, std::span<char> out) {
  AfterDone wake = WakeWhenDone(ctx);
  std::shared_ptr<PieceFiles> files;
  bool checked = false;
  {
    MutexLock lock(mu_);
    if (auto had = WaitHave(ctx, piece); !had) return Fail(had.error());
    if (auto data = Cached(piece)) return CopyOut(*data, offset, out);
    files = Files();
    checked = checked_.contains(piece);
  }
  // Disk reads and the hash check run without the lock, which the alert
  // thread needs to wake other readers.
  if (files && checked) {
    const std::int64_t rest = files->PieceSize(piece) - offset;
    if (rest <= 0) return Fail(errors::UnexpectedEof());
    auto part = out.first(static_cast<std::size_t>(std::min<std::int64_t>(rest, static_cast<std::int64_t>(out.size()))));
    if (files->ReadPart(piece, offset, part)) return part.size();
  } else if (files && files->CanCheck()) {
    const int size = files->PieceSize(piece);
    boost::shared_array<char> buffer(new char[static_cast<std::size_t>(size)]);
    if (files->ReadChecked(piece, std::span<char>(buffer.get(), static_cast<std::size_t>(size)))) {
      auto data = std::make_shared<const PieceData>(PieceData{piece, std::move(buffer), size});
      MutexLock lock(mu_);
      checked_.insert(piece);
      Remember(data);
      return CopyOut(*data, offset, out);
    }
  }
  MutexLock lock(mu_);
  auto data = EngineRead(ctx, piece);
  if (!data) return Fail(data.error());
  return CopyOut(**data, offset, out);
}

Result<std::shared_ptr<const PieceData>> TorrentState::EngineRead(const ContextPtr& ctx, int piece) {
  if (auto data = Cached(piece)) return data;
  ++engine_reads_;
  // The engine's own storage also holds blocks that are verified but not yet
  // written to the file.
  ReadSlot& slot = reads_[piece];
  ++slot.pending;
  std::uint64_t before = slot.arrivals;
  auto finish = [&]() REQUIRES(mu_) {
    if (--slot.pending == 0) reads_.erase(piece);
  };
  for (;;) {
    try {
      handle_.read_piece(lt::piece_index_t(piece));
    } catch (const std::exception&) {
      finish();
      return Fail(ClientClosed());
    }
    auto asked = Clock::now();
    while (slot.arrivals == before && Clock::now() - asked < kReadRetry) {
      if (closed_ || ctx->Done()) break;
      WaitLocked(ctx, kRecheck, [&]() REQUIRES(mu_) { return slot.arrivals != before; });
    }
    if (slot.arrivals != before || closed_ || ctx->Done()) break;
  }
  if (slot.arrivals == before) {
    Error error = closed_ ? ClientClosed() : ctx->Err();
    finish();
    return Fail(error);
  }
  auto data = slot.data;
  finish();
  if (!data) return Fail("Could not read the torrent's data");
  return data;
}

std::set<int> TorrentState::Deadlines() {
  MutexLock lock(mu_);
  return deadlines_;
}

int TorrentState::EngineReads() {
  MutexLock lock(mu_);
  return engine_reads_;
}

void TorrentState::PieceRead(int piece, boost::shared_array<char> buffer, int size, bool ok) {
  {
    MutexLock lock(mu_);
    std::shared_ptr<const PieceData> data;
    if (ok) {
      data = std::make_shared<const PieceData>(PieceData{piece, std::move(buffer), size});
      Remember(data);
    }
    auto it = reads_.find(piece);
    if (it != reads_.end()) {
      ++it->second.arrivals;
      it->second.data = std::move(data);
    }
  }
  cv_.notify_all();
}

}  // namespace tovali::swarm
