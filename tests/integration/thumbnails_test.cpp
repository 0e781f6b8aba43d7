// Folder thumbnails through tovali-headless: one small picture per video,
// made through the block cache and kept across runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "headless.h"
#include "temp_dir.h"

namespace tovali::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// The "thumbnail" events until `count` have come or none arrives for 30 s, by entry path.
std::map<std::string, json> Thumbnails(Headless& program, std::size_t count) {
  std::map<std::string, json> seen;
  while (seen.size() < count) {
    auto event = program.until("thumbnail", 30s);
    if (!event) break;
    seen[(*event)["path"]] = *event;
  }
  return seen;
}

TEST(Thumbnails, EveryVideoOfALocalFolderGetsOneKeptAcrossRuns) {
  TempDir dir;
  const std::string media = dir.path() + "/media";
  const std::string data = dir.path() + "/data";
  std::filesystem::create_directories(media);
  ASSERT_TRUE(Shell("ffmpeg -v error -y -f lavfi -i testsrc2=duration=5:size=640x360:rate=25 -c:v libx264 "
                    "-pix_fmt yuv420p " + media + "/wide.mp4"));
  // Shorter than the 3 s the first attempt seeks to.
  ASSERT_TRUE(Shell("ffmpeg -v error -y -f lavfi -i testsrc2=duration=2:size=240x320:rate=25 -c:v libx264 "
                    "-pix_fmt yuv420p " + media + "/short.mkv"));
  ASSERT_TRUE(Shell("ffmpeg -v error -y -f lavfi -i sine=duration=2 -c:a aac " + media + "/sound.mp4"));
  write_file(media + "/notes.txt", "text");

  std::map<std::string, std::filesystem::file_time_type> written;
  {
    Headless program({"-data-dir", data});
    program.send({{"action", "local"}, {"path", media}});
    auto listing = program.until("listing");
    ASSERT_TRUE(listing);
    auto thumbnails = Thumbnails(program, 2);
    ASSERT_EQ(thumbnails.size(), 2u) << program.errors();
    const std::map<std::string, std::pair<int, int>> sizes = {{media + "/wide.mp4", {192, 108}},
                                                              {media + "/short.mkv", {81, 108}}};
    for (const auto& [path, size] : sizes) {
      const json& event = thumbnails.at(path);
      EXPECT_EQ(event["generation"], (*listing)["generation"]);
      const std::string image = event["image"];
      EXPECT_EQ(picture_size(image), size) << path;
      written[image] = std::filesystem::last_write_time(image);
    }
    // The audio-only file has no picture to show, and says nothing about it.
    EXPECT_FALSE(program.until("thumbnail", 1500ms));
    EXPECT_EQ(program.finish(), 0);
    EXPECT_NE(program.errors().find("Thumbnail failed: "), std::string::npos);
  }

  // Another run announces the same pictures without making them again.
  Headless program({"-data-dir", data});
  program.send({{"action", "local"}, {"path", media}});
  auto thumbnails = Thumbnails(program, 2);
  ASSERT_EQ(thumbnails.size(), 2u);
  for (const auto& [path, event] : thumbnails) {
    const std::string image = event["image"];
    ASSERT_TRUE(written.contains(image)) << image;
    EXPECT_EQ(std::filesystem::last_write_time(image), written[image]);
  }
  EXPECT_EQ(program.finish(), 0);
  const auto folder = std::filesystem::path(written.begin()->first).parent_path();
  for (const auto& item : std::filesystem::directory_iterator(folder)) {
    EXPECT_FALSE(item.path().filename().string().ends_with(".part.jpg")) << item.path();
  }
}

TEST(Thumbnails, NoneWhilePreviewsAreOff) {
  TempDir dir;
  const std::string media = dir.path() + "/media";
  std::filesystem::create_directories(media);
  ASSERT_TRUE(Shell("ffmpeg -v error -y -f lavfi -i testsrc2=duration=1:size=160x90:rate=25 -c:v libx264 "
                    "-pix_fmt yuv420p " + media + "/clip.mp4"));
  Headless program({"-data-dir", dir.path() + "/data"});
  program.send({{"action", "previews"}, {"enabled", false}});
  program.send({{"action", "local"}, {"path", media}});
  ASSERT_TRUE(program.until("listing"));
  EXPECT_FALSE(program.until("thumbnail", 3s));
  EXPECT_EQ(program.finish(), 0);
}

}  // namespace
}  // namespace tovali::testing
