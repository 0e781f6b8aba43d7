// One engine torrent as its readers, the sources and the alert thread share
// it. The alert thread only records what happened and wakes waiters; every
// wait here is bound to a Context and ends when the torrent is closed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include <boost/shared_array.hpp>
#include <libtorrent/torrent_handle.hpp>

#include "base/context.h"
#include "base/mutex.h"

namespace tovali::swarm {

// The verified bytes of one piece, shared by every reader that needs them.
struct PieceData {
  int piece = 0;
  boost::shared_array<char> buffer;
  int size = 0;
};

Error ClientClosed();

class TorrentState {
 public:
  TorrentState(lt::torrent_handle handle, std::string short_hash, bool info_ready);

  const lt::torrent_handle& Handle() const { return handle_; }
  const std::string& ShortHash() const { return short_hash_; }

  // Something happened to the torrent (a piece passed, the info arrived...).
  void Notify();
  // The engine dropped the torrent or closed: every wait ends.
  void MarkClosed();
  bool Closed();

  // Runs `call` with the handle unless the torrent is closed; false when it
  // is closed or the engine threw. Every blocking engine call goes through
  // here (or holds the lock the same way): once the torrent is marked closed
  // the engine may be shutting down, and a blocking call would never return.
  template <typename Call>
  bool WithHandle(Call&& call) {
    MutexLock lock(mu_);
    if (closed_) return false;
    try {
      call(handle_);
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }

  // True once the torrent has its info and every piece was lowered to "do
  // not download", so that only readers decide what downloads.
  bool InfoReady();
  // Waits until the info is ready, the torrent closes or the context ends.
  [[nodiscard]] Status WaitInfo(const ContextPtr& ctx);

  // Raises a piece for a reader, with a deadline in milliseconds; pieces are
  // counted per reader and lose their deadline when no reader wants them.
  void Want(int piece, int deadline_ms);
  void Unwant(int piece);

  // The piece's verified data once the engine has it, waiting for it to be
  // downloaded and checked.
  [[nodiscard]] Result<std::shared_ptr<const PieceData>> ReadPiece(const ContextPtr& ctx, int piece);
  // The alert thread's answer to a read request.
  void PieceRead(int piece, boost::shared_array<char> buffer, int size, bool ok);

 private:
  struct ReadSlot {
    int pending = 0;             // readers waiting for this piece's data
    std::uint64_t arrivals = 0;  // answers so far
    std::shared_ptr<const PieceData> data;  // the latest answer; null when it failed
  };

  // Wakes this torrent's waits when `ctx` ends, while the result lives.
  AfterDone WakeWhenDone(const ContextPtr& ctx) EXCLUDES(mu_);
  // Waits on cv_ with mu_ held until `done` holds, the context ends or `bound` passes.
  template <typename Pred>
  void WaitLocked(const ContextPtr& ctx, Clock::duration bound, Pred done) REQUIRES(mu_);
  std::shared_ptr<const PieceData> Cached(int piece) REQUIRES(mu_);
  bool LowerAll() REQUIRES(mu_);

  const lt::torrent_handle handle_;
  const std::string short_hash_;
  Mutex mu_;
  std::condition_variable_any cv_;
  std::uint64_t events_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  bool lowered_ GUARDED_BY(mu_) = false;
  std::map<int, int> wants_ GUARDED_BY(mu_);  // piece -> readers wanting it
  std::map<int, ReadSlot> reads_ GUARDED_BY(mu_);
  // The last pieces read, so that consecutive small reads of one piece cost one engine read.
  std::deque<std::shared_ptr<const PieceData>> cache_ GUARDED_BY(mu_);
};

}  // namespace tovali::swarm
