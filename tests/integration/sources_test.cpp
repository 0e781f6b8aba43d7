// Opening local sources, browsing, playing, downloading and moving, and the
// saved sources, through tovali-headless.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "headless.h"
#include "temp_dir.h"

namespace tovali::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Collects events up to and including the first status whose text starts with `prefix`.
std::vector<json> through_status(Headless& program, const std::string& prefix) {
  std::vector<json> events;
  while (auto event = program.next()) {
    events.push_back(*event);
    if ((*event)["type"] == "status" && (*event)["text"].get<std::string>().starts_with(prefix)) {
      return events;
    }
  }
  ADD_FAILURE() << "no status starting with " << prefix;
  return events;
}

struct Library {
  TempDir dir;
  std::string data = dir.path() + "/data";
  std::string media = dir.path() + "/media";
  Library() {
    std::filesystem::create_directories(media + "/sub");
    write_file(media + "/b.mkv", std::string(300000, 'b'));
    write_file(media + "/A.mp4", "tiny");
    write_file(media + "/notes.txt", "text");
    write_file(media + "/.hidden.mp4", "");
  }
};

TEST(Ready, WithoutAndWithSavedSources) {
  Library lib;
  {
    Headless program({"-data-dir", lib.data});
    program.send({{"action", "ready"}});
    auto hosts = program.next();
    ASSERT_TRUE(hosts);
    auto kinds = hosts->at("kinds");
    hosts->erase("kinds");
    EXPECT_EQ(*hosts, (json{{"type", "hosts"}, {"hosts", nullptr}, {"preload", true}}));
    // The kinds built in travel with the answer, so the shell's titles follow the core's table.
    auto kind = [&](const std::string& protocol) {
      for (const auto& k : kinds) {
        if (k["protocol"] == protocol) return k;
      }
      return json();
    };
    EXPECT_EQ(kind("sftp"), (json{{"protocol", "sftp"}, {"title", "SFTP"}, {"port", 22}, {"readonly", false},
                                  {"route", "server"}}));
    EXPECT_EQ(kind("ftp")["port"], 21);
    EXPECT_EQ(kind("smb"), (json{{"protocol", "smb"}, {"title", "SMB"}, {"port", 445}, {"readonly", false},
                                 {"route", "server"}}));
    EXPECT_EQ(kind("https")["route"], "video-url");
    EXPECT_EQ(kind("torrent")["route"], "torrent");
    EXPECT_FALSE(program.next(300ms));
    EXPECT_EQ(program.finish(), 0);
  }
  write_file(lib.data + "/.tovali.json",
             R"({"version":2,"hosts":[{"protocol":"sftp","host":"h","port":22,"user":"u","path":"/","remember":false}],"preload":false})");
  Headless program({"-data-dir", lib.data});
  program.send({{"action", "ready"}});
  auto hosts = program.next();
  ASSERT_TRUE(hosts);
  EXPECT_EQ((*hosts)["preload"], false);
  ASSERT_EQ((*hosts)["hosts"].size(), 1u);
  auto profile = program.next();
  ASSERT_TRUE(profile);
  EXPECT_EQ((*profile)["type"], "profile");
  EXPECT_EQ((*profile)["config"]["host"], "h");
  EXPECT_EQ(program.finish(), 0);
}

TEST(Ready, BrokenSettingsFileIsReportedAndKept) {
  Library lib;
  std::filesystem::create_directories(lib.data);
  write_file(lib.data + "/.tovali.json", "{broken");
  Headless program({"-data-dir", lib.data});
  program.send({{"action", "ready"}});
  auto error = program.next();
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)["type"], "error");
  program.send({{"action", "preload"}, {"enabled", false}});
  EXPECT_EQ((*program.next())["type"], "error");
  EXPECT_EQ(program.finish(), 0);
  EXPECT_EQ(read_file(lib.data + "/.tovali.json"), "{broken");
}

TEST(Local, OpeningAFolderListsItWithTheCacheFirstOnTheNextVisit) {
  Library lib;
  Headless program({"-data-dir", lib.data});
  program.send({{"action", "local"}, {"path", lib.media}});
  auto events = through_status(program, "4 items");
  EXPECT_EQ(types(events), (std::vector<std::string>{"stop", "connected", "loading", "status",
                                                     "listing", "status"}));
  EXPECT_EQ(events[1], (json{{"type", "connected"}, {"label", "On this computer"}}));
  const auto generation = events[2]["generation"];
  EXPECT_EQ(events[2], (json{{"type", "loading"}, {"path", lib.media}, {"generation", generation}}));
  EXPECT_EQ(events[3]["text"], "Loading " + lib.media + "…");
  const json entries = events[4]["entries"];
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0]["name"], "sub");
  EXPECT_EQ(entries[1], (json{{"name", "A.mp4"}, {"path", lib.media + "/A.mp4"}, {"size", 4},
                              {"modified", entries[1]["modified"]}, {"dir", false}, {"video", true}}));
  EXPECT_EQ(entries[2]["name"], "b.mkv");
  EXPECT_EQ(entries[3]["name"], "notes.txt");
  EXPECT_EQ(events[5]["text"], "4 items · " + lib.media);

  // The second visit shows the cached listing first, then the source's.
  program.send({{"action", "browse"}, {"path", lib.media}});
  events = through_status(program, "4 items");
  EXPECT_EQ(types(events), (std::vector<std::string>{"loading", "status", "listing", "listing", "status"}));
  EXPECT_EQ(events[2]["entries"], entries);
  EXPECT_EQ(events[2]["generation"], events[0]["generation"]);
  EXPECT_EQ(events[3]["generation"], events[0]["generation"]);

  // An empty folder is listed with entries null.
  program.send({{"action", "browse"}, {"path", lib.media + "/sub"}});
  events = through_status(program, "0 items");
  EXPECT_TRUE(events[events.size() - 2]["entries"].is_null());

  // A cached folder whose source fails keeps the cached entries and says so.
  program.send({{"action", "browse"}, {"path", lib.media}});
  through_status(program, "4 items");
  std::filesystem::rename(lib.media, lib.media + "-gone");
  program.send({{"action", "browse"}, {"path", lib.media}});
  events = through_status(program, "Could not list folder");
  EXPECT_EQ(types(events), (std::vector<std::string>{"loading", "status", "listing", "error", "status"}));
  EXPECT_EQ(events[2]["entries"], entries);
  EXPECT_EQ(program.finish(), 0);
}

TEST(Local, BrowsingTwiceQuicklyEndsWithTheNewerGeneration) {
  Library lib;
  write_file(lib.media + "/sub/inner.mp4", "x");
  Headless program({"-data-dir", lib.data});
  program.send({{"action", "local"}, {"path", lib.media}});
  through_status(program, "4 items");
  // Commands run concurrently, so either browse may take the newer generation.
  program.send({{"action", "browse"}, {"path", lib.media + "/sub"}});
  program.send({{"action", "browse"}, {"path", lib.media}});
  std::uint64_t newest = 0;
  std::string newest_path;
  std::vector<json> events;
  // Both listings are over once the core stays quiet for a second.
  for (int i = 0; i < 100; ++i) {
    auto event = program.next(std::chrono::seconds(1));
    if (!event) break;
    events.push_back(*event);
    if ((*event)["type"] == "loading" && (*event)["generation"] > newest) {
      newest = (*event)["generation"];
      newest_path = (*event)["path"];
    }
  }
  // Once the newer "loading" is out, only its own listings follow, the last one
  // is its own, and the core keeps its entries.
  bool newest_loading_seen = false;
  json last_listing;
  for (const auto& e : events) {
    if (e["type"] == "loading" && e["generation"] == newest) newest_loading_seen = true;
    if (e["type"] != "listing") continue;
    if (newest_loading_seen) {
      EXPECT_EQ(e["generation"], newest) << e.dump();
    }
    last_listing = e;
  }
  EXPECT_EQ(last_listing["generation"], newest);
  EXPECT_EQ(last_listing["path"], newest_path);
  std::string video = newest_path == lib.media ? "/A.mp4" : "/inner.mp4";
  program.send({{"action", "play"}, {"path", newest_path + video}});
  EXPECT_TRUE(program.until("play"));
  EXPECT_EQ(program.finish(), 0);
}

TEST(Local, OpeningAFilePlaysItAndNumbersSessions) {
  Library lib;
  Headless program({"-data-dir", lib.data});
  program.send({{"action", "local"}, {"path", lib.media + "/b.mkv"}});
  auto events = through_status(program, "Playing b.mkv");
  auto play = events[events.size() - 2];
  ASSERT_EQ(play["type"], "play");
  EXPECT_EQ(play["name"], "b.mkv");
  EXPECT_FALSE(play.contains("torrent"));
  std::string session = play["session"];
  EXPECT_TRUE(session.starts_with("1-"));
  EXPECT_EQ(session.size(), 2u + 64u);
  std::string url = play["url"];
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(url.ends_with("/" + session.substr(2)));

  // The URL serves the file's bytes.
  std::string fetched = lib.dir.path() + "/fetched";
  ASSERT_EQ(std::system(("curl -sf -o " + fetched + " " + url).c_str()), 0);
  EXPECT_EQ(read_file(fetched), read_file(lib.media + "/b.mkv"));

  program.send({{"action", "play"}, {"path", lib.media + "/A.mp4"}});
  through_status(program, "Playing A.mp4");
  program.send({{"action", "play"}, {"path", lib.media + "/b.mkv"}});
  events = through_status(program, "Playing b.mkv");
  EXPECT_EQ(events[0]["session"], "3-" + session.substr(2));

  // Not a video, a folder, a path outside the listing, no path at all.
  program.send({{"action", "play"}, {"path", lib.media + "/notes.txt"}});
  EXPECT_EQ(*program.next(), (json{{"type", "status"}, {"text", "Select a video to play"}}));
  program.send({{"action", "play"}, {"path", "/etc/passwd"}});
  program.send({{"action", "play"}});
  program.send({{"action", "metrics"}});
  EXPECT_EQ((*program.next())["type"], "transfer");
  program.send({{"action", "play"}, {"path", lib.media + "/sub"}});
  events = through_status(program, "0 items");
  EXPECT_EQ(events[0]["path"], lib.media + "/sub");
  EXPECT_EQ(program.finish(), 0);
}

TEST(Local, FileUrlsFromTheDesktopOpenTheirFile) {
  Library lib;
  write_file(lib.media + "/my clip.mp4", "clip");
  Headless program({"-data-dir", lib.data});
  program.send({{"action", "local"}, {"path", "file://" + lib.media + "/my%20clip.mp4"}});
  auto events = through_status(program, "Playing my clip.mp4");
  EXPECT_EQ(events[events.size() - 2]["name"], "my clip.mp4");
  EXPECT_EQ(program.finish(), 0);
}

TEST(Local, MissingPathReportsTheSystemError) {
  Library lib;
  Headless program({"-data-dir", lib.data});
  program.send({{"action", "local"}, {"path", lib.media + "/none"}});
  auto error = program.next();
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)["type"], "error");
  EXPECT_NE((*error)["text"].get<std::string>().find("No such file or directory"), std::string::npos);
  EXPECT_EQ(program.finish(), 0);
}

TEST(Files, DownloadCopiesTheWholeFile) {
  Library lib;
  Headless program({"-data-dir", lib.data});
  program.send({{"action", "local"}, {"path", lib.media}});
  through_status(program, "4 items");
  // Empty destinations give their slot back at once.
  for (int i = 0; i < 3; ++i) {
    program.send({{"action", "download"}, {"path", lib.media + "/b.mkv"}, {"destination", ""}});
  }
  std::string copy = lib.dir.path() + "/copy.mkv";
  program.send({{"action", "download"}, {"path", lib.media + "/b.mkv"}, {"destination", copy}});
  auto events = through_status(program, "Downloaded b.mkv");
  EXPECT_EQ(events.front(), (json{{"type", "status"}, {"text", "Downloading b.mkv…"}}));
  EXPECT_EQ(read_file(copy), read_file(lib.media + "/b.mkv"));

  program.send({{"action", "download"}, {"path", lib.media + "/A.mp4"},
                {"destination", lib.dir.path() + "/no/such/folder/x"}});
  auto error = program.next();
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)["type"], "error");
  EXPECT_NE((*error)["text"].get<std::string>().find("No such file or directory"), std::string::npos);
  EXPECT_EQ(program.finish(), 0);
}

TEST(Files, DownloadNeverReplacesNorWaitsOnWhatIsThere) {
  Library lib;
  const std::string precious = lib.dir.path() + "/precious.txt", fifo = lib.dir.path() + "/fifo";
  write_file(precious, "precious");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Headless program({"-data-dir", lib.data});
  program.send({{"action", "local"}, {"path", lib.media}});
  through_status(program, "4 items");
  const struct {
    std::string destination;
    std::string error;
  } cases[] = {
      {precious, "Destination already exists"},
      {fifo, "Destination already exists"},
      {fifo, "Destination already exists"},  // both slots would hang on a blocking open
      {lib.media + "/b.mkv", "A file cannot be downloaded onto itself"},
      {lib.media + "/sub/../b.mkv", "A file cannot be downloaded onto itself"},
  };
  for (const auto& c : cases) {
    program.send({{"action", "download"}, {"path", lib.media + "/b.mkv"}, {"destination", c.destination}});
    EXPECT_EQ(*program.next(), (json{{"type", "error"}, {"text", c.error}})) << c.destination;
  }
  // Both slots are free again, and a new name still works.
  const std::string copy = lib.dir.path() + "/copy.mkv";
  program.send({{"action", "download"}, {"path", lib.media + "/b.mkv"}, {"destination", copy}});
  through_status(program, "Downloaded b.mkv");
  EXPECT_EQ(program.finish(5s), 0);  // nothing left blocked
  EXPECT_EQ(read_file(precious), "precious");
  EXPECT_EQ(read_file(lib.media + "/b.mkv"), std::string(300000, 'b'));
  EXPECT_EQ(read_file(copy), std::string(300000, 'b'));
  for (const auto& item : std::filesystem::directory_iterator(lib.dir.path())) {
    EXPECT_FALSE(item.path().filename().string().starts_with(".download-")) << item.path();
  }
}

TEST(Files, PathsWithNulAreRefused) {
  Library lib;
  Headless program({"-data-dir", lib.data});
  program.send_text(R"({"action":"local","path":")" + lib.media + R"(\u0000/x"})");
  EXPECT_EQ(*program.next(), (json{{"type", "error"}, {"text", "Paths and names cannot contain NUL characters"}}));
  program.send({{"action", "local"}, {"path", "file://" + lib.media + "%00/x"}});
  EXPECT_EQ(*program.next(), (json{{"type", "error"}, {"text", "Paths and names cannot contain NUL characters"}}));
  program.send({{"action", "local"}, {"path", lib.media}});
  through_status(program, "4 items");
  program.send_text(R"({"action":"download","path":")" + lib.media + R"(/A.mp4","destination":")" +
                    lib.dir.path() + R"(/nul.mp4\u0000/../../evil"})");
  program.send_text(R"({"action":"move","path":")" + lib.media + R"(/A.mp4","destination":"b.mp4\u0000.txt"})");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(*program.next(), (json{{"type", "error"}, {"text", "Paths and names cannot contain NUL characters"}}));
  }
  EXPECT_EQ(program.finish(), 0);
  EXPECT_FALSE(std::filesystem::exists(lib.dir.path() + "/nul.mp4"));
  EXPECT_FALSE(std::filesystem::exists(lib.media + "/b.mp4"));
  EXPECT_TRUE(std::filesystem::exists(lib.media + "/A.mp4"));
}

TEST(Files, RejectedCommandsAreLoggedWithoutTheirText) {
  Library lib;
  Headless program({"-data-dir", lib.data});
  program.send_text(R"({"action":"connect","config":{"protocol":"sftp","password":"hunter2","port":"x"}})");
  program.send_text(R"({"action":"connect","config":{"password":"hunter2")");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(*program.next(), (json{{"type", "error"}, {"text", "Could not process that action. Please try again"}}));
  }
  EXPECT_EQ(program.finish(), 0);
  const std::string log = program.errors();
  EXPECT_NE(log.find("UI command rejected: "), std::string::npos) << log;
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
}

TEST(Files, MoveRenamesRelativeToTheFilesFolder) {
  Library lib;
  Headless program({"-data-dir", lib.data});
  program.send({{"action", "local"}, {"path", lib.media}});
  through_status(program, "4 items");
  program.send({{"action", "move"}, {"path", lib.media + "/A.mp4"}, {"destination", "b.mkv"}});
  EXPECT_EQ(*program.next(), (json{{"type", "error"}, {"text", "Destination already exists"}}));
  program.send({{"action", "move"}, {"path", lib.media + "/A.mp4"}, {"destination", "sub/../sub/C.mp4"}});
  auto events = through_status(program, "3 items");
  EXPECT_EQ(events[0], (json{{"type", "status"}, {"text", "Moved A.mp4"}}));
  EXPECT_TRUE(std::filesystem::exists(lib.media + "/sub/C.mp4"));
  EXPECT_FALSE(std::filesystem::exists(lib.media + "/A.mp4"));
  // The folder was listed again from the source, not from a stale cache.
  std::vector<std::string> names;
  for (const auto& e : events) {
    if (e["type"] == "listing") {
      names.clear();
      for (const auto& entry : e["entries"]) names.push_back(entry["name"]);
      EXPECT_EQ(names, (std::vector<std::string>{"sub", "b.mkv", "notes.txt"}));
    }
  }
  EXPECT_FALSE(names.empty());
  EXPECT_EQ(program.finish(), 0);
}

TEST(Connect, FailuresAndPlaceholdersAreReported) {
  Library lib;
  Headless program({"-data-dir", lib.data});
  program.send({{"action", "connect"}, {"config", {{"protocol", "sftp"}, {"host", ""}}}});
  auto events = through_status(program, "Connection failed");
  EXPECT_EQ(types(events), (std::vector<std::string>{"status", "error", "status"}));
  EXPECT_EQ(events[0]["text"], "Connecting to …");
  EXPECT_EQ(events[1]["text"], "Enter a server hostname");
  program.send({{"action", "torrent"}, {"path", "magnet:?xt=urn:btih:0"}});
  events = through_status(program, "Opening torrent");
  auto error = program.next();
  EXPECT_EQ((*error)["type"], "error");
  EXPECT_TRUE((*error)["text"].get<std::string>().starts_with("Could not open torrent: "));
  EXPECT_EQ(program.finish(), 0);
  EXPECT_FALSE(std::filesystem::exists(lib.data + "/.tovali.json"));
}

// A folder beyond the limit is listed up to it and says so; the listing's
// 100,000 entries take the program well under 100 MB.
TEST(Browse, AFolderBeyondTheLimitIsCutAndSaysSoWithinMemory) {
  TempDir dir;
  const std::string folder = dir.path() + "/many";
  std::filesystem::create_directories(folder);
  for (int i = 0; i < 100'020; ++i) std::ofstream(folder + "/recording-" + std::to_string(i) + ".txt");
  const std::string cut = "This folder has more than 100,000 items; only the first 100,000 are shown.";

  Headless program({"-data-dir", dir.path() + "/data"});
  program.send({{"action", "local"}, {"path", folder}});
  auto events = through_status(program, "This folder");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["text"], cut);
  std::optional<json> listing;
  for (const auto& e : events) {
    if (e["type"] == "listing") listing = e;
  }
  ASSERT_TRUE(listing);
  EXPECT_EQ((*listing)["entries"].size(), 100'000u);
  EXPECT_EQ((*listing)["truncated"], true);
  EXPECT_EQ((*listing)["text"], cut);
  const long long peak = peak_resident_bytes(program.pid());
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 80ll << 20);

  // The next visit shows the cached 100,000 first, then the cut listing again.
  program.send({{"action", "browse"}, {"path", folder}});
  events = through_status(program, "This folder");
  std::vector<std::size_t> sizes;
  for (const auto& e : events) {
    if (e["type"] == "listing") sizes.push_back(e["entries"].size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100'000, 100'000}));
  EXPECT_EQ(program.finish(), 0);
}

}  // namespace
}  // namespace tovali::testing
