// Seek previews and scene search through tovali-headless on the files people
// really have: long, heavy, sparse in key frames, or with headers that lie
// about their length. Every file is made by ffmpeg once per run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "fixtures/lying_media.h"
#include "headless.h"
#include "temp_dir.h"

namespace tovali::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// Plays `path` and reports a loaded, paused player showing `duration`; returns the session.
std::string Play(Headless& program, const std::string& path, double duration) {
  program.send({{"action", "local"}, {"path", path}});
  auto play = program.until("play");
  if (!play) return "";
  const std::string session = (*play)["session"];
  program.send({{"action", "metrics"}, {"session", session}, {"loaded", duration > 0}, {"playing", false},
                {"buffered", 0}, {"position", 0}, {"duration", duration}});
  return session;
}

// Sends a scene search and returns its answer: a jump or a status that is not "Finding…".
std::optional<json> Scene(Headless& program, const std::string& session, int query, double position, int direction,
                          std::chrono::seconds bound) {
  program.send({{"action", "scene"}, {"session", session}, {"query", query}, {"position", position},
                {"direction", direction}});
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    auto event = program.next(std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now() + 1ms));
    if (!event) break;
    if ((*event)["type"] == "scene-seek" ||
        ((*event)["type"] == "scene-status" && !(*event)["text"].get<std::string>().starts_with("Finding"))) {
      return event;
    }
  }
  return std::nullopt;
}

class LyingMedia : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const std::string media = dir_->path() + "/media";
    std::filesystem::create_directories(media);
    auto clip = [](int seconds, const std::string& path) {
      const std::string d = std::to_string(seconds);
      return Shell("ffmpeg -v error -y -f lavfi -i testsrc2=d=" + d + ":s=320x240:r=25 -f lavfi -i sine=d=" + d +
                   " -c:v libx264 -preset ultrafast -g 50 -pix_fmt yuv420p -c:a aac -shortest " + path);
    };
    made_ = clip(40, media + "/forty.mkv") && ClaimLongMatroska(media + "/forty.mkv", 1e12) &&
            clip(20, media + "/twenty.mp4") &&
            // The index sits at the end, so the first half alone cannot be read.
            Shell("head -c $(( $(stat -c %s " + media + "/twenty.mp4) / 2 )) " + media + "/twenty.mp4 > " + media +
                  "/truncated.mp4") &&
            ClaimLongMp4(media + "/twenty.mp4") && Shell("touch " + media + "/empty.mp4");
  }
  static void TearDownTestSuite() { delete dir_; }
  void SetUp() override { ASSERT_TRUE(made_); }

  static std::string Media(const std::string& name) { return dir_->path() + "/media/" + name; }
  static std::string Data(const std::string& name) { return dir_->path() + "/data-" + name; }

  static inline TempDir* dir_ = nullptr;
  static inline bool made_ = false;
};

// The player believes the header; the points and the search follow the bytes,
// and a search towards the claimed end answers instead of walking for days.
TEST_F(LyingMedia, HeadersClaimingDaysGiveWayToTheRealLength) {
  struct Case {
    std::string name;
    double claimed;
    double length;
  };
  for (const Case& c : {Case{"forty.mkv", 1e12, 40}, Case{"twenty.mp4", 4294967295, 20}}) {
    SCOPED_TRACE(c.name);
    Headless program({"-data-dir", Data(c.name)}, {"TOVALI_DEBUG=1"});
    const std::string session = Play(program, Media(c.name), c.claimed);
    ASSERT_FALSE(session.empty());
    auto points = program.until("seek-points", 30s);
    ASSERT_TRUE(points) << program.errors();
    ASSERT_EQ((*points)["times"].size(), 12u);
    EXPECT_NEAR((*points)["times"][11].get<double>(), c.length * 11 / 12, 0.2) << *points;

    // testsrc2 has no cuts: forward from near the end there is nothing, backward the start.
    auto ahead = Scene(program, session, 1, c.length - 8, +1, 60s);
    ASSERT_TRUE(ahead) << program.errors();
    EXPECT_EQ((*ahead)["text"], "No scene change found in that direction") << *ahead;
    auto behind = Scene(program, session, 2, c.length - 8, -1, 90s);
    ASSERT_TRUE(behind) << program.errors();
    ASSERT_EQ((*behind)["type"], "scene-seek") << *behind;
    EXPECT_EQ((*behind)["time"], 0.0);
    EXPECT_EQ(program.finish(), 0);
  }
}

// A file with nothing in it, or cut short: whatever length the player
// reports, a search is answered with a sentence instead of silence.
TEST_F(LyingMedia, AnUnreadableFileAnswersSceneSearchWithAnError) {
  struct Case {
    std::string name;
    double reported;
  };
  for (const Case& c : {Case{"empty.mp4", 0}, Case{"empty.mp4", 60}, Case{"truncated.mp4", 20}}) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.reported));
    Headless program({"-data-dir", Data(c.name + std::to_string(c.reported))});
    const std::string session = Play(program, Media(c.name), c.reported);
    ASSERT_FALSE(session.empty());
    auto answer = Scene(program, session, 1, 0, +1, 60s);
    ASSERT_TRUE(answer) << program.errors();
    ASSERT_EQ((*answer)["type"], "scene-status") << *answer;
    EXPECT_EQ((*answer)["query"], 1);
    EXPECT_EQ((*answer)["text"], "This video could not be read to find scene changes");
    EXPECT_EQ(program.finish(), 0);
  }
}

// The shapes people own, each read far into: every one of the twelve points
// ends ready, and a point that failed on the way only ever said it would be
// tried again.
class OwnedShapes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const std::string m = dir_->path() + "/media/";
    std::filesystem::create_directories(m);
    const std::string sine = " -f lavfi -i sine=d=";
    // A short piece made once and repeated without encoding: a long file in seconds of work.
    auto repeat = [](const std::string& piece, int times, const std::string& path) {
      return Shell("ffmpeg -v error -y -stream_loop " + std::to_string(times - 1) + " -i " + piece + " -c copy " +
                   path) &&
             Shell("rm -f " + piece);
    };
    made_ =
        // Ten minutes of 1080p at 3 Mbit/s.
        Shell("ffmpeg -v error -y -f lavfi -i testsrc2=d=20:s=1920x1080:r=25" + sine +
              "20 -c:v libx264 -preset ultrafast -b:v 3M -maxrate 3M -bufsize 6M -g 50 -pix_fmt yuv420p "
              "-c:a aac -shortest " + m + "piece1080.mp4") &&
        repeat(m + "piece1080.mp4", 30, m + "ten-minutes-1080p.mp4") &&
        // 150 s of 720p with a key frame every 12 s.
        Shell("ffmpeg -v error -y -f lavfi -i testsrc2=d=30:s=1280x720:r=25" + sine +
              "30 -c:v libx264 -preset ultrafast -b:v 6500k -g 300 -keyint_min 300 -sc_threshold 0 "
              "-pix_fmt yuv420p -c:a aac -shortest " + m + "piece-sparse.mp4") &&
        repeat(m + "piece-sparse.mp4", 5, m + "sparse-keyframes.mp4") &&
        // 130 s of 720p Matroska at 35 Mbit/s: noise keeps the encoder from saving bits.
        Shell("ffmpeg -v error -y -f lavfi -i testsrc2=d=10:s=1280x720:r=25" + sine +
              "10 -vf noise=alls=30:allf=t -c:v libx264 -preset ultrafast -b:v 35M -maxrate 35M -bufsize 35M "
              "-g 50 -pix_fmt yuv420p -c:a aac -shortest " + m + "piece-heavy.mkv") &&
        repeat(m + "piece-heavy.mkv", 13, m + "heavy.mkv");
  }
  static void TearDownTestSuite() { delete dir_; }
  void SetUp() override { ASSERT_TRUE(made_); }

  static inline TempDir* dir_ = nullptr;
  static inline bool made_ = false;
};

TEST_F(OwnedShapes, AllTwelvePointsEndReady) {
  struct Case {
    std::string name;
    double duration;
  };
  for (const Case& c : {Case{"ten-minutes-1080p.mp4", 600}, Case{"sparse-keyframes.mp4", 150},
                        Case{"heavy.mkv", 130}}) {
    SCOPED_TRACE(c.name);
    Headless program({"-data-dir", dir_->path() + "/data-" + c.name}, {"TOVALI_DEBUG=1"});
    const std::string session = Play(program, dir_->path() + "/media/" + c.name, c.duration);
    ASSERT_FALSE(session.empty());
    std::map<int, std::string> ready;
    const auto until = std::chrono::steady_clock::now() + 240s;
    while (ready.size() < 12 && std::chrono::steady_clock::now() < until) {
      auto point = program.until("seek-point", 60s);
      ASSERT_TRUE(point) << program.errors();
      if ((*point)["ready"] == true) {
        ready[(*point)["index"]] = (*point)["image"];
      } else {
        ASSERT_EQ((*point)["retrying"], true) << *point << program.errors();
      }
    }
    ASSERT_EQ(ready.size(), 12u) << program.errors();
    for (const auto& [index, image] : ready) {
      auto [width, height] = picture_size(image);
      EXPECT_TRUE(width > 0 && height > 0) << index << " " << image;
    }
    EXPECT_EQ(program.finish(), 0);
  }
}

}  // namespace
}  // namespace tovali::testing
