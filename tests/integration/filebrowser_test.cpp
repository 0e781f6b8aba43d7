// A File Browser server opened from a pasted folder link, browsed and played
// through tovali-headless.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fixtures/filebrowser_server.h"
#include "headless.h"
#include "temp_dir.h"

namespace tovali::testing {
namespace {

using nlohmann::json;

TEST(FileBrowserSource, PastedFolderLinkConnectsBrowsesAndPlays) {
  TempDir files;
  std::string data(600000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 29 % 256);
  std::filesystem::create_directories(files.path() + "/films");
  std::ofstream(files.path() + "/films/clip.mp4", std::ios::binary) << data;
  FileBrowserServer server(files.path(), "/fb/");
  ASSERT_TRUE(server.Start());
  server.SetAccount({"ann", "secret", 3, true, false});

  TempDir dir;
  Headless program({"-data-dir", dir.path()});
  json config = {{"protocol", "filebrowser"}, {"source", server.Url() + "files/films/"},
                 {"user", "ann"},             {"password", "secret"},
                 {"remember", false}};
  program.send({{"action", "connect"}, {"config", config}});
  auto listing = program.until("listing");
  ASSERT_TRUE(listing);
  json connected;
  for (const auto& e : program.skipped) {
    if (e["type"] == "connected") connected = e;
  }
  const std::string host = server.Url().substr(7, server.Url().size() - 7 - 4);  // "127.0.0.1:port"
  EXPECT_EQ(connected, (json{{"type", "connected"}, {"label", "File Browser · " + host + "/fb"}, {"readonly", true}}));
  ASSERT_EQ((*listing)["entries"].size(), 1u);
  EXPECT_EQ((*listing)["entries"][0]["path"], "/films/clip.mp4");
  EXPECT_EQ((*listing)["entries"][0]["size"], data.size());

  program.send({{"action", "play"}, {"path", "/films/clip.mp4"}});
  auto play = program.until("play");
  ASSERT_TRUE(play);
  const std::string fetched = dir.path() + "/fetched";
  ASSERT_EQ(std::system(("curl -sf -o " + fetched + " '" + (*play)["url"].get<std::string>() + "'").c_str()), 0);
  std::ifstream in(fetched, std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == data);
  EXPECT_EQ(program.finish(), 0);
}

// Listings a hostile server can send within the 32 MiB a listing may take:
// millions of empty items, and lists nested millions deep under a key that
// is never read. Neither may cost more than a bounded amount of memory.
TEST(FileBrowserSource, HostileListingsStayWithinAMemoryBound) {
  constexpr std::size_t kBody = 32 * 1024 * 1024 - 64;
  std::string empties = R"({"isDir":true,"items":[{})";
  while (empties.size() + 5 < kBody) empties += ",{}";
  empties += "]}";
  const std::size_t depth = (kBody - 40) / 2;
  std::string nested = R"({"isDir":true,"items":[],"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";

  TempDir files;
  FileBrowserServer server(files.path());
  ASSERT_TRUE(server.Start());
  server.SetAccount({"ann", "secret"});
  server.SetListingBody("/empties", std::move(empties));
  server.SetListingBody("/nested", std::move(nested));

  TempDir dir;
  Headless program({"-data-dir", dir.path()});
  program.send({{"action", "connect"},
                {"config", {{"protocol", "filebrowser"}, {"source", server.Url()}, {"user", "ann"},
                            {"password", "secret"}, {"remember", false}}}});
  ASSERT_TRUE(program.until("listing"));

  // The program itself takes some 20 MiB; the parser's lexer keeps the bytes
  // of a run of brackets for its messages, at most about one listing more.
  constexpr long long kBound = 96ll << 20;
  program.send({{"action", "browse"}, {"path", "/empties"}});
  auto listing = program.until("listing", std::chrono::seconds(60));
  ASSERT_TRUE(listing);
  EXPECT_EQ((*listing)["path"], "/empties");
  EXPECT_TRUE((*listing)["entries"].is_null());
  const long long after_empties = peak_resident_bytes(program.pid());
  EXPECT_GT(after_empties, 0);
  EXPECT_LT(after_empties, kBound);

  program.send({{"action", "browse"}, {"path", "/nested"}});
  auto error = program.until("error", std::chrono::seconds(60));
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)["text"], "The server did not return a File Browser folder listing; check its base URL");
  const long long after_nested = peak_resident_bytes(program.pid());
  EXPECT_LT(after_nested, kBound);
  EXPECT_EQ(program.finish(), 0);
}

}  // namespace
}  // namespace tovali::testing
