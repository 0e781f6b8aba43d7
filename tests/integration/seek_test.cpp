// Seek previews and scene search through tovali-headless, on a clip built
// from three different test pictures so its scene changes are at known times.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "headless.h"
#include "temp_dir.h"

namespace tovali::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

class SeekPreviews : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    std::filesystem::create_directories(dir_->path() + "/media");
    // Cuts at 4 s and 8 s; 12 s long.
    made_ = Shell("ffmpeg -v error -y -f lavfi -i testsrc2=d=4:s=320x240:r=25 -f lavfi -i smptebars=d=4:s=320x240:r=25 "
                  "-f lavfi -i color=c=red:d=4:s=320x240:r=25 -filter_complex '[0][1][2]concat=n=3:v=1:a=0' "
                  "-c:v libx264 -pix_fmt yuv420p -g 25 " + Clip()) &&
            // The index sits at the end of the file, so its first half cannot be played.
            Shell("head -c $(( $(stat -c %s " + Clip() + ") / 2 )) " + Clip() + " > " + dir_->path() +
                  "/media/broken.mp4");
  }
  static void TearDownTestSuite() { delete dir_; }
  void SetUp() override { ASSERT_TRUE(made_); }

  static std::string Clip() { return dir_->path() + "/media/cuts.mp4"; }
  static std::string Data() { return dir_->path() + "/data"; }

  // Plays `path` and reports a loaded, paused player at `position`; returns the session.
  static std::string Play(Headless& program, const std::string& path, double position = 0, double duration = 12) {
    program.send({{"action", "local"}, {"path", path}});
    auto play = program.until("play");
    if (!play) return "";
    const std::string session = (*play)["session"];
    program.send({{"action", "metrics"}, {"session", session}, {"loaded", true}, {"playing", false},
                  {"buffered", 0}, {"position", position}, {"duration", duration}});
    return session;
  }

  static inline TempDir* dir_ = nullptr;
  static inline bool made_ = false;
};

TEST_F(SeekPreviews, TwelvePointsWithPicturesReusedByTheNextSession) {
  std::map<int, std::string> images;
  {
    Headless program({"-data-dir", Data()});
    const std::string session = Play(program, Clip());
    ASSERT_FALSE(session.empty());
    auto points = program.until("seek-points");
    ASSERT_TRUE(points);
    EXPECT_EQ((*points)["session"], session);
    ASSERT_EQ((*points)["times"].size(), 12u);
    EXPECT_EQ((*points)["times"][1], 1.0);
    while (images.size() < 12) {
      auto point = program.until("seek-point", 60s);
      ASSERT_TRUE(point) << program.errors();
      ASSERT_EQ((*point)["ready"], true) << *point;
      const std::string image = (*point)["image"];
      auto [width, height] = picture_size(image);
      EXPECT_TRUE(width > 0 && width <= 192 && height > 0 && height <= 108) << image;
      images[(*point)["index"]] = image;
    }
    EXPECT_EQ(program.finish(), 0);
  }
  std::map<std::string, std::filesystem::file_time_type> written;
  for (const auto& [index, image] : images) written[image] = std::filesystem::last_write_time(image);

  // The next session on the same file finds every preview ready: no picture is made again.
  Headless program({"-data-dir", Data()});
  ASSERT_FALSE(Play(program, Clip()).empty());
  for (int seen = 0; seen < 12; ++seen) {
    auto point = program.until("seek-point", 20s);
    ASSERT_TRUE(point);
    const std::string image = (*point)["image"];
    ASSERT_TRUE(written.contains(image));
    EXPECT_EQ(std::filesystem::last_write_time(image), written[image]);
  }
  EXPECT_EQ(program.finish(), 0);
}

TEST_F(SeekPreviews, ABrokenFileReportsItsPointsAsNotReady) {
  Headless program({"-data-dir", Data() + "-broken"});
  ASSERT_FALSE(Play(program, dir_->path() + "/media/broken.mp4").empty());
  auto point = program.until("seek-point", 60s);
  ASSERT_TRUE(point);
  EXPECT_EQ((*point)["ready"], false);
  EXPECT_FALSE(point->contains("image"));
  EXPECT_EQ(program.finish(), 0);
}

TEST_F(SeekPreviews, SceneSearchFindsTheCutsThenAnswersFromItsIndex) {
  Headless program({"-data-dir", Data() + "-scenes"});
  const std::string session = Play(program, Clip(), 1);
  ASSERT_FALSE(session.empty());
  ASSERT_TRUE(program.until("seek-points"));
  auto scene = [&](int query, double position, int direction) {
    program.send({{"action", "scene"}, {"session", session}, {"query", query}, {"position", position},
                  {"direction", direction}});
    std::optional<json> answer;
    while (auto event = program.next(60s)) {
      if ((*event)["type"] == "scene-seek" ||
          ((*event)["type"] == "scene-status" && !(*event)["text"].get<std::string>().starts_with("Finding"))) {
        answer = event;
        break;
      }
    }
    return answer;
  };
  auto next = scene(1, 1, +1);
  ASSERT_TRUE(next) << program.errors();
  ASSERT_EQ((*next)["type"], "scene-seek") << *next;
  EXPECT_EQ((*next)["query"], 1);
  EXPECT_NEAR((*next)["time"].get<double>(), 4.0, 0.125);

  auto later = scene(2, 5, +1);
  ASSERT_TRUE(later);
  ASSERT_EQ((*later)["type"], "scene-seek");
  EXPECT_NEAR((*later)["time"].get<double>(), 8.0, 0.125);

  std::string index_file;
  for (const auto& item : std::filesystem::recursive_directory_iterator(Data() + "-scenes")) {
    if (item.path().filename().string().starts_with("scenes-v1-")) index_file = item.path();
  }
  ASSERT_FALSE(index_file.empty());
  const auto indexed = std::filesystem::last_write_time(index_file);

  // Back from 9 s: the cut at 8 is less than 2 s behind, so 4 it is, and
  // that stretch is known: the index answers without a new scan.
  auto back = scene(3, 9, -1);
  ASSERT_TRUE(back);
  EXPECT_NEAR((*back)["time"].get<double>(), 4.0, 0.125);
  EXPECT_EQ(std::filesystem::last_write_time(index_file), indexed);

  // A stale query does nothing; a search past the last cut finds nothing.
  program.send({{"action", "scene"}, {"session", session}, {"query", 2}, {"position", 1}, {"direction", 1}});
  auto none = scene(4, 9, +1);
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)["query"], 4);
  EXPECT_EQ((*none)["text"], "No scene change found in that direction");
  EXPECT_EQ(program.finish(), 0);
}

}  // namespace
}  // namespace tovali::testing
