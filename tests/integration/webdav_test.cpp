// A WebDAV share on a real Apache opened, browsed, played and seeked through
// tovali-headless, as the Connect dialog sends it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fixtures/apache_dav.h"
#include "headless.h"
#include "temp_dir.h"

namespace tovali::testing {
namespace {

using nlohmann::json;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WebDavSource, ConnectBrowsePlayAndSeek) {
  ApacheDav server;
  std::string data(900'000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 % 256);
  std::filesystem::create_directories(server.share() + "/Films");
  std::ofstream(server.share() + "/Films/my clip.mp4", std::ios::binary) << data;
  server.hand_over();

  TempDir dir;
  Headless program({"-data-dir", dir.path()});
  json config = {{"protocol", "webdav"},
                 {"source", server.url("/digest/Films")},
                 {"user", ApacheDav::kUser},
                 {"password", ApacheDav::kPassword},
                 {"remember", false}};
  program.send({{"action", "connect"}, {"config", config}});
  auto listing = program.until("listing");
  ASSERT_TRUE(listing) << program.errors();
  const std::string host = server.url("").substr(7);
  bool connected = false;
  for (const auto& event : program.skipped) {
    if (event["type"] != "connected") continue;
    connected = true;
    EXPECT_EQ(event, (json{{"type", "connected"},
                           {"label", "WebDAV · " + host + "/digest/Films"},
                           {"readonly", false}}));
  }
  EXPECT_TRUE(connected);
  ASSERT_EQ((*listing)["entries"].size(), 1u);
  EXPECT_EQ((*listing)["entries"][0]["path"], "/my clip.mp4");
  EXPECT_EQ((*listing)["entries"][0]["size"], data.size());

  program.send({{"action", "play"}, {"path", "/my clip.mp4"}});
  auto play = program.until("play");
  ASSERT_TRUE(play) << program.errors();
  const std::string url = (*play)["url"];
  const std::string fetched = dir.path() + "/fetched";
  ASSERT_EQ(std::system(("curl -sf -o " + fetched + " '" + url + "'").c_str()), 0);
  EXPECT_TRUE(ReadFile(fetched) == data);
  // A seek is a range of the loopback address, served from the share.
  ASSERT_EQ(std::system(("curl -sf -r 654321-700000 -o " + fetched + " '" + url + "'").c_str()), 0);
  EXPECT_TRUE(ReadFile(fetched) == data.substr(654'321, 700'000 - 654'321 + 1));

  // The saved source is the WebDAV root and its folder, without the password.
  EXPECT_EQ(program.finish(), 0);
  const std::string saved = ReadFile(dir.path() + "/.tovali.json");
  EXPECT_NE(saved.find("\"protocol\": \"webdav\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"source\": \"" + server.url("/digest/Films/") + "\""), std::string::npos) << saved;
  EXPECT_EQ(saved.find(ApacheDav::kPassword), std::string::npos);
}

TEST(WebDavSource, WrongPasswordSaysSo) {
  ApacheDav server;
  TempDir dir;
  Headless program({"-data-dir", dir.path()});
  program.send({{"action", "connect"},
                {"config", {{"protocol", "webdav"}, {"source", server.url("/basic/")}, {"user", ApacheDav::kUser},
                            {"password", "nope"}}}});
  auto error = program.until("error");
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)["text"], "WebDAV login failed; check the user name and password");
  auto status = program.next();
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["text"], "Connection failed");
  EXPECT_EQ(program.finish(), 0);
}

}  // namespace
}  // namespace tovali::testing
