// The reference for the torrent benchmark: libtorrent alone, with the
// settings the player's engine uses, downloading a magnet link sequentially
// as a plain client would. Prints, in seconds from before the session starts:
//   first <s>   the pieces covering the first 4 MiB are verified
//   seek <s>    the pieces covering 4 MiB at <offset> are verified, counted
//               from when their deadlines were set (right after "first", as
//               a player's seek would)
//   whole <s>   every piece is verified
//   peak <KiB>  peak resident memory
// Usage: tovali-bench-raw-torrent <magnet> <save folder> <seek offset> [utp]
// Like the engine it dials peers over TCP; with "utp" it keeps libtorrent's
// default of trying uTP first, which waits out the uTP connect time-out
// (3 s) on a peer that only speaks TCP.
//
// A torrent session contacts DHT nodes and trackers on the internet unless
// told otherwise, so this refuses to run anywhere but in a network namespace
// whose only interface is loopback (tovali-bench-torrent makes one).
#include <net/if.h>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "private_network.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kRegion = 4 << 20;
constexpr auto kGiveUp = std::chrono::minutes(10);

std::int64_t PeakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
  }
  return -1;
}

// The pieces holding bytes [offset, offset + length) of a single-file torrent.
std::set<int> PiecesCovering(const lt::torrent_info& info, std::int64_t offset, std::int64_t length) {
  std::set<int> pieces;
  const std::int64_t end = std::min<std::int64_t>(offset + length, info.total_size());
  for (std::int64_t at = offset; at < end;) {
    const int piece = static_cast<int>(at / info.piece_length());
    pieces.insert(piece);
    at = static_cast<std::int64_t>(piece + 1) * info.piece_length();
  }
  return pieces;
}

// The engine's settings that matter to a download from one peer.
lt::settings_pack Settings(bool verbose, bool utp_first) {
  lt::settings_pack pack;
  pack.set_str(lt::settings_pack::listen_interfaces, "0.0.0.0:0");
  pack.set_bool(lt::settings_pack::enable_dht, false);
  pack.set_bool(lt::settings_pack::enable_lsd, false);
  pack.set_bool(lt::settings_pack::enable_upnp, false);
  pack.set_bool(lt::settings_pack::enable_natpmp, false);
  pack.set_int(lt::settings_pack::upload_rate_limit, 1048576);
  pack.set_int(lt::settings_pack::hashing_threads, 2);
  pack.set_bool(lt::settings_pack::enable_outgoing_utp, utp_first);
  pack.set_int(lt::settings_pack::alert_mask,
               static_cast<int>(lt::alert_category::status | lt::alert_category::storage | lt::alert_category::error |
                                lt::alert_category::piece_progress |
                                (verbose ? lt::alert_category::connect | lt::alert_category::peer |
                                               lt::alert_category::session_log | lt::alert_category::torrent_log
                                         : lt::alert_category_t{})));
  return pack;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s <magnet> <save folder> <seek offset> [utp]\n", argv[0]);
    return 2;
  }
  if (!tovali::testing::OnlyLoopback()) {
    std::fprintf(stderr, "refusing to start a torrent session outside a loopback-only network namespace\n");
    return 2;
  }
  const std::int64_t seek_offset = std::stoll(argv[3]);
  // Every alert on standard error, to see where the time goes.
  const bool verbose = std::getenv("TOVALI_RAW_TORRENT_LOG") != nullptr;
  const bool utp_first = argc == 5 && std::string_view(argv[4]) == "utp";
  const auto start = Clock::now();
  auto seconds = [&start](Clock::time_point at) { return std::chrono::duration<double>(at - start).count(); };

  lt::session session{lt::session_params(Settings(verbose, utp_first))};
  lt::error_code error;
  lt::add_torrent_params params = lt::parse_magnet_uri(argv[1], error);
  if (error) {
    std::fprintf(stderr, "magnet: %s\n", error.message().c_str());
    return 1;
  }
  params.save_path = argv[2];
  params.max_connections = 48;
  params.flags |= lt::torrent_flags::sequential_download;
  // As the engine adds torrents: started at once rather than half a second
  // later by the queue manager.
  params.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
  lt::torrent_handle handle = session.add_torrent(std::move(params), error);
  if (error) {
    std::fprintf(stderr, "add: %s\n", error.message().c_str());
    return 1;
  }

  std::set<int> first_wanted, seek_wanted;
  std::set<int> have;
  bool known = false, seek_asked = false;
  Clock::time_point seek_start;
  double first = -1, seek = -1, whole = -1;

  // Sets deadlines on the seek region once the start is verified, the moment
  // a player that had shown its first frame would jump there.
  auto progress = [&](Clock::time_point now) {
    if (!known) return;
    auto all_had = [&have](const std::set<int>& pieces) {
      for (int piece : pieces) {
        if (!have.contains(piece)) return false;
      }
      return true;
    };
    if (first < 0 && all_had(first_wanted)) {
      first = seconds(now);
      seek_start = Clock::now();
      seek_asked = true;
      int order = 0;
      for (int piece : seek_wanted) {
        if (!have.contains(piece)) handle.set_piece_deadline(lt::piece_index_t(piece), 10 * order++);
      }
    }
    if (seek_asked && seek < 0 && all_had(seek_wanted)) {
      seek = std::chrono::duration<double>(now - seek_start).count();
    }
  };

  while (whole < 0) {
    if (Clock::now() - start > kGiveUp) {
      std::fprintf(stderr, "gave up after %lld s\n",
                   static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kGiveUp).count()));
      return 1;
    }
    session.wait_for_alert(std::chrono::milliseconds(200));
    std::vector<lt::alert*> alerts;
    session.pop_alerts(&alerts);
    const auto now = Clock::now();
    for (lt::alert* alert : alerts) {
      if (verbose) std::fprintf(stderr, "%.3f %s\n", seconds(now), alert->message().c_str());
      if (auto* received = lt::alert_cast<lt::metadata_received_alert>(alert)) {
        auto info = received->handle.torrent_file();
        first_wanted = PiecesCovering(*info, 0, kRegion);
        seek_wanted = PiecesCovering(*info, seek_offset, kRegion);
        known = true;
      } else if (auto* finished = lt::alert_cast<lt::piece_finished_alert>(alert)) {
        have.insert(static_cast<int>(finished->piece_index));
      } else if (lt::alert_cast<lt::torrent_finished_alert>(alert) != nullptr) {
        whole = seconds(now);
      } else if (auto* failed = lt::alert_cast<lt::torrent_error_alert>(alert)) {
        std::fprintf(stderr, "torrent error: %s\n", failed->message().c_str());
        return 1;
      } else if (auto* hash_failed = lt::alert_cast<lt::hash_failed_alert>(alert)) {
        std::fprintf(stderr, "%s\n", hash_failed->message().c_str());
      }
    }
    progress(now);
  }
  if (first < 0 || seek < 0) {
    std::fprintf(stderr, "finished without seeing every piece verified\n");
    return 1;
  }
  std::printf("first %.3f\nseek %.3f\nwhole %.3f\npeak %lld\n", first, seek, whole, static_cast<long long>(PeakKiB()));
  return 0;
}
