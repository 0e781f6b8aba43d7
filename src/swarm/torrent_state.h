// One engine torrent as its readers, the sources and the alert thread share
// it. The alert thread only records what happened and wakes waiters; every
// wait here is bound to a Context and ends when the torrent is closed.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>

#include <boost/shared_array.hpp>
#include <libtorrent/download_priority.hpp>
#include <libtorrent/torrent_handle.hpp>

#include "base/context.h"
#include "base/mutex.h"
#include "remote/fs.h"
#include "swarm/piece_files.h"

namespace tovali::swarm {

// The verified bytes of one piece, shared by every reader that needs them.
struct PieceData {
  int piece = 0;
  boost::shared_array<char> buffer;
  int size = 0;
};

Error ClientClosed();

class TorrentState : public std::enable_shared_from_this<TorrentState> {
 public:
  // `save_path` is the folder the engine writes the torrent's files to.
  TorrentState(lt::torrent_handle handle, std::string short_hash, std::string save_path, bool info_ready);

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

  // Raises a piece for a reader. What plays and its read-ahead get the top
  // priority and deadlines in playback order, counted from the lowest piece
  // a player waits for; previews get later deadlines; background reads the
  // lowest priority and no deadline. A piece no reader wants any more keeps
  // downloading at the lowest priority, without a deadline.
  void Want(int piece, remote::ReadUrgency urgency);
  void Unwant(int piece, remote::ReadUrgency urgency);
  // Lets pieces [first, last] download at the lowest priority, without a
  // reader waiting for them: what follows a read is likely read next, and a
  // swarm we stop asking for anything chokes us, which costs the next read
  // the seconds until a peer unchokes us again.
  void Linger(int first, int last);
  // While a hold lives, every missing piece of the engine file downloads at
  // the lowest priority behind the readers' pieces (a download of the file).
  std::shared_ptr<void> HoldFile(int file);

  // Copies bytes of a piece from `offset` into `out` once the engine has it
  // verified, waiting for it to be downloaded; returns how many (the rest of
  // the piece at most). The bytes come from the files on disk, checked
  // against the piece's hash the first time, and from the engine's own read
  // only when the disk does not hold them yet.
  [[nodiscard]] Result<std::size_t> Read(const ContextPtr& ctx, int piece, std::int64_t offset,
                                         std::span<char> out);
  // The alert thread's answer to an engine read request.
  void PieceRead(int piece, boost::shared_array<char> buffer, int size, bool ok);

  // For tests: the pieces that hold a deadline now, and how many pieces
  // were read through the engine rather than from disk.
  std::set<int> Deadlines();
  int EngineReads();

 private:
  // Readers per urgency, indexed by ReadUrgency.
  using WantCounts = std::array<int, 4>;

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
  // Waits until the engine has the piece verified.
  [[nodiscard]] Status WaitHave(const ContextPtr& ctx, int piece) REQUIRES(mu_);
  // The piece's bytes read by the engine, through the alert thread.
  [[nodiscard]] Result<std::shared_ptr<const PieceData>> EngineRead(const ContextPtr& ctx, int piece) REQUIRES(mu_);
  void Remember(const std::shared_ptr<const PieceData>& data) REQUIRES(mu_);
  // The reader of the torrent's files, made once the info is known.
  std::shared_ptr<PieceFiles> Files() REQUIRES(mu_);
  // The lowest piece a player waits for, else the lowest of a read-ahead; -1 when neither.
  int Anchor() const REQUIRES(mu_);
  // Gives the engine the piece's priority and deadline for what wants it now.
  void Apply(int piece) REQUIRES(mu_);
  // Moves the engine file's pieces that no reader wants from priority `from` to `to`.
  void Reprioritize(int file, lt::download_priority_t from, lt::download_priority_t to) REQUIRES(mu_);
  // A hold on the engine file ended.
  void Release(int file) EXCLUDES(mu_);

  const lt::torrent_handle handle_;
  const std::string short_hash_;
  Mutex mu_;
  std::condition_variable_any cv_;
  std::uint64_t events_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  bool lowered_ GUARDED_BY(mu_) = false;
  const std::string save_path_;
  std::map<int, WantCounts> wants_ GUARDED_BY(mu_);
  std::set<int> deadlines_ GUARDED_BY(mu_);  // pieces given a deadline and not yet had
  std::set<int> lingering_ GUARDED_BY(mu_);  // pieces raised to the lowest priority by Linger
  int anchor_ GUARDED_BY(mu_) = -1;
  std::map<int, int> holds_ GUARDED_BY(mu_);  // engine file -> live holds
  std::shared_ptr<PieceFiles> files_ GUARDED_BY(mu_);
  std::set<int> checked_ GUARDED_BY(mu_);  // pieces whose bytes on disk matched their hash
  int engine_reads_ GUARDED_BY(mu_) = 0;
  std::map<int, ReadSlot> reads_ GUARDED_BY(mu_);
  // The last pieces read, so that consecutive small reads of one piece cost one engine read.
  std::deque<std::shared_ptr<const PieceData>> cache_ GUARDED_BY(mu_);
};

}  // namespace tovali::swarm
