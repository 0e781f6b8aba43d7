// The program's start-up, command handling and shutdown, through tovali-headless.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "headless.h"
#include "temp_dir.h"

namespace tovali::testing {
namespace {

using namespace std::chrono_literals;

bool is_dir(const std::string& path, unsigned mode = 0) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  return mode == 0 || (info.st_mode & 0777) == mode;
}

TEST(Startup, DataDirIsHomeAndCacheAndNothingElseIsTouched) {
  TempDir dir;
  std::string home = dir.path() + "/home", data = dir.path() + "/data/x";
  Headless program({"-data-dir", data}, {"HOME=" + home, "XDG_CACHE_HOME=" + home + "/.cache"});
  program.send({{"action", "metrics"}});
  ASSERT_TRUE(program.next());
  EXPECT_EQ(program.finish(), 0);
  EXPECT_TRUE(is_dir(data, 0700));
  for (auto sub : {"/Tovali", "/Tovali/blocks", "/Tovali/thumbnails", "/Tovali/seeks"}) {
    EXPECT_TRUE(is_dir(data + sub, 0700)) << sub;
  }
  EXPECT_FALSE(is_dir(home));
}

TEST(Startup, TemporariesLeftByACrashAreRemoved) {
  TempDir dir;
  const std::string data = dir.path() + "/data";
  std::filesystem::create_directories(data + "/Tovali/blocks");
  const auto make = [](const std::string& path, bool old) {
    write_file(path, "partial");
    if (!old) return;
    struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  const std::vector<std::string> stale = {data + "/.tovali-a1b2c3", data + "/Tovali/.listing-a1b2c3",
                                          data + "/Tovali/blocks/.block-Xy12Zq"};
  for (const auto& path : stale) make(path, true);
  make(data + "/Tovali/blocks/.block-fresh1", false);  // another running copy may be writing it
  make(data + "/.profile", true);                        // not ours

  std::string errors;
  EXPECT_EQ(run_headless({"-data-dir", data}, errors), 0) << errors;
  for (const auto& path : stale) EXPECT_FALSE(std::filesystem::exists(path)) << path;
  EXPECT_TRUE(std::filesystem::exists(data + "/Tovali/blocks/.block-fresh1"));
  EXPECT_TRUE(std::filesystem::exists(data + "/.profile"));
}

TEST(Startup, CacheGoesUnderTheUsersCacheFolder) {
  TempDir dir;
  std::string home = dir.path() + "/home";
  std::string errors;
  EXPECT_EQ(run_headless({}, errors, {"HOME=" + home, "XDG_CACHE_HOME="}), 0) << errors;
  EXPECT_TRUE(is_dir(home + "/.cache/Tovali/blocks"));
  EXPECT_EQ(run_headless({}, errors, {"HOME=" + home, "XDG_CACHE_HOME=" + dir.path() + "/xdg"}), 0);
  EXPECT_TRUE(is_dir(dir.path() + "/xdg/Tovali/seeks"));
}

TEST(Startup, OptionsAndStartFailuresEndWithTheirStatus) {
  TempDir dir;
  std::string errors;
  EXPECT_EQ(run_headless({"-h"}, errors), 0);
  EXPECT_NE(errors.find("-data-dir string"), std::string::npos);
  EXPECT_NE(errors.find("Open a local file, folder, HTTP video URL, or magnet link"), std::string::npos);

  EXPECT_EQ(run_headless({"-bogus"}, errors), 2);
  EXPECT_NE(errors.find("flag provided but not defined: -bogus"), std::string::npos);
  EXPECT_EQ(run_headless({"-open"}, errors), 2);

  // A data folder that cannot be created.
  ASSERT_TRUE(std::system(("touch " + dir.path() + "/file").c_str()) == 0);
  EXPECT_EQ(run_headless({"-data-dir", dir.path() + "/file/sub"}, errors), 1);
  EXPECT_EQ(errors, "mkdir " + dir.path() + "/file: Not a directory\n");

  // A cache folder that cannot be created.
  std::string data = dir.path() + "/data";
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  ASSERT_TRUE(std::system(("touch " + data + "/Tovali").c_str()) == 0);
  EXPECT_EQ(run_headless({"-data-dir", data}, errors), 1);
  EXPECT_FALSE(errors.empty());
}

TEST(Commands, MalformedAndUnknownCommandsKeepTheCoreRunning) {
  TempDir dir;
  Headless program({"-data-dir", dir.path()});
  program.send_text("not json");
  auto rejected = program.next();
  ASSERT_TRUE(rejected);
  EXPECT_EQ(*rejected, (nlohmann::json{{"type", "error"},
                                       {"text", "Could not process that action. Please try again"}}));
  program.send_text(R"({"action":"connect","config":{"protocol":"sftp","host":"h","port":"22"}})");
  ASSERT_EQ((*program.next())["type"], "error");

  // An unknown action and a zero AirPlay stop give nothing; the metrics answer comes next.
  program.send({{"action", "dance"}});
  program.send({{"action", "airplay-stop"}, {"query", 0}});
  program.send({{"action", "buffer-mode"}, {"enabled", true}});
  program.send({{"action", "metrics"}, {"buffered", 0}, {"playing", false}});
  auto transfer = program.next();
  ASSERT_TRUE(transfer);
  EXPECT_EQ(*transfer, (nlohmann::json{{"type", "transfer"}, {"rate", 0}, {"active", 0}}));
  EXPECT_FALSE(program.next(300ms));
  EXPECT_EQ(program.finish(), 0);

  std::string errors = program.errors();
  EXPECT_EQ(errors.find("UI command rejected: "), 0u) << errors;
  EXPECT_NE(errors.find("UI command rejected: json: cannot read \"port\""), std::string::npos);
}

TEST(Commands, EveryMetricsCommandIsAnsweredInOrder) {
  TempDir dir;
  Headless program({"-data-dir", dir.path()});
  for (int i = 0; i < 20; ++i) {
    program.send({{"action", i % 2 ? "metrics" : "seek-position"},
                  {"session", "1-x"},
                  {"buffered", i},
                  {"playing", true}});
  }
  for (int i = 0; i < 20; ++i) {
    auto event = program.next();
    ASSERT_TRUE(event) << i;
    EXPECT_EQ((*event)["type"], "transfer");
    EXPECT_TRUE((*event)["rate"].is_number());
  }
  EXPECT_EQ(program.finish(), 0);
}

}  // namespace
}  // namespace tovali::testing
