// Opening an HTTP video through tovali-headless against a real nginx.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "fixtures/nginx.h"
#include "headless.h"
#include "temp_dir.h"

namespace tovali::testing {
namespace {

using nlohmann::json;

// Twelve cache blocks and a short last one.
constexpr std::int64_t kMovieSize = 12 * 262144 + 17;

struct Server {
  Nginx nginx;
  Server() {
    write_pattern_file(nginx.root() + "/movie.mp4", kMovieSize, 3);
    const std::string locations = "    location /auth/ { alias " + nginx.root() +
                                  "/; auth_basic \"Videos\"; auth_basic_user_file " + nginx.password_file() +
                                  "; }\n";
    EXPECT_TRUE(nginx.start(locations)) << nginx.error_log();
  }
};

TEST(HttpVideo, APastedUrlConnectsListsAndPlaysTheFile) {
  Server server;
  TempDir dir;
  Headless program({"-data-dir", dir.path() + "/data"});
  const std::string url = server.nginx.url("/movie.mp4");
  program.send({{"action", "local"}, {"path", url}});

  auto connected = program.until("connected");
  ASSERT_TRUE(connected);
  EXPECT_EQ(*connected, (json{{"type", "connected"},
                              {"label", "HTTP · 127.0.0.1:" + std::to_string(server.nginx.port())},
                              {"readonly", true}}));
  auto listing = program.until("listing");
  ASSERT_TRUE(listing);
  ASSERT_EQ((*listing)["entries"].size(), 1u);
  EXPECT_EQ((*listing)["entries"][0]["name"], "movie.mp4");
  EXPECT_EQ((*listing)["entries"][0]["path"], "/movie.mp4");
  EXPECT_EQ((*listing)["entries"][0]["size"], kMovieSize);
  auto play = program.until("play");
  ASSERT_TRUE(play);
  EXPECT_EQ((*play)["name"], "movie.mp4");

  // The loopback URL serves exactly the file's bytes.
  const std::string fetched = dir.path() + "/fetched";
  const std::string loopback = (*play)["url"];
  ASSERT_EQ(std::system(("curl -sSf -o " + fetched + " '" + loopback + "'").c_str()), 0) << program.errors() << server.nginx.access_log();
  EXPECT_EQ(read_whole_file(fetched), read_whole_file(server.nginx.root() + "/movie.mp4"));

  // The source was saved in its normalised form.
  bool saved = false;
  for (const auto& event : program.skipped) {
    if (event["type"] == "hosts") {
      EXPECT_EQ(event["hosts"][0]["source"], url);
      EXPECT_EQ(event["hosts"][0]["protocol"], "http");
      saved = true;
    }
  }
  EXPECT_TRUE(saved);
  EXPECT_EQ(program.finish(), 0);
}

TEST(HttpVideo, SeekPreviewsAreMadeThroughTheBlockCache) {
  Server server;
  TempDir dir;
  const std::string clip = server.nginx.root() + "/clip.mp4";
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=duration=6:size=320x240:rate=25 -c:v libx264 "
                         "-pix_fmt yuv420p -g 25 " + clip).c_str()),
            0);
  Headless program({"-data-dir", dir.path() + "/data"});
  program.send({{"action", "local"}, {"path", server.nginx.url("/clip.mp4")}});
  auto play = program.until("play");
  ASSERT_TRUE(play) << program.errors();
  program.send({{"action", "metrics"}, {"session", (*play)["session"]}, {"loaded", true}, {"playing", false},
                {"buffered", 0}, {"position", 0}, {"duration", 6}});
  ASSERT_TRUE(program.until("seek-points"));
  int ready = 0;
  while (ready < 12) {
    auto point = program.until("seek-point", std::chrono::seconds(60));
    ASSERT_TRUE(point) << program.errors();
    ASSERT_EQ((*point)["ready"], true) << *point;
    auto [width, height] = picture_size((*point)["image"]);
    EXPECT_TRUE(width > 0 && width <= 192 && height > 0 && height <= 108);
    ++ready;
  }
  EXPECT_EQ(program.finish(), 0);
}

TEST(HttpVideo, ABasicLoginIsAskedForAndThenUsed) {
  Server server;
  TempDir dir;
  Headless program({"-data-dir", dir.path() + "/data"});
  const std::string url = server.nginx.url("/auth/movie.mp4");
  program.send({{"action", "local"}, {"path", url}});
  auto asked = program.until("http-auth");
  ASSERT_TRUE(asked);
  EXPECT_EQ((*asked)["text"], "HTTP login required; enter the username and password for this file");
  EXPECT_EQ((*asked)["config"]["source"], url);
  auto status = program.next();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (json{{"type", "status"}, {"text", "Could not open HTTP video"}}));

  program.send({{"action", "connect"},
                {"config", {{"protocol", "http"}, {"source", url}, {"user", Nginx::kUser},
                            {"password", Nginx::kPassword}, {"host", ""}, {"port", 0}, {"path", "/"},
                            {"remember", false}}}});
  auto connected = program.until("connected");
  ASSERT_TRUE(connected);
  EXPECT_EQ((*connected)["readonly"], true);
  auto play = program.until("play");
  ASSERT_TRUE(play);
  EXPECT_EQ((*play)["name"], "movie.mp4");
  EXPECT_EQ(program.finish(), 0);
}

TEST(HttpVideo, AnIncompleteUrlIsRefused) {
  TempDir dir;
  Headless program({"-data-dir", dir.path() + "/data"});
  program.send({{"action", "connect"}, {"config", {{"protocol", "http"}, {"source", "http://"}, {"host", ""},
                                                   {"port", 0}, {"user", ""}, {"path", "/"}, {"remember", false}}}});
  auto error = program.next();
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, (json{{"type", "error"}, {"text", "Enter a complete http:// or https:// video URL"}}));
  EXPECT_EQ(program.finish(), 0);
}

// Killing the program while it writes block files leaves each block file whole
// or absent: a second run serves the file exactly from what was left.
TEST(HttpVideo, BlocksLeftByAKilledProgramServeTheFileExactly) {
  Nginx nginx;
  constexpr std::int64_t kSize = 400 * 262144 + 9;
  write_pattern_file(nginx.root() + "/long.mp4", kSize, 7);
  ASSERT_TRUE(nginx.start("")) << nginx.error_log();
  TempDir dir;
  const std::string data = dir.path() + "/data";
  const std::string blocks = data + "/Tovali/blocks";
  auto block_files = [&] {
    int count = 0;
    std::error_code error;
    for (const auto& item : std::filesystem::directory_iterator(blocks, error)) {
      if (item.path().filename().string()[0] != '.') ++count;
    }
    return count;
  };

  FILE* reader = nullptr;
  {
    Headless first({"-data-dir", data});
    first.send({{"action", "local"}, {"path", nginx.url("/long.mp4")}});
    auto play = first.until("play");
    ASSERT_TRUE(play);
    reader = ::popen(("curl -s -o /dev/null '" + std::string((*play)["url"]) + "'").c_str(), "r");
    ASSERT_NE(reader, nullptr);
    for (int i = 0; i < 2000 && block_files() < 40; ++i) ::usleep(10000);
    ASSERT_GE(block_files(), 40);
  }  // the destructor kills the program with SIGKILL while it streams
  ::pclose(reader);
  const int left = block_files();
  EXPECT_LT(left, 401);

  Headless second({"-data-dir", data});
  second.send({{"action", "local"}, {"path", nginx.url("/long.mp4")}});
  auto play = second.until("play");
  ASSERT_TRUE(play);
  const std::string fetched = dir.path() + "/fetched";
  ASSERT_EQ(std::system(("curl -sSf -o " + fetched + " '" + std::string((*play)["url"]) + "'").c_str()), 0);
  EXPECT_TRUE(read_whole_file(fetched) == read_whole_file(nginx.root() + "/long.mp4"));
  EXPECT_EQ(second.finish(), 0);
}

}  // namespace
}  // namespace tovali::testing
