// Videos start where they were left: tovali-headless plays real files, the
// test reports positions as the shell's player would, and the "play" event
// of a later playback (in the same run, after a restart, from a copy under
// another name or from an SFTP server) carries where it starts.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fixtures/sshd.h"
#include "headless.h"
#include "state_shapes.h"
#include "temp_dir.h"

namespace tovali::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace fs = std::filesystem;

constexpr double kClipLength = 60;

class Resume : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    media_ = dir_->path() + "/media";
    fs::create_directories(media_);
    // A minute of small video: long enough for a resume point, a finished
    // end and a middle; the fingerprint reads 64 KiB at each end of it.
    made_ = std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=duration=60:size=160x120:rate=5 "
                         "-c:v libx264 -g 25 -pix_fmt yuv420p " + Clip()).c_str()) == 0 &&
            std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=duration=60:size=160x120:rate=5 "
                         "-vf negate -c:v libx264 -g 25 -pix_fmt yuv420p " + media_ + "/other.mp4").c_str()) == 0;
  }
  static void TearDownTestSuite() { delete dir_; }

  void SetUp() override {
    ASSERT_TRUE(made_);
    ASSERT_GT(fs::file_size(Clip()), 3u * 64 * 1024) << "the clip must be longer than both fingerprinted ends";
  }

  static std::string Clip() { return media_ + "/clip.mp4"; }

  std::string FreshData() { return dir_->path() + "/data-" + std::to_string(++runs_); }

  // Opens a local file (its folder, then the file) and returns its "play" event.
  static json OpenLocal(Headless& program, const std::string& file) {
    program.send({{"action", "local"}, {"path", file}});
    return Played(program);
  }
  static json Played(Headless& program) {
    auto play = program.until("play", 30s);
    EXPECT_TRUE(play) << program.errors();
    return play ? *play : json::object();
  }
  // The player's report of a loaded video.
  static void Report(Headless& program, const json& play, double position, bool playing = true,
                     double duration = kClipLength) {
    program.send({{"action", "metrics"}, {"session", play["session"]}, {"loaded", true}, {"playing", playing},
                  {"position", position}, {"duration", duration}, {"buffered", 5}});
  }
  // The shell stopped playing: no session, nothing buffered.
  static void Stop(Headless& program) {
    program.send({{"action", "metrics"}, {"buffered", 0}, {"playing", false}});
  }
  static double Start(const json& play) { return play.value("start", 0.0); }

  // Waits, a bounded number of times, until `file` holds `text`.
  static bool EventuallyHolds(const std::string& file, const std::string& text) {
    for (int i = 0; i < 200; ++i) {
      std::ifstream in(file);
      std::string data((std::istreambuf_iterator<char>(in)), {});
      if (data.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  static json ReadPositions(const std::string& data) {
    return json::parse(read_file(data + "/.tovali_positions.json"));
  }

  static inline TempDir* dir_ = nullptr;
  static inline bool made_ = false;
  static inline std::string media_;
  static inline int runs_ = 0;
};

TEST_F(Resume, PositionIsKeptAcrossARestart) {
  const std::string data = FreshData();
  {
    Headless program({"-data-dir", data});
    json play = OpenLocal(program, Clip());
    EXPECT_FALSE(play.contains("start")) << play;
    Report(program, play, 10);
    Report(program, play, 12.5);
    // Written on quit: no pause or stop came.
    EXPECT_EQ(program.finish(), 0) << program.errors();
  }
  Headless program({"-data-dir", data});
  json play = OpenLocal(program, Clip());
  EXPECT_DOUBLE_EQ(Start(play), 12.5) << play;
  EXPECT_EQ(program.finish(), 0) << program.errors();
}

TEST_F(Resume, APauseWritesThePositionAtOnce) {
  const std::string data = FreshData();
  Headless program({"-data-dir", data});
  json play = OpenLocal(program, Clip());
  Report(program, play, 21);
  Report(program, play, 21.5, false);
  ASSERT_TRUE(EventuallyHolds(data + "/.tovali_positions.json", "21.5"));
  // A program that dies after the pause still resumes there.
  ASSERT_EQ(::kill(program.pid(), SIGKILL), 0);
  program.finish();
  Headless again({"-data-dir", data});
  EXPECT_DOUBLE_EQ(Start(OpenLocal(again, Clip())), 21.5);
  EXPECT_EQ(again.finish(), 0) << again.errors();
}

// Reported position → where the next playback starts, for a one-minute video.
TEST_F(Resume, WatchedToTheEndStartsOver) {
  struct Case {
    double position;
    double start;
  };
  const Case cases[] = {
      {20, 20},    // the middle of the first half
      {29.5, 29.5},  // just before the middle: the last 30 s do not count yet
      {31, 0},     // past the middle and within the last 30 s
      {57.5, 0},   // past 95 %
      {60, 0},     // the end
      {3, 0},      // its first seconds are not worth resuming
  };
  const std::string data = FreshData();
  Headless program({"-data-dir", data});
  json play = OpenLocal(program, Clip());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    Report(program, play, c.position);
    Stop(program);
    program.send({{"action", "play"}, {"path", Clip()}});
    play = Played(program);
    EXPECT_DOUBLE_EQ(Start(play), c.start) << play;
  }
  EXPECT_EQ(program.finish(), 0) << program.errors();
  const json saved = ReadPositions(data);
  ASSERT_EQ(saved["videos"].size(), 1u) << saved;
  EXPECT_EQ(saved["videos"][0]["watched"], false);
}

TEST_F(Resume, ACopyResumesButNotAnotherVideo) {
  const std::string data = FreshData();
  const std::string elsewhere = dir_->path() + "/elsewhere-" + std::to_string(runs_);
  fs::create_directories(elsewhere);
  const std::string copy = elsewhere + "/renamed copy.mp4";
  fs::copy_file(Clip(), copy);
  // The same size and head, but other bytes in the last 64 KiB.
  const std::string changed = elsewhere + "/changed tail.mp4";
  fs::copy_file(Clip(), changed);
  {
    std::fstream out(changed, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(-1000, std::ios::end);
    out.put('\x5a').put('\xa5');
  }
  // The same head and tail but the middle changed is still the same video to us.
  const std::string middle = elsewhere + "/changed middle.mp4";
  fs::copy_file(Clip(), middle);
  {
    std::fstream out(middle, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(static_cast<std::streamoff>(fs::file_size(middle) / 2));
    out.put('\x5a');
  }

  Headless program({"-data-dir", data});
  json play = OpenLocal(program, Clip());
  Report(program, play, 14);
  Stop(program);
  play = OpenLocal(program, copy);
  EXPECT_DOUBLE_EQ(Start(play), 14) << play;
  // Left further in the copy: the original follows.
  Report(program, play, 15);
  Stop(program);
  EXPECT_EQ(Start(OpenLocal(program, changed)), 0);
  EXPECT_EQ(Start(OpenLocal(program, media_ + "/other.mp4")), 0);
  EXPECT_DOUBLE_EQ(Start(OpenLocal(program, middle)), 15);
  EXPECT_DOUBLE_EQ(Start(OpenLocal(program, Clip())), 15);
  EXPECT_EQ(program.finish(), 0) << program.errors();
  // One record for the video, not one per copy.
  const json saved = ReadPositions(data);
  ASSERT_EQ(saved["videos"].size(), 1u) << saved;
}

TEST_F(Resume, AVideoOnAnSftpServerAndItsDownloadResume) {
  Sshd server;
  if (!server.problem().empty()) GTEST_SKIP() << server.problem();
  server.write("films/served.mp4", read_file(Clip()));
  const std::string data = FreshData();
  Headless program({"-data-dir", data});

  json play = OpenLocal(program, Clip());
  Report(program, play, 17);
  Stop(program);

  json config = {{"protocol", "sftp"}, {"host", "127.0.0.1"}, {"port", server.port()},
                 {"user", Sshd::user()}, {"password", server.password()},
                 {"path", server.root() + "/films"}, {"remember", false}, {"trust", server.fingerprint()}};
  program.send({{"action", "connect"}, {"config", config}});
  ASSERT_TRUE(program.until("listing", 30s)) << program.errors();
  const std::string served = server.root() + "/films/served.mp4";
  program.send({{"action", "play"}, {"path", served}});
  play = Played(program);
  EXPECT_DOUBLE_EQ(Start(play), 17) << play;

  // Left further on the server; the downloaded copy goes on from there.
  Report(program, play, 26);
  Stop(program);
  const std::string downloaded = dir_->path() + "/downloaded-" + std::to_string(runs_) + ".mp4";
  program.send({{"action", "download"}, {"path", served}, {"destination", downloaded}});
  auto done = program.until("status", 30s);
  for (int i = 0; done && (*done)["text"] != "Downloaded served.mp4" && i < 10; ++i) done = program.until("status", 30s);
  ASSERT_TRUE(done) << program.errors();
  EXPECT_DOUBLE_EQ(Start(OpenLocal(program, downloaded)), 26);
  EXPECT_EQ(program.finish(), 0) << program.errors();
}

TEST_F(Resume, AtMostFiveThousandVideosTheOldestDropped) {
  const std::string data = FreshData();
  fs::create_directories(data);
  json videos = json::array();
  for (int i = 0; i < 5000; ++i) {
    videos.push_back({{"key", "planted-" + std::to_string(i)}, {"fingerprint", ""}, {"position", 100 + i},
                      {"duration", 3600}, {"watched", false}});
  }
  write_file(data + "/.tovali_positions.json", json{{"version", 1}, {"videos", videos}}.dump());

  Headless program({"-data-dir", data});
  json play = OpenLocal(program, Clip());
  Report(program, play, 33, true, 3600);
  EXPECT_EQ(program.finish(), 0) << program.errors();

  const json saved = ReadPositions(data);
  ASSERT_EQ(saved["videos"].size(), 5000u);
  EXPECT_EQ(saved["videos"][0]["position"], 33);
  EXPECT_EQ(saved["videos"][1]["key"], "planted-0");
  EXPECT_EQ(saved["videos"][4999]["key"], "planted-4998");
}

// Anything but the file this program writes is moved aside with a message;
// the video plays from its start, and the positions are written anew.
TEST_F(Resume, ADamagedPositionsFileIsSetAside) {
  const std::string aside = dir_->path() + "/aside";
  fs::create_directories(aside);
  std::vector<Shape> shapes = AllShapes();
  for (Shape shape : shapes) {
    SCOPED_TRACE(ShapeName(shape));
    const std::string data = FreshData();
    fs::create_directories(data);
    const std::string file = data + "/.tovali_positions.json";
    const std::string valid = R"({"version":1,"videos":[{"key":"k","fingerprint":"","position":40,"duration":90,"watched":false}]})";
    ASSERT_TRUE(Plant(file, shape, valid, aside));
    const std::string planted = Describe(file);

    Headless program({"-data-dir", data});
    json play = OpenLocal(program, Clip());
    EXPECT_FALSE(play.contains("start")) << play;
    Report(program, play, 18, false);
    EXPECT_EQ(program.finish(), 0) << program.errors();
    EXPECT_NE(program.errors().find("could not be read"), std::string::npos) << program.errors();

    std::string moved;
    for (const auto& item : fs::directory_iterator(data)) {
      if (item.path().filename().string().starts_with(".tovali_positions.json.damaged-")) moved = item.path();
    }
    ASSERT_FALSE(moved.empty());
    EXPECT_EQ(Describe(moved), planted);
    EXPECT_EQ(ReadPositions(data)["videos"][0]["position"], 18);
  }
}

}  // namespace
}  // namespace tovali::testing
