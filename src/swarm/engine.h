// The libtorrent session behind every open torrent: its settings, its piece
// store folder, and the one thread that drains its alert queue and wakes the
// torrents' waiters.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/fwd.hpp>

#include "base/error.h"
#include "base/mutex.h"
#include "swarm/torrent_state.h"

namespace tovali::swarm {

class Engine {
 public:
  // Creates the session on `pieces`, trimming the store to `capacity` first.
  [[nodiscard]] static Result<std::unique_ptr<Engine>> Start(std::string pieces, std::int64_t capacity);
  // Ends every wait on the engine's torrents and shuts the session down.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Adds a torrent stored in pieces/<short hash>; nothing of it downloads
  // until a reader asks.
  [[nodiscard]] Result<std::shared_ptr<TorrentState>> Add(lt::add_torrent_params params);
  // Drops the torrent from the session; its stored data stays in the store.
  void Remove(const std::shared_ptr<TorrentState>& torrent);

 private:
  Engine(std::string pieces, std::int64_t capacity);
  void Run(const std::stop_token& stop);
  void Dispatch(lt::alert* alert);
  void Trim();

  const std::string pieces_;
  const std::int64_t capacity_;
  std::unique_ptr<lt::session> session_;
  Mutex mu_;  // taken after the manager's lock
  std::map<std::string, std::shared_ptr<TorrentState>> torrents_ GUARDED_BY(mu_);  // by short hash
  Mutex wake_mu_;
  std::condition_variable_any wake_cv_;
  bool woken_ GUARDED_BY(wake_mu_) = false;
  std::jthread alerts_;  // started last, stopped first
};

}  // namespace tovali::swarm
