// Torrents end to end through tovali-headless: a magnet link opens and lists,
// and a torrent video is announced only after its start could be read. The
// test process, and so the program and the seeder it starts, runs in a
// private network namespace with loopback only.
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "headless.h"
#include "seeder.h"
#include "temp_dir.h"

namespace tovali::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

class TorrentPlayback : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const std::string media = dir_->path() + "/content/media";
    std::filesystem::create_directories(media);
    made_ = Shell("ffmpeg -v error -y -f lavfi -i testsrc2=duration=2:size=320x240:rate=25 -c:v libx264 "
                "-pix_fmt yuv420p " + media + "/clip.mp4") &&
            Shell("ffmpeg -v error -y -f lavfi -i sine=duration=2 -c:a aac " + media + "/sound.mp4");
    torrent_ = MakeTorrent(media, dir_->path() + "/media.torrent", 16);
    seeder_ = new Seeder(dir_->path() + "/content", {torrent_}, dir_->path() + "/aria2c.log");
    magnet_ = "magnet:?xt=urn:btih:" + InfoHash(torrent_) + "&dn=media&x.pe=" + seeder_->Address();
  }
  static void TearDownTestSuite() {
    delete seeder_;
    delete dir_;
  }
  void SetUp() override {
    ASSERT_TRUE(made_);
    ASSERT_FALSE(torrent_.empty());
    ASSERT_TRUE(seeder_->Ready()) << "aria2c did not start; see its log in " << dir_->path();
    data_ = dir_->path() + "/data-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // Opens the torrent and waits for its first listing.
  static void Open(Headless& program, const std::string& link) {
    program.send({{"action", "torrent"}, {"path", link}});
    auto connected = program.until("connected", 60s);
    ASSERT_TRUE(connected) << program.errors();
    EXPECT_EQ(*connected, (json{{"type", "connected"}, {"label", "Torrent · media"}, {"readonly", true}}));
    auto listing = program.until("listing");
    ASSERT_TRUE(listing);
    ASSERT_EQ((*listing)["entries"].size(), 2u);
    EXPECT_EQ((*listing)["entries"][0]["path"], "/clip.mp4");
    EXPECT_EQ((*listing)["entries"][1]["path"], "/sound.mp4");
  }

  static inline TempDir* dir_ = nullptr;
  static inline Seeder* seeder_ = nullptr;
  static inline bool made_ = false;
  static inline std::string torrent_, magnet_;
  std::string data_;
};

TEST_F(TorrentPlayback, MagnetOpensIsSavedAndItsVideoPlaysOnceItsStartCanBeRead) {
  Headless program({"-data-dir", data_});
  ASSERT_NO_FATAL_FAILURE(Open(program, magnet_));
  bool opening = false;
  std::optional<json> hosts;
  for (const auto& event : program.skipped) {
    if (event["type"] == "status" && event["text"] == "Opening torrent · waiting for metadata and peers…") opening = true;
    if (event["type"] == "hosts") hosts = event;
  }
  EXPECT_TRUE(opening);
  ASSERT_TRUE(hosts);
  ASSERT_EQ((*hosts)["hosts"].size(), 1u);
  const json saved = (*hosts)["hosts"][0];
  EXPECT_EQ(saved["protocol"], "torrent");
  EXPECT_EQ(saved["host"], "torrent:" + InfoHash(torrent_));
  EXPECT_EQ(saved["label"], "media");
  EXPECT_EQ(saved["path"], "/");
  EXPECT_TRUE(saved["source"].get<std::string>().starts_with("magnet:?"));

  program.send({{"action", "play"}, {"path", "/clip.mp4"}});
  auto preparing = program.until("preparing");
  ASSERT_TRUE(preparing);
  EXPECT_EQ((*preparing)["name"], "clip.mp4");
  const json session = (*preparing)["session"];
  // The first progress line comes at once, not after a second.
  auto first = program.next(900ms);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["type"], "torrent-buffering");
  EXPECT_EQ((*first)["session"], session);
  EXPECT_TRUE((*first)["text"].get<std::string>().starts_with("Preparing video · ")) << *first;

  auto play = program.until("play", 60s);
  ASSERT_TRUE(play) << program.errors();
  EXPECT_EQ((*play)["session"], session);
  EXPECT_EQ((*play)["torrent"], true);
  EXPECT_EQ((*play)["name"], "clip.mp4");
  for (const auto& event : program.skipped) EXPECT_NE(event["type"], "prepare-error");
  // Nothing of the preparation follows its outcome; the swarm's figures go on
  // while the video plays. (With every wanted piece in, the engine has let
  // the seeder go, so only the data received says something here.)
  std::optional<json> figures;
  for (int i = 0; i < 20 && !figures; ++i) {
    auto later = program.next(1500ms);
    if (!later) break;
    EXPECT_NE((*later)["type"], "torrent-buffering");
    if ((*later)["type"] == "torrent-status") figures = later;
  }
  ASSERT_TRUE(figures) << "no torrent-status while playing";
  EXPECT_EQ((*figures)["session"], session);
  EXPECT_TRUE((*figures)["seeders"].is_number_integer() && (*figures)["peers"].is_number_integer()) << *figures;
  EXPECT_GT((*figures)["downloaded"].get<std::int64_t>(), 0);

  // The URL serves the video's verified bytes.
  const std::string copy = dir_->path() + "/copy.mp4";
  ASSERT_TRUE(Shell("curl -s -o " + copy + " '" + (*play)["url"].get<std::string>() + "'"));
  EXPECT_EQ(read_file(copy), read_file(dir_->path() + "/content/media/clip.mp4"));
  EXPECT_EQ(program.finish(), 0);
}

TEST_F(TorrentPlayback, FileWithoutVideoFailsItsPreparation) {
  Headless program({"-data-dir", data_});
  ASSERT_NO_FATAL_FAILURE(Open(program, magnet_));
  program.send({{"action", "play"}, {"path", "/sound.mp4"}});
  auto failed = program.until("prepare-error", 60s);
  ASSERT_TRUE(failed) << program.errors();
  const std::string text = (*failed)["text"];
  EXPECT_TRUE(text.starts_with("Could not prepare torrent video (")) << text;
  EXPECT_NE(text.find("connected peers): could not read the video headers: "), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(". Select the video to retry.")) << text;
  for (const auto& event : program.skipped) EXPECT_NE(event["type"], "play");
  EXPECT_EQ(program.finish(), 0);
  EXPECT_NE(program.errors().find("Torrent startup probe: "), std::string::npos);
}

TEST_F(TorrentPlayback, SecondPlayStopsTheFirstPreparation) {
  Headless program({"-data-dir", data_});
  ASSERT_NO_FATAL_FAILURE(Open(program, magnet_));
  program.send({{"action", "play"}, {"path", "/sound.mp4"}});
  auto first = program.until("preparing");
  ASSERT_TRUE(first);
  program.send({{"action", "play"}, {"path", "/clip.mp4"}});
  std::optional<json> second;
  for (int i = 0; i < 100 && !second; ++i) {
    auto event = program.next(30s);
    ASSERT_TRUE(event);
    if ((*event)["type"] == "preparing") second = event;
  }
  ASSERT_TRUE(second);
  EXPECT_NE((*second)["session"], (*first)["session"]);
  auto play = program.until("play", 60s);
  ASSERT_TRUE(play);
  EXPECT_EQ((*play)["session"], (*second)["session"]);
  // The playing video's figures keep coming: a few seconds of events is enough.
  for (int i = 0; i < 5; ++i) {
    auto later = program.next(1500ms);
    if (!later) break;
    program.skipped.push_back(*later);
  }
  for (const auto& event : program.skipped) {
    EXPECT_NE(event.value("session", json()), (*first)["session"]) << event;
  }
  EXPECT_EQ(program.finish(), 0);
}

TEST_F(TorrentPlayback, TorrentFileOpensFromTheCommandLineWithoutAnyPeer) {
  // The .torrent holds the metainfo, so listing needs nobody.
  Headless program({"-data-dir", data_, "-open", torrent_});
  auto connected = program.until("connected", 30s);
  ASSERT_TRUE(connected) << program.errors();
  EXPECT_EQ((*connected)["label"], "Torrent · media");
  auto listing = program.until("listing");
  ASSERT_TRUE(listing);
  EXPECT_EQ((*listing)["entries"].size(), 2u);
  EXPECT_EQ(program.finish(), 0);
}

}  // namespace
}  // namespace tovali::testing
