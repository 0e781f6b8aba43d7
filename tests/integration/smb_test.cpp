// An SMB server opened, browsed, played and changed through tovali-headless.
#include <gtest/gtest.h>

#include <filesystem>

#include "headless.h"
#include "smbd.h"
#include "temp_dir.h"

namespace tovali::testing {
namespace {

using nlohmann::json;

std::vector<std::string> Names(const json& listing) {
  std::vector<std::string> names;
  for (const auto& entry : listing["entries"]) names.push_back(entry["name"]);
  return names;
}

TEST(SmbSource, SharesBrowsePlayDownloadAndMove) {
  Smbd server;
  std::string data(700000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 % 256);
  std::filesystem::create_directories(server.folder("files") + "/films");
  write_file(server.folder("files") + "/films/clip.mp4", data);

  TempDir dir;
  Headless program({"-data-dir", dir.path()});
  json config = {{"protocol", "smb"}, {"host", "127.0.0.1"},     {"port", server.port()},
                 {"user", Smbd::user()}, {"password", Smbd::password()}, {"path", "/"},
                 {"remember", false}};
  program.send({{"action", "connect"}, {"config", config}});
  auto shares = program.until("listing");
  ASSERT_TRUE(shares);
  bool connected = false;
  for (const auto& e : program.skipped) {
    if (e["type"] != "connected") continue;
    connected = true;
    EXPECT_EQ(e, (json{{"type", "connected"}, {"label", "SMB · 127.0.0.1"}, {"readonly", false}}));
  }
  EXPECT_TRUE(connected);
  EXPECT_EQ(Names(*shares), (std::vector<std::string>{"files", "public", "secret"}));

  program.send({{"action", "browse"}, {"path", "/files/films"}});
  auto films = program.until("listing");
  ASSERT_TRUE(films);
  ASSERT_EQ((*films)["entries"].size(), 1u);
  EXPECT_EQ((*films)["entries"][0]["path"], "/files/films/clip.mp4");
  EXPECT_EQ((*films)["entries"][0]["size"], data.size());

  program.send({{"action", "play"}, {"path", "/files/films/clip.mp4"}});
  auto play = program.until("play");
  ASSERT_TRUE(play);
  const std::string fetched = dir.path() + "/fetched";
  ASSERT_EQ(std::system(("curl -sf -o " + fetched + " '" + (*play)["url"].get<std::string>() + "'").c_str()), 0);
  EXPECT_TRUE(read_file(fetched) == data);

  const std::string copy = dir.path() + "/copy.mp4";
  program.send({{"action", "download"}, {"path", "/files/films/clip.mp4"}, {"destination", copy}});
  bool downloaded = false;
  for (int i = 0; i < 20 && !downloaded; ++i) {
    auto status = program.until("status");
    ASSERT_TRUE(status);
    downloaded = (*status)["text"] == "Downloaded clip.mp4";
  }
  ASSERT_TRUE(downloaded);
  EXPECT_TRUE(read_file(copy) == data);

  program.send({{"action", "move"}, {"path", "/files/films/clip.mp4"}, {"destination", "kept.mp4"}});
  auto moved = program.until("listing");
  ASSERT_TRUE(moved);
  EXPECT_EQ(Names(*moved), (std::vector<std::string>{"kept.mp4"}));
  EXPECT_TRUE(std::filesystem::exists(server.folder("files") + "/films/kept.mp4"));

  // The saved source carries no password.
  EXPECT_EQ(program.finish(), 0);
  const std::string saved = read_file(dir.path() + "/.tovali.json");
  EXPECT_NE(saved.find("\"protocol\": \"smb\""), std::string::npos);
  EXPECT_EQ(saved.find(Smbd::password()), std::string::npos);
}

TEST(SmbSource, AWrongPasswordSaysSo) {
  Smbd server;
  TempDir dir;
  Headless program({"-data-dir", dir.path()});
  program.send({{"action", "connect"},
                {"config", {{"protocol", "smb"}, {"host", "127.0.0.1"}, {"port", server.port()},
                            {"user", Smbd::user()}, {"password", "nope"}}}});
  auto error = program.until("error");
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)["text"], "SMB login to 127.0.0.1:" + std::to_string(server.port()) +
                                  " failed: check the user name and password");
  auto status = program.next();
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["text"], "Connection failed");
  EXPECT_EQ(program.finish(), 0);
}

}  // namespace
}  // namespace tovali::testing
