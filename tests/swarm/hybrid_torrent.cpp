#include "hybrid_torrent.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include <chrono>
#include <thread>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

namespace tovali::testing {
namespace {

template <typename Hash>
std::string Hex(const Hash& hash) {
  std::ostringstream text;
  text << hash;
  return text.str();
}

}  // namespace

HybridTorrent MakeHybridTorrent(const std::string& content, const std::string& torrent, int piece_size) {
  lt::file_storage files;
  lt::add_files(files, content);
  // Without v1_only or v2_only flags libtorrent 2.0 makes a hybrid torrent.
  lt::create_torrent maker(files, piece_size);
  lt::error_code error;
  lt::set_piece_hashes(maker, std::filesystem::path(content).parent_path().string(), error);
  if (error) return {};
  std::vector<char> bytes;
  lt::bencode(std::back_inserter(bytes), maker.generate());
  std::ofstream(torrent, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  lt::torrent_info info(bytes, lt::from_span);
  const lt::info_hash_t hashes = info.info_hashes();
  if (!hashes.has_v1() || !hashes.has_v2()) return {};
  return {torrent, Hex(hashes.v1), Hex(hashes.v2)};
}

struct LibtorrentSeeder::Session {
  std::unique_ptr<lt::session> session;
};

LibtorrentSeeder::LibtorrentSeeder(const std::string& data, const std::string& torrent)
    : session_(std::make_unique<Session>()) {
  lt::settings_pack settings;
  settings.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  settings.set_bool(lt::settings_pack::enable_dht, false);
  settings.set_bool(lt::settings_pack::enable_lsd, false);
  settings.set_bool(lt::settings_pack::enable_upnp, false);
  settings.set_bool(lt::settings_pack::enable_natpmp, false);
  settings.set_int(lt::settings_pack::alert_mask, 0);
  session_->session = std::make_unique<lt::session>(settings);
  lt::error_code error;
  lt::add_torrent_params params;
  params.ti = std::make_shared<lt::torrent_info>(torrent, error);
  if (error) return;
  params.save_path = data;
  // The content is known to be whole: no check before serving it.
  params.flags |= lt::torrent_flags::seed_mode;
  // Started at once, not when the queue manager next runs: a peer that
  // connects before the torrent serves is turned away, and the engine under
  // test dials it again only a minute later.
  params.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
  lt::torrent_handle handle = session_->session->add_torrent(params, error);
  if (error) return;
  // Bounded: the listen socket opens and the torrent starts within milliseconds.
  for (int i = 0; i < 100; ++i) {
    const int port = session_->session->listen_port();
    if (port != 0 && handle.status({}).state == lt::torrent_status::seeding) {
      address_ = "127.0.0.1:" + std::to_string(port);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

LibtorrentSeeder::~LibtorrentSeeder() = default;

}  // namespace tovali::testing
