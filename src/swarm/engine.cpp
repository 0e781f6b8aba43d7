#include "swarm/engine.h"

#include <limits>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <set>

#include "base/files.h"
#include "base/paths.h"
#include "swarm/metainfo.h"
#include "swarm/storage.h"

namespace tovali::swarm {
namespace {

constexpr int kConnectionsPerTorrent = 48;
// How often the alert thread keeps the piece store within its capacity.
constexpr auto kTrimInterval = std::chrono::seconds(10);

// The engine's defaults, except:
//
//   what the player asks for           libtorrent setting
//   ---------------------------------  --------------------------------------------------------
//   listen port chosen by the system   listen_interfaces "0.0.0.0:0,[::]:0"
//   no UPnP / NAT-PMP port forwarding  enable_upnp false, enable_natpmp false
//   no local peer discovery            enable_lsd false (its multicasts would announce every
//                                      torrent we stream to the whole LAN)
//   no aggressive upload               no such mode here; the default fixed-slot choker stays
//   no seeding                         seeding_outgoing_connections false; a torrent that has
//                                      every piece is paused (alert thread, state "seeding")
//   a torrent whose raised pieces are  close_redundant_connections false: a streaming torrent is
//     all here keeps its seeds         "finished" between reads, and a dropped seed is only
//                                      dialled again after min_reconnect_time (a minute)
//   upload 1 MiB/s, burst 1 MiB        upload_rate_limit 1048576 (the rate limiter's bucket
//                                      holds about one second, so the burst matches)
//   piece store with a capacity        per torrent save_path pieces/<short hash>, trimmed by us
//   48 connections per torrent         add_torrent_params::max_connections 48
//   16 half-open per torrent, 32 in    libtorrent 2 has no half-open cap; connection_speed 32
//     total                            bounds new connection attempts per second instead
//   32 MiB waiting for verification    max_queued_disk_bytes 32 MiB: downloaded bytes that wait
//                                      to be written and hashed
//   2 piece hashers                    hashing_threads 2
//   no WebTorrent                      libtorrent 2.0 has none
//   connections we open go over TCP    enable_outgoing_utp false: a peer without uTP costs the
//                                      3 s uTP connect time-out before TCP is tried, which the
//                                      first seconds of a video cannot spare, and uTP's delay
//                                      control yields bandwidth the video needs; peers that
//                                      dial us over uTP are still accepted
lt::settings_pack Settings() {
  lt::settings_pack pack;
  pack.set_str(lt::settings_pack::listen_interfaces, "0.0.0.0:0,[::]:0");
  pack.set_bool(lt::settings_pack::enable_upnp, false);
  pack.set_bool(lt::settings_pack::enable_natpmp, false);
  pack.set_bool(lt::settings_pack::enable_lsd, false);
  pack.set_bool(lt::settings_pack::seeding_outgoing_connections, false);
  pack.set_bool(lt::settings_pack::close_redundant_connections, false);
  pack.set_bool(lt::settings_pack::enable_outgoing_utp, false);
  pack.set_int(lt::settings_pack::upload_rate_limit, 1048576);
  pack.set_int(lt::settings_pack::connection_speed, 32);
  pack.set_int(lt::settings_pack::max_queued_disk_bytes, 33554432);
  pack.set_int(lt::settings_pack::hashing_threads, 2);
  // Plain reads and writes on the disk threads instead of mapping the piece
  // files: mapped pages count as the process's own memory, and a streamed
  // film would be charged to us whole.
  pack.set_int(lt::settings_pack::disk_write_mode, lt::settings_pack::always_pwrite);
  pack.set_int(lt::settings_pack::mmap_file_size_cutoff, std::numeric_limits<int>::max());
  pack.set_int(lt::settings_pack::alert_mask, static_cast<int>(lt::alert_category::status | lt::alert_category::storage |
                                                               lt::alert_category::error |
                                                               lt::alert_category::piece_progress));
  return pack;
}

}  // namespace

Engine::Engine(std::string pieces, std::int64_t capacity) : pieces_(std::move(pieces)), capacity_(capacity) {}

Result<std::unique_ptr<Engine>> Engine::Start(std::string pieces, std::int64_t capacity) {
  TrimPieces(pieces, capacity, {});
  std::unique_ptr<Engine> engine(new Engine(std::move(pieces), capacity));
  try {
    engine->session_ = std::make_unique<lt::session>(lt::session_params(Settings()));
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  Engine* self = engine.get();
  // Only wakes the alert thread: the engine calls this from its own thread.
  engine->session_->set_alert_notify([self] {
    {
      MutexLock lock(self->wake_mu_);
      self->woken_ = true;
    }
    self->wake_cv_.notify_one();
  });
  engine->alerts_ = std::jthread([self](std::stop_token stop) { self->Run(stop); });
  return engine;
}

Engine::~Engine() {
  {
    MutexLock lock(mu_);
    for (auto& [hash, torrent] : torrents_) torrent->MarkClosed();
  }
  session_->set_alert_notify([] {});
  alerts_.request_stop();
  wake_cv_.notify_all();
  if (alerts_.joinable()) alerts_.join();
  // The proxy's destruction waits for the session's threads to finish.
  lt::session_proxy proxy = session_->abort();
  session_.reset();
}

Result<std::shared_ptr<TorrentState>> Engine::Add(lt::add_torrent_params params) {
  std::string hash = ShortHash(params.ti ? params.ti->info_hashes() : params.info_hashes);
  std::string folder = paths::Join({pieces_, hash});
  if (auto made = files::MakeDirs(folder, 0700); !made) return Fail(made.error());
  TouchFolder(folder);
  params.save_path = folder;
  params.max_connections = kConnectionsPerTorrent;
  // Never queued behind other torrents, never paused by the engine: readers
  // decide what downloads.
  params.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
  // Pieces without a deadline (what follows a read, a download) come in
  // file order, so the next ones a player needs are there first.
  params.flags |= lt::torrent_flags::sequential_download;
  const bool info_ready = params.ti != nullptr;
  if (info_ready) {
    params.piece_priorities.assign(static_cast<std::size_t>(params.ti->num_pieces()), lt::dont_download);
  } else {
    // Until its pieces are lowered a torrent without info asks peers for
    // nothing but the info; lowering them ends this mode.
    params.flags |= lt::torrent_flags::upload_mode;
  }
  // The lock keeps the alert thread from looking the torrent up before it is known.
  MutexLock lock(mu_);
  lt::error_code ec;
  lt::torrent_handle handle = session_->add_torrent(std::move(params), ec);
  if (ec) return Fail(ec.message());
  auto torrent = std::make_shared<TorrentState>(handle, hash, folder, info_ready);
  torrents_[hash] = torrent;
  return torrent;
}

void Engine::Remove(const std::shared_ptr<TorrentState>& torrent) {
  {
    MutexLock lock(mu_);
    auto it = torrents_.find(torrent->ShortHash());
    if (it != torrents_.end() && it->second == torrent) torrents_.erase(it);
  }
  torrent->MarkClosed();
  try {
    session_->remove_torrent(torrent->Handle());
  } catch (const std::exception&) {
  }
}

void Engine::Run(const std::stop_token& stop) {
  auto next_trim = Clock::now() + kTrimInterval;
  while (!stop.stop_requested()) {
    {
      MutexLock lock(wake_mu_);
      wake_cv_.wait_for(wake_mu_, std::chrono::milliseconds(500), [&]() NO_THREAD_SAFETY_ANALYSIS {
        return woken_ || stop.stop_requested();
      });
      woken_ = false;
    }
    if (stop.stop_requested()) break;
    std::vector<lt::alert*> alerts;
    session_->pop_alerts(&alerts);
    for (lt::alert* alert : alerts) Dispatch(alert);
    if (Clock::now() >= next_trim) {
      Trim();
      next_trim = Clock::now() + kTrimInterval;
    }
  }
}

void Engine::Dispatch(lt::alert* alert) {
  auto* about = dynamic_cast<lt::torrent_alert*>(alert);
  if (!about) return;
  std::shared_ptr<TorrentState> torrent;
  {
    MutexLock lock(mu_);
    for (auto& [hash, candidate] : torrents_) {
      if (candidate->Handle() == about->handle) {
        torrent = candidate;
        break;
      }
    }
  }
  if (!torrent) return;
  if (auto* read = lt::alert_cast<lt::read_piece_alert>(alert)) {
    torrent->PieceRead(static_cast<int>(read->piece), read->buffer, read->size, !read->error);
    return;
  }
  if (lt::alert_cast<lt::metadata_received_alert>(alert)) {
    // Lowers every piece before the engine asks peers for any.
    torrent->InfoReady();
  }
  if (auto* changed = lt::alert_cast<lt::state_changed_alert>(alert)) {
    if (changed->state == lt::torrent_status::seeding) {
      // Every piece is here: reads need no peer any more, and nothing is seeded.
      try {
        about->handle.unset_flags(lt::torrent_flags::auto_managed);
        about->handle.pause();
      } catch (const std::exception&) {
      }
    }
  }
  torrent->Notify();
}

void Engine::Trim() {
  std::set<std::string> open;
  {
    MutexLock lock(mu_);
    for (const auto& [hash, torrent] : torrents_) open.insert(hash);
  }
  TrimPieces(pieces_, capacity_, open);
}

}  // namespace tovali::swarm
