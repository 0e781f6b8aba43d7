// An SFTP server reached through tovali-headless: the host-key question,
// the confirmed connection, and a video played through the loopback server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "fixtures/sshd.h"
#include "headless.h"
#include "temp_dir.h"

namespace tovali::testing {
namespace {

using nlohmann::json;

TEST(SftpEndToEnd, TrustConnectBrowseAndPlay) {
  Sshd server;
  if (!server.problem().empty()) GTEST_SKIP() << server.problem();
  TempDir dir;
  const std::string data = dir.path() + "/data";
  const std::string clip = dir.path() + "/clip.mp4";
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=duration=2:size=320x240:rate=25 "
                         "-f lavfi -i sine=duration=2 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest " +
                         clip)
                            .c_str()),
            0);
  server.write("films/clip.mp4", read_file(clip));
  server.write("films/notes.txt", "text");
  const std::string known_hosts = data + "/.tovali_known_hosts";

  Headless program({"-data-dir", data});
  json config = {{"protocol", "sftp"}, {"host", "127.0.0.1"}, {"port", server.port()},
                 {"user", Sshd::user()}, {"password", server.password()},
                 {"path", server.root() + "/films"}, {"remember", false}};
  program.send({{"action", "connect"}, {"config", config}});
  auto trust = program.until("trust");
  ASSERT_TRUE(trust) << program.errors();
  EXPECT_EQ((*trust)["host"], "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ((*trust)["fingerprint"], server.fingerprint());
  EXPECT_EQ((*trust)["config"]["host"], "127.0.0.1");
  EXPECT_EQ(types(program.skipped), (std::vector<std::string>{"status"}));
  EXPECT_FALSE(std::filesystem::exists(known_hosts));

  program.skipped.clear();
  json confirmed = config;
  confirmed["trust"] = (*trust)["fingerprint"];
  program.send({{"action", "connect"}, {"config", confirmed}});
  auto listing = program.until("listing");
  ASSERT_TRUE(listing) << program.errors();
  std::vector<std::string> seen;
  for (const auto& type : types(program.skipped)) {
    if (type != "status") seen.push_back(type);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"stop", "hosts", "connected", "loading"}));
  for (const auto& event : program.skipped) {
    if (event["type"] == "connected") {
      EXPECT_EQ(event, (json{{"type", "connected"}, {"label", "SFTP · 127.0.0.1"}, {"readonly", false}}));
    }
    if (event["type"] == "hosts") {
      ASSERT_EQ(event["hosts"].size(), 1u);
      EXPECT_FALSE(event["hosts"][0].contains("trust"));
      EXPECT_FALSE(event["hosts"][0].contains("password"));
    }
  }
  ASSERT_EQ((*listing)["entries"].size(), 2u);
  EXPECT_EQ((*listing)["entries"][0]["name"], "clip.mp4");
  std::string hosts = read_file(known_hosts);
  EXPECT_EQ(std::count(hosts.begin(), hosts.end(), '\n'), 1) << hosts;
  EXPECT_TRUE(hosts.starts_with("[127.0.0.1]:" + std::to_string(server.port()) + " ")) << hosts;
  EXPECT_EQ(read_file(data + "/.tovali.json").find("trust"), std::string::npos);

  // The folder's video gets its picture, read over SFTP through the block cache.
  auto thumbnail = program.until("thumbnail", std::chrono::seconds(30));
  ASSERT_TRUE(thumbnail) << program.errors();
  EXPECT_EQ((*thumbnail)["path"], server.root() + "/films/clip.mp4");
  EXPECT_EQ(picture_size((*thumbnail)["image"]), (std::pair<int, int>{144, 108}));

  program.send({{"action", "play"}, {"path", server.root() + "/films/clip.mp4"}});
  auto play = program.until("play");
  ASSERT_TRUE(play) << program.errors();
  const std::string fetched = dir.path() + "/fetched.mp4";
  ASSERT_EQ(std::system(("curl -sf -o " + fetched + " '" + (*play)["url"].get<std::string>() + "'").c_str()), 0);
  EXPECT_TRUE(read_file(fetched) == read_file(server.root() + "/films/clip.mp4"));
  EXPECT_EQ(program.finish(), 0);
}

TEST(SftpEndToEnd, ChangedHostKeyIsReportedAsAnError) {
  Sshd server;
  if (!server.problem().empty()) GTEST_SKIP() << server.problem();
  TempDir dir;
  const std::string data = dir.path() + "/data";
  std::filesystem::create_directories(data);
  {
    // A key on record for this address that the server does not hold.
    std::ofstream(data + "/.tovali_known_hosts")
        << "[127.0.0.1]:" << server.port()
        << " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl\n";
  }
  Headless program({"-data-dir", data});
  json config = {{"protocol", "sftp"}, {"host", "127.0.0.1"}, {"port", server.port()},
                 {"user", Sshd::user()}, {"password", server.password()},
                 {"path", server.root()}, {"remember", false}, {"trust", server.fingerprint()}};
  program.send({{"action", "connect"}, {"config", config}});
  auto error = program.until("error");
  ASSERT_TRUE(error);
  EXPECT_TRUE((*error)["text"].get<std::string>().starts_with("SSH host key verification failed: "))
      << (*error)["text"];
  auto status = program.next();
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["text"], "Connection failed");
  EXPECT_EQ(program.finish(), 0);
}

}  // namespace
}  // namespace tovali::testing
