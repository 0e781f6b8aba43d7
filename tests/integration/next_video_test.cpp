// Next and previous through tovali-headless: the neighbours of the playing
// video in the order of the listing it was chosen from, skipping folders and
// files that are no videos, with nothing at either end of the folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "headless.h"
#include "temp_dir.h"

namespace tovali::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace fs = std::filesystem;

TEST(NextVideo, FollowsTheListingAndStopsAtBothEnds) {
  TempDir dir;
  const std::string folder = dir.path() + "/films";
  fs::create_directories(folder + "/extras");
  // Any bytes do: next and previous never read the videos.
  for (const char* name : {"b.mp4", "a.mkv", "notes.txt", "c.webm", "extras/d.mp4"}) {
    write_file(folder + "/" + name, std::string(4096, 'v'));
  }

  Headless program({"-data-dir", dir.path() + "/data"});
  program.send({{"action", "previews"}, {"enabled", false}});
  program.send({{"action", "local"}, {"path", folder}});
  auto listing = program.until("listing", 20s);
  ASSERT_TRUE(listing) << program.errors();
  std::vector<std::string> videos;
  for (const auto& entry : (*listing)["entries"]) {
    if (entry["video"].get<bool>() && !entry["dir"].get<bool>()) videos.push_back(entry["name"]);
  }
  ASSERT_EQ(videos.size(), 3u) << *listing;

  auto expect_play = [&program](const std::string& name) {
    auto play = program.until("play", 20s);
    ASSERT_TRUE(play) << program.errors();
    EXPECT_EQ((*play)["name"], name);
  };
  program.send({{"action", "play"}, {"path", folder + "/" + videos[0]}});
  expect_play(videos[0]);
  // Before the first video there is nothing; directions other than ±1 mean nothing.
  program.send({{"action", "play-next"}, {"direction", -1}});
  program.send({{"action", "play-next"}, {"direction", 2}});
  std::this_thread::sleep_for(500ms);
  program.send({{"action", "play-next"}, {"direction", 1}});
  expect_play(videos[1]);
  // Another folder shown meanwhile changes nothing: the order is the one the video came from.
  program.send({{"action", "browse"}, {"path", folder + "/extras"}});
  auto extras = program.until("listing", 20s);
  ASSERT_TRUE(extras);
  ASSERT_EQ((*extras)["entries"].size(), 1u) << *extras;
  program.send({{"action", "play-next"}, {"direction", 1}});
  expect_play(videos[2]);
  // After the last video there is nothing. Each command runs as a task of
  // its own, so the next one waits until this one has surely run.
  program.send({{"action", "play-next"}, {"direction", 1}});
  std::this_thread::sleep_for(500ms);
  program.send({{"action", "play-next"}, {"direction", -1}});
  expect_play(videos[1]);
  EXPECT_EQ(program.finish(), 0) << program.errors();
  // Every event is in once the program has ended: no other video started.
  for (const auto& event : program.skipped) EXPECT_NE(event["type"], "play") << event;
  while (auto event = program.next(0ms)) EXPECT_NE((*event)["type"], "play") << *event;
}

TEST(NextVideo, ASourceChangeEndsTheListing) {
  TempDir dir;
  fs::create_directories(dir.path() + "/films");
  write_file(dir.path() + "/films/a.mp4", std::string(4096, 'v'));
  write_file(dir.path() + "/films/b.mp4", std::string(4096, 'v'));
  Headless program({"-data-dir", dir.path() + "/data"});
  program.send({{"action", "previews"}, {"enabled", false}});
  program.send({{"action", "local"}, {"path", dir.path() + "/films/a.mp4"}});
  ASSERT_TRUE(program.until("play", 20s)) << program.errors();
  program.send({{"action", "local"}, {"path", dir.path() + "/films"}});
  ASSERT_TRUE(program.until("listing", 20s));
  program.send({{"action", "play-next"}, {"direction", 1}});
  EXPECT_EQ(program.finish(), 0) << program.errors();
  while (auto event = program.next(0ms)) EXPECT_NE((*event)["type"], "play") << *event;
  for (const auto& event : program.skipped) EXPECT_NE(event["type"], "play") << event;
}

}  // namespace
}  // namespace tovali::testing
