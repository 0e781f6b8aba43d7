#include "swarm/manager.h"

#include <map>

#include <libtorrent/announce_entry.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "base/files.h"
#include "base/mutex.h"
#include "base/paths.h"
#include "base/text.h"
#include "remote/torrent/torrent_source.h"
#include "swarm/engine.h"
#include "swarm/metainfo.h"
#include "swarm/reader.h"

namespace tovali::swarm {
namespace {

class ManagerImpl;

std::string AddressText(const lt::tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  // IPv4 peers reached through the dual-stack socket are remembered as IPv4.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

// The engine side of one torrent source.
class SwarmBackend final : public remote::torrent::Backend {
 public:
  SwarmBackend(std::weak_ptr<ManagerImpl> manager, std::shared_ptr<TorrentState> torrent)
      : manager_(std::move(manager)), torrent_(std::move(torrent)) {}

  Result<std::unique_ptr<remote::RangeReader>> OpenReader(const ContextPtr& ctx, int file, std::int64_t offset,
                                                          std::int64_t end, std::int64_t read_ahead,
                                                          remote::ReadUrgency urgency) override {
    std::shared_ptr<const lt::torrent_info> info;
    torrent_->WithHandle([&](const lt::torrent_handle& handle) { info = handle.torrent_file(); });
    if (!info) return Fail(ClientClosed());
    return std::make_unique<PieceReader>(torrent_, std::move(info), ctx, lt::file_index_t(file), offset, end,
                                         read_ahead, urgency);
  }

  std::shared_ptr<void> HoldFile(int file) override { return torrent_->HoldFile(file); }

  std::vector<remote::torrent::PeerStats> Peers() override {
    std::vector<lt::peer_info> peers;
    torrent_->WithHandle([&](const lt::torrent_handle& handle) { handle.get_peer_info(peers); });
    std::vector<remote::torrent::PeerStats> stats;
    for (const auto& peer : peers) {
      stats.push_back({AddressText(peer.ip), peer.total_download, static_cast<double>(peer.payload_down_speed)});
    }
    return stats;
  }

  remote::TorrentStatus Stats() override {
    lt::torrent_status status;
    if (!torrent_->WithHandle([&](const lt::torrent_handle& handle) { status = handle.status({}); })) return {};
    std::int64_t useful = status.total_payload_download - status.total_redundant_bytes - status.total_failed_bytes;
    return {status.num_peers, status.num_seeds, std::max<std::int64_t>(useful, 0)};
  }

  void AddPeers(const std::vector<std::string>& addresses) override {
    std::vector<lt::tcp::endpoint> endpoints;
    for (const auto& text : addresses) {
      auto colon = text.rfind(':');
      if (colon == std::string::npos) continue;
      std::string host = text.substr(0, colon);
      if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
      lt::error_code ec;
      auto address = lt::make_address(host, ec);
      auto port = strings::ParseDigits(std::string_view(text).substr(colon + 1));
      if (ec || !port || *port == 0 || *port > 65535) continue;
      endpoints.emplace_back(address, static_cast<unsigned short>(*port));
    }
    // Known from an earlier session, as resume data would tell the engine.
    torrent_->WithHandle([&](const lt::torrent_handle& handle) {
      for (const auto& endpoint : endpoints) handle.connect_peer(endpoint, lt::peer_info::resume_data);
    });
  }

  void Release() override;

 private:
  std::weak_ptr<ManagerImpl> manager_;
  std::shared_ptr<TorrentState> torrent_;
};

class ManagerImpl final : public Manager, public std::enable_shared_from_this<ManagerImpl> {
 public:
  ManagerImpl(std::string root, std::int64_t capacity)
      : root_(std::move(root)),
        pieces_(paths::Join({root_, "pieces"})),
        metadata_(paths::Join({root_, "metadata"})),
        capacity_(capacity) {}

  ~ManagerImpl() override { Close(); }

  Result<std::shared_ptr<remote::TorrentFs>> Open(const ContextPtr& ctx, std::string_view input) override;
  void Close() override;

  int References(std::string_view short_hash) override {
    MutexLock lock(mu_);
    auto it = refs_.find(std::string(short_hash));
    return it == refs_.end() ? 0 : it->second.count;
  }
  bool Running() override {
    MutexLock lock(mu_);
    return engine_ != nullptr;
  }
  int Starts() override {
    MutexLock lock(mu_);
    return starts_;
  }

  // A source's reference on `torrent` goes; the last one drops the torrent,
  // and the last torrent stops the engine.
  void Release(const std::shared_ptr<TorrentState>& torrent);

 private:
  struct Ref {
    std::shared_ptr<TorrentState> torrent;
    int count = 0;
  };

  [[nodiscard]] Status StartEngine() REQUIRES(mu_);
  [[nodiscard]] Result<std::shared_ptr<TorrentState>> AddLocked(lt::add_torrent_params params, const std::string& hash)
      REQUIRES(mu_);

  const std::string root_;
  const std::string pieces_;
  const std::string metadata_;
  const std::int64_t capacity_;
  Mutex mu_;
  std::unique_ptr<Engine> engine_ GUARDED_BY(mu_);
  std::map<std::string, Ref> refs_ GUARDED_BY(mu_);  // by short hash
  bool closed_ GUARDED_BY(mu_) = false;
  int starts_ GUARDED_BY(mu_) = 0;
};

void SwarmBackend::Release() {
  if (auto manager = manager_.lock()) manager->Release(torrent_);
}

Status ManagerImpl::StartEngine() {
  if (closed_) return Fail(ClientClosed());
  if (engine_) return {};
  for (const auto& folder : {root_, pieces_, metadata_}) {
    if (auto made = files::MakeDirs(folder, 0700); !made) return made;
  }
  auto engine = Engine::Start(pieces_, capacity_);
  if (!engine) return Fail(engine.error());
  engine_ = std::move(*engine);
  ++starts_;
  return {};
}

Result<std::shared_ptr<TorrentState>> ManagerImpl::AddLocked(lt::add_torrent_params params, const std::string& hash) {
  auto known = refs_.find(hash);
  if (known != refs_.end()) {
    // Metainfo from the cache gives a torrent still waiting for it its info at once.
    if (params.ti && !known->second.torrent->InfoReady()) {
      known->second.torrent->WithHandle(
          [&](const lt::torrent_handle& handle) { handle.set_metadata(params.ti->info_section()); });
    }
    ++known->second.count;
    return known->second.torrent;
  }
  auto added = engine_->Add(std::move(params));
  if (!added) return added;
  refs_[hash] = Ref{*added, 1};
  return added;
}

Result<std::shared_ptr<remote::TorrentFs>> ManagerImpl::Open(const ContextPtr& ctx, std::string_view input) {
  if (auto status = ctx->Check(); !status) return Fail(status.error());
  auto params = ParseInput(input, metadata_);
  if (!params) return Fail(params.error());
  const std::string hash = ShortHash(params->ti ? params->ti->info_hashes() : params->info_hashes);

  std::shared_ptr<remote::torrent::TorrentSource> source;
  std::shared_ptr<TorrentState> torrent;
  std::unique_ptr<Engine> stopping;  // closed after the lock is released
  {
    MutexLock lock(mu_);
    if (auto started = StartEngine(); !started) return Fail(started.error());
    auto added = AddLocked(std::move(*params), hash);
    if (!added) {
      if (refs_.empty()) stopping = std::move(engine_);
      return Fail(added.error());
    }
    torrent = *added;
    remote::torrent::TorrentSource::Options options;
    options.peers_path = paths::Join({metadata_, hash + ".peers.json"});
    options.read_ahead = std::max<std::int64_t>(std::min<std::int64_t>(capacity_ / 16, 8388608), 1);
    source = std::make_shared<remote::torrent::TorrentSource>(
        std::make_shared<SwarmBackend>(weak_from_this(), torrent), std::move(options));
  }
  // Reads the remembered peers' file, so it runs outside the lock that
  // Close needs: whatever lies under that name never holds up shutdown.
  source->RestorePeers();

  auto fail = [&](Error error) -> Result<std::shared_ptr<remote::TorrentFs>> {
    source->Close();
    return Fail(std::move(error));
  };
  if (auto ready = torrent->WaitInfo(ctx); !ready) return fail(ready.error());

  std::shared_ptr<const lt::torrent_info> info;
  std::string magnet;
  lt::add_torrent_params metadata;
  bool alive = torrent->WithHandle([&](const lt::torrent_handle& handle) {
    info = handle.torrent_file();
    metadata.ti = handle.torrent_file_with_hashes();
    for (const auto& tracker : handle.trackers()) {
      metadata.trackers.push_back(tracker.url);
      metadata.tracker_tiers.push_back(static_cast<int>(tracker.tier));
    }
    magnet = lt::make_magnet_uri(handle);
  });
  if (!alive || !info || !metadata.ti) return fail(ClientClosed());

  auto files = FileMap(*info);
  if (!files) return fail(files.error());
  if (auto written = WriteMetadata(paths::Join({metadata_, hash + ".torrent"}), metadata); !written) {
    return fail(written.error());
  }
  if (magnet.empty()) return fail(Error("Could not make a magnet link for the torrent"));
  source->SetInfo({info->name(), "torrent:" + hash, magnet, std::move(*files)});
  return source;
}

void ManagerImpl::Release(const std::shared_ptr<TorrentState>& torrent) {
  std::unique_ptr<Engine> stopping;
  {
    MutexLock lock(mu_);
    auto it = refs_.find(torrent->ShortHash());
    if (it == refs_.end() || it->second.torrent != torrent) return;
    if (--it->second.count > 0) return;
    refs_.erase(it);
    if (closed_ || !engine_) return;
    engine_->Remove(torrent);
    if (refs_.empty()) stopping = std::move(engine_);
  }
}

void ManagerImpl::Close() {
  std::unique_ptr<Engine> stopping;
  MutexLock lock(mu_);
  if (closed_) return;
  closed_ = true;
  stopping = std::move(engine_);
}

}  // namespace

std::shared_ptr<Manager> Manager::Create(std::string root, std::int64_t capacity) {
  return std::make_shared<ManagerImpl>(std::move(root), capacity);
}

}  // namespace tovali::swarm
