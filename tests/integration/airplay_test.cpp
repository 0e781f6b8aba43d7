// AirPlay preparation end to end through tovali-headless: a playing video is
// handed to the LAN server and served at the address a receiver would open.
// The test process runs in a network namespace of its own (see
// private_network_main.cpp) with one made-up Ethernet link, so the LAN server never
// listens on a real network; the program inherits the namespace.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "headless.h"
#include "temp_dir.h"

namespace tovali::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// The address the made-up Ethernet link carries, and so the LAN server's.
constexpr const char* kLanAddress = "10.0.2.7";

class AirPlayPreparation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    media_ = dir_->path() + "/media";
    std::filesystem::create_directories(media_);
    const std::string ffmpeg = "ffmpeg -v error -y -f lavfi -i testsrc2=duration=8:size=320x240:rate=25 "
                               "-f lavfi -i sine=duration=8 ";
    made_ = Shell(ffmpeg + "-c:v libx264 -pix_fmt yuv420p -g 25 -c:a aac " + media_ + "/direct.mp4") &&
            Shell(ffmpeg + "-c:v libx264 -pix_fmt yuv420p -g 25 -c:a aac " + media_ + "/remux.mkv") &&
            Shell("ip link add eth0 type veth peer name peth0 && ip link set eth0 up && ip link set peth0 up && "
                  "ip addr add " + std::string(kLanAddress) + "/24 dev eth0 && "
                  "ip route add default via 10.0.2.1 dev eth0");
  }
  static void TearDownTestSuite() { delete dir_; }

  void SetUp() override {
    ASSERT_TRUE(made_) << "could not make the media or the test link";
    program_.emplace(std::vector<std::string>{"-data-dir", dir_->path() + "/data-" + Name()});
    program_->send({{"action", "local"}, {"path", media_}});
    ASSERT_TRUE(program_->until("listing"));
  }
  void TearDown() override {
    if (program_) {
      EXPECT_EQ(program_->finish(), 0) << program_->errors();
    }
  }

  static std::string Name() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

  // Plays a file of the folder and returns its session id.
  std::string Play(const std::string& name) {
    program_->send({{"action", "local"}, {"path", media_ + "/" + name}});
    auto play = program_->until("play");
    if (!play) return "";
    return (*play)["session"];
  }

  void Prepare(const std::string& session, std::uint64_t query) {
    program_->send({{"action", "airplay-prepare"}, {"session", session}, {"query", query}, {"enabled", false}});
  }

  // The next "airplay-ready" or "airplay-error", skipping everything else.
  std::optional<json> Outcome(std::chrono::milliseconds timeout = 60s) {
    for (int i = 0; i < 200; ++i) {
      auto event = program_->next(timeout);
      if (!event) return std::nullopt;
      std::string type = (*event)["type"];
      if (type == "airplay-ready" || type == "airplay-error") return event;
      program_->skipped.push_back(*event);
    }
    return std::nullopt;
  }

  static inline TempDir* dir_ = nullptr;
  static inline std::string media_;
  static inline bool made_ = false;
  std::optional<Headless> program_;
};

TEST_F(AirPlayPreparation, PlayableFileIsServedAsItIsOnTheLanAddress) {
  const std::string session = Play("direct.mp4");
  ASSERT_FALSE(session.empty());
  // Query 0 and another playback's session are not answered at all.
  Prepare(session, 0);
  Prepare("0-elsewhere", 1);
  Prepare(session, 2);
  auto ready = Outcome();
  ASSERT_TRUE(ready) << program_->errors();
  ASSERT_EQ((*ready)["type"], "airplay-ready") << *ready;
  EXPECT_EQ((*ready)["session"], session);
  EXPECT_EQ((*ready)["query"], 2);
  EXPECT_EQ((*ready)["mode"], "direct");
  EXPECT_EQ((*ready)["content_type"], "video/mp4");
  EXPECT_EQ((*ready)["progressive"], false);
  EXPECT_EQ((*ready)["default_subtitle"], -1);
  const std::string url = (*ready)["url"];
  EXPECT_TRUE(url.starts_with(std::string("http://") + kLanAddress + ":")) << url;
  EXPECT_TRUE(url.ends_with("/video.mp4")) << url;

  const std::string copy = dir_->path() + "/served.mp4";
  ASSERT_TRUE(Shell("curl -sf -o " + copy + " '" + url + "'"));
  EXPECT_EQ(read_file(copy), read_file(media_ + "/direct.mp4"));

  // An older stop is ignored; the current one ends the session.
  program_->send({{"action", "airplay-stop"}, {"query", 1}});
  ASSERT_TRUE(Shell("curl -sf -o /dev/null -r 0-99 '" + url + "'"));
  program_->send({{"action", "airplay-stop"}, {"query", 2}});
  bool stopped = false;
  for (int i = 0; i < 50 && !stopped; ++i) {
    stopped = !Shell("curl -sf -m 2 -o /dev/null -r 0-99 '" + url + "'");
    if (!stopped) program_->next(100ms);
  }
  EXPECT_TRUE(stopped) << "the presentation still answers after airplay-stop";
}

TEST_F(AirPlayPreparation, MatroskaIsRepackagedAndOnlyTheNewestQueryIsAnswered) {
  const std::string session = Play("remux.mkv");
  ASSERT_FALSE(session.empty());
  // The first is superseded by the second before it can finish: it says nothing.
  Prepare(session, 3);
  Prepare(session, 4);
  auto ready = Outcome();
  ASSERT_TRUE(ready) << program_->errors();
  ASSERT_EQ((*ready)["type"], "airplay-ready") << *ready;
  EXPECT_EQ((*ready)["query"], 4);
  EXPECT_EQ((*ready)["mode"], "hls-remux");
  EXPECT_EQ((*ready)["content_type"], "application/vnd.apple.mpegurl");
  EXPECT_NEAR((*ready)["duration"].get<double>(), 8.0, 0.2);
  const std::string url = (*ready)["url"];
  EXPECT_TRUE(url.ends_with("/master.m3u8")) << url;
  for (const auto& event : program_->skipped) {
    EXPECT_NE(event.value("query", json()), 3) << event;
    if (event["type"] == "airplay-progress") {
      EXPECT_EQ(event["session"], session);
    }
  }
  // A player reads the presentation from the LAN address.
  EXPECT_TRUE(Shell("ffmpeg -v error -i '" + url + "' -map 0:v:0 -frames:v 5 -f null -")) << url;
}

TEST_F(AirPlayPreparation, FileWithoutVideoGivesAnError) {
  ASSERT_TRUE(Shell("ffmpeg -v error -y -f lavfi -i sine=duration=2 -c:a aac " + media_ + "/sound.mp4"));
  const std::string session = Play("sound.mp4");
  ASSERT_FALSE(session.empty());
  Prepare(session, 5);
  auto outcome = Outcome();
  ASSERT_TRUE(outcome);
  EXPECT_EQ((*outcome)["type"], "airplay-error");
  EXPECT_EQ((*outcome)["query"], 5);
  EXPECT_FALSE((*outcome)["text"].get<std::string>().empty());
}

}  // namespace
}  // namespace tovali::testing
