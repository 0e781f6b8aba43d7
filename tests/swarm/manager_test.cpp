// The swarm manager and the torrent source over the real engine, inside the
// test's private loopback network: inputs it refuses, the metadata cache,
// reference counting, and reads from a real seeder.
#include "swarm/manager.h"

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/rfc3339.h"
#include "remote/torrent/peer_memory.h"
#include "crafted.h"
#include "hybrid_torrent.h"
#include "seeder.h"
#include "temp_dir.h"

namespace tovali::swarm {
namespace {

using testing::MultiFileTorrent;
using testing::SingleFileTorrent;
using testing::WriteTorrent;

constexpr std::int64_t kCapacity = 2147483648;

std::string DigestHex(const std::string& data, const EVP_MD* kind) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, kind, nullptr);
  std::string hex;
  for (unsigned i = 0; i < size; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

std::string HashOf(const std::string& id) { return id.substr(std::string("torrent:").size()); }

class ManagerTest : public ::testing::Test {
 protected:
  void TearDown() override { manager_->Close(); }

  std::string Torrent(const std::string& name, const std::string& content) {
    return WriteTorrent(dir_.path() + "/" + name, content);
  }
  Result<std::shared_ptr<remote::TorrentFs>> Open(std::string_view input,
                                                  Clock::duration timeout = std::chrono::seconds(20)) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), timeout);
    return manager_->Open(ctx, input);
  }
  std::string Metadata(const std::string& hash) { return root_ + "/metadata/" + hash + ".torrent"; }

  TempDir dir_;
  std::string root_ = dir_.path() + "/torrents";
  std::shared_ptr<Manager> manager_ = Manager::Create(root_, kCapacity);
};

TEST_F(ManagerTest, RefusesInputsWithoutStartingTheEngine) {
  const std::string zeros40(40, '0');
  const std::string missing = dir_.path() + "/missing.torrent";
  const std::string garbage = Torrent("garbage.torrent", "this is not bencode");
  struct Case {
    std::string input;
    std::string text;  // exact, or the prefix when `prefix`
    bool prefix = false;
  };
  for (const Case& c : std::vector<Case>{
           {" MAGNET:?xt=urn:btih:" + zeros40 + " ", "Magnet link has no valid torrent hash"},
           {"magnet:?xt=urn:btmh:1220" + std::string(64, '0'), "Magnet link has no valid torrent hash"},
           {"magnet:?xt=urn:btih:nothex", "Invalid magnet link: ", true},
           {"magnet:?dn=no-hash", "Invalid magnet link: ", true},
           {garbage, "Invalid .torrent file: ", true},
           {missing, errors::FromErrno(ENOENT, "open", missing).Text()},
       }) {
    auto source = Open(c.input);
    ASSERT_FALSE(source) << c.input;
    if (c.prefix) {
      EXPECT_TRUE(source.error().Text().starts_with(c.text)) << source.error().Text();
      EXPECT_GT(source.error().Text().size(), c.text.size());
    } else {
      EXPECT_EQ(source.error().Text(), c.text);
    }
  }
  EXPECT_TRUE(Open(missing).error().IsNotExist());
  EXPECT_EQ(manager_->Starts(), 0);
}

TEST_F(ManagerTest, RefusesPathsThatCannotBePresentedSafely) {
  struct Case {
    std::vector<std::vector<std::string>> files;
    std::string text;
  };
  int n = 0;
  for (const Case& c : std::vector<Case>{
           {{{"ok.mkv"}, {"..", "escape.mkv"}}, "Unsafe torrent file path"},
           {{{"a", "", "b.mkv"}}, "Unsafe torrent file path"},
           {{{"a", ".", "b.mkv"}}, "Unsafe torrent file path"},
           {{{"a\\b.mkv"}}, "Unsupported torrent file path"},
           {{{"", "b.mkv"}}, "Unsupported torrent file path"},
           {{{"dir", "x.mkv"}, {"dir/x.mkv"}}, "Duplicate torrent file path"},
       }) {
    auto path = Torrent("paths" + std::to_string(n) + ".torrent", MultiFileTorrent("paths" + std::to_string(n), c.files));
    ++n;
    auto source = Open(path);
    ASSERT_FALSE(source) << c.text;
    EXPECT_EQ(source.error().Text(), c.text);
    // The half-made source gave its reference back and the engine stopped.
    EXPECT_FALSE(manager_->Running());
  }
  auto single = Open(Torrent("single.torrent", SingleFileTorrent("../up.mkv", 10)));
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().Text(), "Unsafe torrent file path");
  auto v2 = Open(Torrent("v2.torrent", testing::WithInfo(testing::V2Info("v2", {{"ok.mkv"}, {"..", "x.mkv"}}))));
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error().Text(), "Unsafe torrent file path");
}

TEST_F(ManagerTest, PadFilesAreNotListed) {
  auto source = Open(Torrent("padded.torrent", testing::PaddedTorrent("padded")));
  ASSERT_TRUE(source) << source.error().Text();
  auto listed = (*source)->List(Context::Background(), "/");
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<remote::Entry>{{"a.mkv", "/a.mkv", 5, 0, false, true},
                                                 {"b.mkv", "/b.mkv", 5, 0, false, true}}));
  (*source)->Close();
}

TEST_F(ManagerTest, Version2TorrentReopensFromItsCache) {
  const std::string info = testing::V2Info("v2show", {{"Show", "e1.mkv"}, {"notes.txt"}});
  const std::string v2 = DigestHex(info, EVP_sha256());
  auto from_file = Open(Torrent("v2show.torrent", testing::WithInfo(info)));
  ASSERT_TRUE(from_file) << from_file.error().Text();
  // A torrent without a version 1 hash is named by the first 20 bytes of its version 2 hash.
  EXPECT_EQ((*from_file)->Id(), "torrent:" + v2.substr(0, 40));
  const std::string link = (*from_file)->Source();
  EXPECT_TRUE(link.starts_with("magnet:?xt=urn:btmh:1220" + v2)) << link;
  (*from_file)->Close();

  auto from_magnet = Open(link, std::chrono::seconds(10));
  ASSERT_TRUE(from_magnet) << from_magnet.error().Text();
  EXPECT_EQ((*from_magnet)->Id(), "torrent:" + v2.substr(0, 40));
  auto listed = (*from_magnet)->List(Context::Background(), "Show/");
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<remote::Entry>{{"e1.mkv", "/Show/e1.mkv", 5, 0, false, true}}));
  (*from_magnet)->Close();
}

TEST_F(ManagerTest, MetadataCacheOpensMagnetWithoutPeers) {
  auto from_file = Open(Torrent("cached.torrent", MultiFileTorrent("cached", {{"Show", "e1.mkv"}, {"notes.txt"}})));
  ASSERT_TRUE(from_file) << from_file.error().Text();
  const std::string hash = HashOf((*from_file)->Id());
  EXPECT_EQ(hash.size(), 40u);
  EXPECT_EQ((*from_file)->Name(), "cached");
  EXPECT_TRUE((*from_file)->Source().starts_with("magnet:?xt=urn:btih:" + hash)) << (*from_file)->Source();
  EXPECT_TRUE(std::filesystem::exists(Metadata(hash)));
  (*from_file)->Close();
  EXPECT_FALSE(manager_->Running());

  // No peer exists in this network: the info can only come from the cache.
  auto from_magnet = Open("magnet:?xt=urn:btih:" + hash, std::chrono::seconds(10));
  ASSERT_TRUE(from_magnet) << from_magnet.error().Text();
  EXPECT_EQ((*from_magnet)->Id(), "torrent:" + hash);
  auto listed = (*from_magnet)->List(Context::Background(), "/");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].path, "/Show");
  EXPECT_EQ((*listed)[1].path, "/notes.txt");
  (*from_magnet)->Close();
  EXPECT_EQ(manager_->Starts(), 2);  // the engine stopped with the last source and started again

  // A cache file of another torrent is ignored: the open waits for peers.
  std::filesystem::copy_file(Torrent("other.torrent", SingleFileTorrent("other.mkv", 7)), Metadata(hash),
                             std::filesystem::copy_options::overwrite_existing);
  auto start = Clock::now();
  auto mismatched = Open("magnet:?xt=urn:btih:" + hash, std::chrono::milliseconds(1500));
  ASSERT_FALSE(mismatched);
  EXPECT_TRUE(mismatched.error().IsDeadlineExceeded()) << mismatched.error().Text();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(manager_->References(hash), 0);

  // A v2 magnet with a real hash parses and waits for peers the same way.
  auto v2 = Open("magnet:?xt=urn:btmh:1220" + std::string(64, 'a'), std::chrono::milliseconds(500));
  ASSERT_FALSE(v2);
  EXPECT_TRUE(v2.error().IsDeadlineExceeded()) << v2.error().Text();
}

TEST_F(ManagerTest, SourcesShareOneTorrentAndTheEngineStopsWithTheLast) {
  auto path = Torrent("shared.torrent", SingleFileTorrent("shared.mkv", 100));
  auto first = Open(path);
  ASSERT_TRUE(first) << first.error().Text();
  const std::string hash = HashOf((*first)->Id());
  auto second = Open("magnet:?xt=urn:btih:" + hash);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(manager_->References(hash), 2);
  (*first)->Close();
  EXPECT_EQ(manager_->References(hash), 1);
  EXPECT_TRUE(manager_->Running());
  auto listed = (*second)->List(Context::Background(), "/");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
  (*second)->Close();
  EXPECT_EQ(manager_->References(hash), 0);
  EXPECT_FALSE(manager_->Running());

  auto again = Open(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(manager_->Starts(), 2);
  manager_->Close();
  EXPECT_FALSE(manager_->Running());
  auto closed = Open(path);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "Torrent client closed");
  // Reads of a source whose engine is gone fail instead of waiting.
  char byte;
  EXPECT_FALSE((*again)->ReadAt(Context::Background(), "/shared.mkv", {&byte, 1}, 0).status);
  (*again)->Close();
}

TEST_F(ManagerTest, WaitingReadEndsPromptlyWhenCancelledOrClosed) {
  // Nobody has this torrent's pieces, so every read waits.
  auto source = Open(Torrent("nobody.torrent", SingleFileTorrent("nobody.mkv", 100000)));
  ASSERT_TRUE(source) << source.error().Text();
  char buffer[1000];

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel();
  });
  auto start = Clock::now();
  auto read = (*source)->ReadAt(ctx, "/nobody.mkv", buffer, 50000);
  EXPECT_TRUE(read.status.error().IsCanceled()) << read.status.error().Text();
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1300));

  std::jthread closer([source = *source] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    source->Close();
  });
  start = Clock::now();
  read = (*source)->ReadAt(Context::Background(), "/nobody.mkv", buffer, 0);
  EXPECT_FALSE(read.status);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1300));
}

// One seeder for the suite, seeding a single-file and a multi-file torrent.
class SeededTest : public ManagerTest {
 protected:
  static void SetUpTestSuite() {
    data_ = new TempDir;
    const std::string content = data_->path() + "/data";
    movie_ = testing::WriteRandomFile(content + "/movie.mp4", 6 * 1048576 + 12345, 1);
    episode_ = testing::WriteRandomFile(content + "/show/s1/e2.mkv", 700000, 2);
    testing::WriteRandomFile(content + "/show/s1/e1.mkv", 3 * 1048576, 3);
    testing::WriteRandomFile(content + "/show/notes.txt", 1000, 4);
    single_ = testing::MakeTorrent(content + "/movie.mp4", data_->path() + "/movie.torrent", 18);
    multi_ = testing::MakeTorrent(content + "/show", data_->path() + "/show.torrent", 18);
    seeder_ = new testing::Seeder(content, {single_, multi_}, data_->path() + "/aria2c.log");
  }
  static void TearDownTestSuite() {
    delete seeder_;
    delete data_;
  }
  void SetUp() override {
    ASSERT_FALSE(single_.empty());
    ASSERT_FALSE(multi_.empty());
    ASSERT_TRUE(seeder_->Ready()) << "aria2c did not start; see its log in " << data_->path();
  }

  static inline TempDir* data_ = nullptr;
  static inline testing::Seeder* seeder_ = nullptr;
  static inline std::string movie_, episode_, single_, multi_;
};

TEST_F(SeededTest, MagnetFetchesInfoFromPeerAndReadsSeededBytes) {
  const std::string hash = testing::InfoHash(single_);
  auto source = Open("  MAGNET:?xt=urn:btih:" + hash + "&dn=movie.mp4&x.pe=" + seeder_->Address() + "  ",
                     std::chrono::seconds(60));
  ASSERT_TRUE(source) << source.error().Text();
  EXPECT_EQ((*source)->Id(), "torrent:" + hash);
  // Nothing downloads until a reader asks, though the seeder stays connected.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ((*source)->Status().downloaded, 0);
  auto ctx = Context::Background();
  auto listed = (*source)->List(ctx, "/");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0], (remote::Entry{"movie.mp4", "/movie.mp4", std::int64_t(movie_.size()), 0, false, true}));

  const auto size = static_cast<std::int64_t>(movie_.size());
  std::string buffer(65536, '\0');
  const std::int64_t at70 = size * 7 / 10;
  auto middle = (*source)->ReadAt(ctx, "/movie.mp4", buffer, at70);
  ASSERT_TRUE(middle.status) << middle.status.error().Text();
  EXPECT_EQ(buffer, movie_.substr(static_cast<std::size_t>(at70), buffer.size()));

  auto reader = (*source)->OpenRange(ctx, "/movie.mp4", 0);
  ASSERT_TRUE(reader);
  std::string whole(movie_.size(), '\0');
  auto all = remote::ReadFull(**reader, whole);
  EXPECT_EQ(all.count, movie_.size());
  EXPECT_TRUE(whole == movie_);
  reader->reset();

  auto tail = (*source)->ReadAt(ctx, "/movie.mp4", std::span(buffer).first(10), size - 5);
  EXPECT_EQ(tail.count, 5u);
  EXPECT_TRUE(tail.Eof());
  EXPECT_EQ(buffer.substr(0, 5), movie_.substr(movie_.size() - 5));
  // With every piece here the torrent stops seeding; its data stays readable.
  auto first = (*source)->ReadAt(ctx, "/movie.mp4", buffer, 0);
  ASSERT_TRUE(first.status) << first.status.error().Text();
  EXPECT_EQ(buffer, movie_.substr(0, buffer.size()));
  auto at_end = (*source)->OpenRange(ctx, "/movie.mp4", size);
  ASSERT_TRUE(at_end);
  EXPECT_TRUE((**at_end).Read(buffer).error().IsEof());

  EXPECT_GE((*source)->Status().downloaded, size);
  (*source)->Close();
}

TEST_F(SeededTest, MultiFileTorrentReachesRememberedPeer) {
  const std::string hash = testing::InfoHash(multi_);
  // The .torrent names no peer: the seeder is known only from peer memory.
  ASSERT_TRUE(files::MakeDirs(root_ + "/metadata", 0700));
  json::OrderedJson peers;
  peers["updated"] = FormatRfc3339(std::chrono::system_clock::now());
  peers["addresses"] = {seeder_->Address()};
  std::ofstream(root_ + "/metadata/" + hash + ".peers.json") << peers.dump();

  auto source = Open(multi_);
  ASSERT_TRUE(source) << source.error().Text();
  auto ctx = Context::Background();
  auto root = (*source)->List(ctx, "/");
  ASSERT_TRUE(root);
  ASSERT_EQ(root->size(), 2u);
  EXPECT_EQ((*root)[0], (remote::Entry{"s1", "/s1", 0, 0, true, false}));
  EXPECT_EQ((*root)[1].path, "/notes.txt");
  auto with_slash = (*source)->List(ctx, "/s1");
  auto trailing = (*source)->List(ctx, "s1/");
  ASSERT_TRUE(with_slash && trailing);
  EXPECT_EQ(*with_slash, *trailing);
  ASSERT_EQ(with_slash->size(), 2u);
  EXPECT_TRUE((*source)->List(ctx, "/s2").error().IsNotExist());

  std::string episode(episode_.size(), '\0');
  auto read = (*source)->ReadAt(ctx, "/s1/e2.mkv", episode, 0);
  ASSERT_TRUE(read.status) << read.status.error().Text();
  EXPECT_TRUE(episode == episode_);
  (*source)->Close();

  // Closing saved the peer that delivered the data.
  auto saved = json::Parse(*files::ReadFile(root_ + "/metadata/" + hash + ".peers.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["addresses"], json::Json::array({seeder_->Address()}));
}

// A hybrid torrent opened from a magnet that names both hashes: the
// metadata with its version 2 part comes from the peer, and the pad files
// that version 2 puts between files stay out of the listing and the reads.
TEST_F(SeededTest, HybridTorrentFromMagnet) {
  const std::string content = data_->path() + "/hybrid/pair";
  const std::string first = testing::WriteRandomFile(content + "/a.mkv", 700001, 5);
  const std::string second = testing::WriteRandomFile(content + "/b.mp4", 300000, 6);
  auto hybrid = testing::MakeHybridTorrent(content, data_->path() + "/pair.torrent", 262144);
  ASSERT_FALSE(hybrid.path.empty());
  testing::LibtorrentSeeder seeder(data_->path() + "/hybrid", hybrid.path);
  ASSERT_FALSE(seeder.Address().empty());

  auto source = Open("magnet:?xt=urn:btih:" + hybrid.v1 + "&xt=urn:btmh:1220" + hybrid.v2 +
                         "&dn=pair&x.pe=" + seeder.Address(),
                     std::chrono::seconds(60));
  ASSERT_TRUE(source) << source.error().Text();
  auto ctx = Context::Background();
  auto listed = (*source)->List(ctx, "/");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].path, "/a.mkv");
  EXPECT_EQ((*listed)[1].path, "/b.mp4");
  for (const auto& [path, expected] : {std::pair{"/a.mkv", first}, std::pair{"/b.mp4", second}}) {
    std::string bytes(expected.size(), '\0');
    auto read = (*source)->ReadAt(ctx, path, bytes, 0);
    ASSERT_TRUE(read.status) << path << ": " << read.status.error().Text();
    EXPECT_TRUE(bytes == expected) << path;
  }
  (*source)->Close();
}

}  // namespace
}  // namespace tovali::swarm
