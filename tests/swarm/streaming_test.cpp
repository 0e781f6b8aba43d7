// Streaming from the real engine inside the test's private loopback network:
// piece deadlines following the player, several ranges read at once from
// several seeders, and a seeder serving corrupt data.
#include <openssl/evp.h>

#include <libtorrent/torrent_info.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "remote/torrent/peer_memory.h"
#include "remote/torrent/torrent.h"
#include "swarm/engine.h"
#include "swarm/manager.h"
#include "swarm/reader.h"
#include "crafted.h"
#include "seeder.h"
#include "temp_dir.h"

namespace tovali::swarm {
namespace {

using remote::ReadUrgency;

constexpr std::int64_t kCapacity = 2147483648;
constexpr std::int64_t kPiece = 16384;  // the crafted torrents' piece length

std::string Sha256(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

// A torrent nobody seeds, in a running engine: its pieces never arrive, so
// every reader keeps the pieces it raised until it goes.
class DeadlinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Engine::Start(dir_.path() + "/pieces", kCapacity);
    ASSERT_TRUE(started) << started.error().Text();
    engine_ = std::move(*started);
    // 64 pieces, the last one short.
    const std::string bytes = testing::SingleFileTorrent("nobody.mkv", 64 * kPiece - 1000);
    lt::add_torrent_params params;
    params.ti = std::make_shared<lt::torrent_info>(lt::span<const char>(bytes.data(), static_cast<long>(bytes.size())),
                                                   lt::from_span);
    info_ = params.ti;
    auto added = engine_->Add(std::move(params));
    ASSERT_TRUE(added) << added.error().Text();
    torrent_ = *added;
  }

  // A reader of pieces [first, last] that has asked for them once.
  std::unique_ptr<PieceReader> Reader(int first, int last, ReadUrgency urgency) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
    auto reader = std::make_unique<PieceReader>(torrent_, info_, ctx, lt::file_index_t(0), first * kPiece,
                                                (last + 1) * kPiece, 4 * kPiece, urgency);
    char byte = 0;
    EXPECT_FALSE(reader->Read(std::span(&byte, 1)));  // nobody has it: the wait times out
    return reader;
  }

  lt::download_priority_t Priority(int piece) {
    lt::download_priority_t priority;
    torrent_->WithHandle([&](const lt::torrent_handle& handle) {
      priority = handle.piece_priority(lt::piece_index_t(piece));
    });
    return priority;
  }

  static std::set<int> Range(int first, int last) {
    std::set<int> pieces;
    for (int piece = first; piece <= last; ++piece) pieces.insert(piece);
    return pieces;
  }

  TempDir dir_;
  std::unique_ptr<Engine> engine_;
  std::shared_ptr<const lt::torrent_info> info_;
  std::shared_ptr<TorrentState> torrent_;
};

TEST_F(DeadlinesTest, SeekMovesTheDeadlinesAndCancelledRangesLeaveNone) {
  auto playing = Reader(0, 3, ReadUrgency::kPlaying);
  auto ahead = Reader(4, 7, ReadUrgency::kAhead);
  auto preview = Reader(40, 40, ReadUrgency::kPreview);
  auto background = Reader(50, 50, ReadUrgency::kBackground);
  EXPECT_EQ(torrent_->Deadlines(), [] {
    auto pieces = Range(0, 7);
    pieces.insert(40);
    return pieces;
  }());
  EXPECT_EQ(Priority(4), lt::top_priority);
  EXPECT_EQ(Priority(50), lt::low_priority);

  // The player seeks past the read-ahead: the new pieces get deadlines, and
  // the read-ahead left behind loses its own and goes last.
  playing.reset();
  auto sought = Reader(20, 23, ReadUrgency::kPlaying);
  EXPECT_EQ(torrent_->Deadlines(), [] {
    auto pieces = Range(20, 23);
    pieces.insert(40);
    return pieces;
  }());
  EXPECT_EQ(Priority(4), lt::low_priority);
  EXPECT_EQ(Priority(20), lt::top_priority);

  // Cancelled ranges give every deadline back.
  sought.reset();
  ahead.reset();
  preview.reset();
  background.reset();
  EXPECT_TRUE(torrent_->Deadlines().empty());
}

TEST_F(DeadlinesTest, AFileHeldForDownloadDownloadsBehindTheReadersUntilReleased) {
  auto playing = Reader(0, 1, ReadUrgency::kPlaying);
  auto hold = torrent_->HoldFile(0);
  EXPECT_EQ(Priority(0), lt::top_priority);
  EXPECT_EQ(Priority(30), lt::low_priority);
  EXPECT_EQ(Priority(63), lt::low_priority);
  EXPECT_EQ(torrent_->Deadlines(), Range(0, 1));
  hold.reset();
  EXPECT_EQ(Priority(30), lt::dont_download);
  EXPECT_EQ(Priority(0), lt::top_priority);
}

// Reads `data.size()` bytes of the file from `offset` through the source in
// ranges of `range` bytes, `ranges` at once, as the fetch scheduler does.
void ReadInRanges(remote::TorrentFs& source, const std::string& path, std::string& data, std::int64_t range,
                  int ranges) {
  const auto size = static_cast<std::int64_t>(data.size());
  std::atomic<std::int64_t> next{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < ranges; ++i) {
    readers.emplace_back([&] {
      for (std::int64_t at = next.fetch_add(range); at < size; at = next.fetch_add(range)) {
        auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(60));
        const std::int64_t end = std::min(size, at + range);
        auto reader = source.OpenRangeFor(ctx, path, at, end, at == 0 ? ReadUrgency::kPlaying : ReadUrgency::kAhead);
        ASSERT_TRUE(reader) << reader.error().Text();
        auto read = remote::ReadFull(**reader, std::span(data).subspan(static_cast<std::size_t>(at),
                                                                       static_cast<std::size_t>(end - at)));
        ASSERT_EQ(read.count, static_cast<std::size_t>(end - at)) << read.status.error().Text();
      }
    });
  }
}

class SeedersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    movie_ = testing::WriteRandomFile(dir_.path() + "/good/movie.mkv", 8 * 1048576 + 4321, 7);
    torrent_ = testing::MakeTorrent(dir_.path() + "/good/movie.mkv", dir_.path() + "/movie.torrent", 16);
    ASSERT_FALSE(torrent_.empty());
  }
  // Another seeder of the same torrent from its own copy of the file.
  std::unique_ptr<testing::Seeder> Seed(const std::string& folder, const std::string& copy,
                                        const std::vector<std::string>& options = {}) {
    std::filesystem::create_directories(dir_.path() + "/" + folder);
    std::ofstream(dir_.path() + "/" + folder + "/movie.mkv", std::ios::binary) << copy;
    auto seeder = std::make_unique<testing::Seeder>(dir_.path() + "/" + folder, std::vector{torrent_},
                                                    dir_.path() + "/" + folder + ".log", options);
    EXPECT_TRUE(seeder->Ready()) << "aria2c did not start; see " << dir_.path() << "/" << folder << ".log";
    return seeder;
  }
  // The engine opens one connection per address, as a swarm has one peer per
  // address; the loopback network answers on all of 127.0.0.0/8, so each
  // seeder is dialled at an address of its own.
  static std::string AddressOf(std::size_t n, const testing::Seeder& seeder) {
    return "127.0.0." + std::to_string(n + 1) + ":" + std::to_string(seeder.Port());
  }
  Result<std::shared_ptr<remote::TorrentFs>> Open(const std::vector<const testing::Seeder*>& seeders) {
    std::string magnet = "magnet:?xt=urn:btih:" + testing::InfoHash(torrent_) + "&dn=movie.mkv";
    for (std::size_t n = 0; n < seeders.size(); ++n) magnet += "&x.pe=" + AddressOf(n, *seeders[n]);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(60));
    return manager_->Open(ctx, magnet);
  }

  TempDir dir_;
  std::string movie_, torrent_;
  std::shared_ptr<Manager> manager_ = Manager::Create(dir_.path() + "/torrents", kCapacity);
};

TEST_F(SeedersTest, RangesInFlightTakePiecesFromEverySeeder) {
  // Each seeder alone is slower than the two together, as in a swarm.
  auto first = Seed("one", movie_, {"--max-upload-limit=1M"});
  auto second = Seed("two", movie_, {"--max-upload-limit=1M"});
  auto source = Open({first.get(), second.get()});
  ASSERT_TRUE(source) << source.error().Text();
  for (int wait = 0; wait < 100 && (*source)->Status().peers < 2; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ((*source)->Status().peers, 2);

  // Three quarters of the file, so that the torrent is still downloading,
  // and so still connected to its peers, when it closes.
  std::string data(movie_.size() * 3 / 4, '\0');
  ReadInRanges(**source, "/movie.mkv", data, 1048576, 6);
  EXPECT_EQ(Sha256(data), Sha256(movie_.substr(0, data.size())));

  // Both delivered: the peers remembered on closing are those that sent data.
  (*source)->Close();
  auto remembered = remote::torrent::LoadPeers(
      dir_.path() + "/torrents/metadata/" + testing::InfoHash(torrent_) + ".peers.json", std::chrono::system_clock::now());
  std::set<std::string> addresses(remembered.begin(), remembered.end());
  EXPECT_TRUE(addresses.contains(AddressOf(0, *first)));
  EXPECT_TRUE(addresses.contains(AddressOf(1, *second)));
}

TEST_F(SeedersTest, CorruptPiecesAreFetchedAgainAndNeverServedAndTheWholeFileArrivesIntact) {
  // One seeder serves every piece with a byte changed, at full speed; the
  // other serves the true file slowly, so most first answers are corrupt.
  std::string corrupt = movie_;
  for (std::size_t at = 100; at < corrupt.size(); at += 65536) corrupt[at] = static_cast<char>(~corrupt[at]);
  auto liar = Seed("liar", corrupt);
  auto honest = Seed("honest", movie_, {"--max-upload-limit=4M"});
  auto source = Open({liar.get(), honest.get()});
  ASSERT_TRUE(source) << source.error().Text();

  std::string data(movie_.size(), '\0');
  ReadInRanges(**source, "/movie.mkv", data, 1048576, 4);
  EXPECT_EQ(Sha256(data), Sha256(movie_));
}

}  // namespace
}  // namespace tovali::swarm
