#include "swarm/torrent_state.h"

#include <libtorrent/download_priority.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_info.hpp>

namespace tovali::swarm {
namespace {

constexpr std::size_t kCachedPieces = 4;
// A read request whose answer got lost (the alert queue overflowed) is asked again.
constexpr auto kReadRetry = std::chrono::seconds(5);
// Waits re-check the engine this often even without a wake-up.
constexpr auto kRecheck = std::chrono::seconds(1);

}  // namespace

Error ClientClosed() { return Error("Torrent client closed"); }

TorrentState::TorrentState(lt::torrent_handle handle, std::string short_hash, bool info_ready)
    : handle_(std::move(handle)), short_hash_(std::move(short_hash)) {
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

void TorrentState::Want(int piece, int deadline_ms) {
  MutexLock lock(mu_);
  if (wants_[piece]++ > 0) return;
  try {
    handle_.piece_priority(lt::piece_index_t(piece), lt::top_priority);
    handle_.set_piece_deadline(lt::piece_index_t(piece), deadline_ms);
  } catch (const std::exception&) {
    // The torrent is gone; the read that needs the piece fails on its own.
  }
}

void TorrentState::Unwant(int piece) {
  MutexLock lock(mu_);
  auto it = wants_.find(piece);
  if (it == wants_.end() || --it->second > 0) return;
  wants_.erase(it);
  // The piece loses its urgency but keeps downloading: the fetch scheduler
  // reads a file as a run of short ranges, and dropping the rest of one
  // range's window before the next range asks for it again would leave the
  // swarm with nothing to send us in between, and peers choke a client that
  // is not interested.
  try {
    if (!closed_ && !handle_.have_piece(lt::piece_index_t(piece))) {
      handle_.reset_piece_deadline(lt::piece_index_t(piece));
    }
  } catch (const std::exception&) {
  }
}

std::shared_ptr<const PieceData> TorrentState::Cached(int piece) {
  for (const auto& data : cache_) {
    if (data->piece == piece) return data;
  }
  return nullptr;
}

Result<std::shared_ptr<const PieceData>> TorrentState::ReadPiece(const ContextPtr& ctx, int piece) {
  AfterDone wake = WakeWhenDone(ctx);
  MutexLock lock(mu_);
  // First the piece has to be downloaded and verified.
  for (;;) {
    if (closed_) return Fail(ClientClosed());
    if (ctx->Done()) return Fail(ctx->Err());
    if (auto data = Cached(piece)) return data;
    std::uint64_t seen = events_;
    bool have = false;
    try {
      have = handle_.have_piece(lt::piece_index_t(piece));
    } catch (const std::exception&) {
      return Fail(ClientClosed());
    }
    if (have) break;
    WaitLocked(ctx, kRecheck, [&]() REQUIRES(mu_) { return events_ != seen; });
  }

  // Then its bytes come from the engine's own storage, which also holds
  // blocks that are verified but not yet written to the file.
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

void TorrentState::PieceRead(int piece, boost::shared_array<char> buffer, int size, bool ok) {
  {
    MutexLock lock(mu_);
    std::shared_ptr<const PieceData> data;
    if (ok) {
      data = std::make_shared<const PieceData>(PieceData{piece, std::move(buffer), size});
      if (!Cached(piece)) {
        cache_.push_back(data);
        if (cache_.size() > kCachedPieces) cache_.pop_front();
      }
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
