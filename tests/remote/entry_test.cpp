#include "remote/entry.h"

#include <gtest/gtest.h>

#include <set>

#include "remote/connect.h"
#include "remote/source_kinds.h"
#include "remote/errors.h"
#include "remote/listing.h"
#include "base/crypto.h"

namespace tovali::remote {
namespace {

using namespace std::chrono_literals;

TEST(IsVideo, DecidedFromTheNameAlone) {
  for (auto name : {"clip.MOV", "x.m2ts", "dir.v/movie.webm", "a.mp4", "b.M4V", "c.mkv", "d.avi",
                    "e.ts", "f.mpg", "g.mpeg"}) {
    EXPECT_TRUE(IsVideo(name)) << name;
  }
  for (auto name : {"movie", "dir.mp4/notes", "video.mp4.part", "a.mp3", "", ".", "mp4"}) {
    EXPECT_FALSE(IsVideo(name)) << name;
  }
}

TEST(Entries, SortFoldersFirstThenLowerCasedNamesStably) {
  auto entry = [](std::string name, bool dir) {
    return FromInfo("/m", ItemInfo{std::move(name), 1, 2, dir});
  };
  std::vector<Entry> entries = {entry("b.MKV", false), entry("A.mp4", false), entry("a.txt", false),
                                entry("sub", true), entry("Movie.mp4", false),
                                entry("movie.mp4", false)};
  SortEntries(entries);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"sub", "A.mp4", "a.txt", "b.MKV", "Movie.mp4",
                                             "movie.mp4"}));
}

TEST(Entries, FromInfoCleansThePath) {
  Entry e = FromInfo("/media//films/", ItemInfo{"x.mkv", 10, 1234, false});
  EXPECT_EQ(e.path, "/media/films/x.mkv");
  EXPECT_EQ(e.size, 10);
  EXPECT_EQ(e.modified, 1234);
  EXPECT_TRUE(e.video);
  EXPECT_EQ(FromInfo("/", ItemInfo{"a", 0, 0, true}).path, "/a");
}

TEST(Config, JsonKeysOrderAndOmissions) {
  Config config;
  config.protocol = "sftp";
  config.host = "h";
  config.port = 22;
  config.user = "u";
  config.path = "/";
  EXPECT_EQ(ToJson(config).dump(),
            R"({"protocol":"sftp","host":"h","port":22,"user":"u","path":"/","remember":false})");
  config.source = "s";
  config.label = "l";
  config.password = "p";
  config.remember = true;
  config.trust = "SHA256:x";
  EXPECT_EQ(ToJson(config).dump(),
            R"({"source":"s","label":"l","protocol":"sftp","host":"h","port":22,"user":"u","password":"p","path":"/","remember":true,"trust":"SHA256:x"})");
  auto back = ConfigFromJson(json::Json::parse(ToJson(config).dump()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, config);
  EXPECT_FALSE(ConfigFromJson(json::Json::parse(R"({"port":"22"})")));
  EXPECT_FALSE(ConfigFromJson(json::Json::parse(R"({"remember":1})")));
  EXPECT_FALSE(ConfigFromJson(json::Json::parse(R"([])")));
}

TEST(Identity, HashesProtocolHostPortUser) {
  Config config;
  config.protocol = "sftp";
  config.host = "h";
  config.port = 22;
  config.user = "u";
  EXPECT_EQ(Identity(config), crypto::Sha256Hex("sftp:h:22:u"));
}

TEST(Deadline, TwentySecondsOrTheContextsOwnWhenSooner) {
  auto [soon, c1] = Context::WithTimeout(Context::Background(), 5s);
  EXPECT_EQ(Deadline(soon), *soon->Deadline());
  for (auto ctx : {Context::Background(), Context::WithTimeout(Context::Background(), 1min).first}) {
    auto before = Clock::now();
    auto limit = Deadline(ctx);
    EXPECT_GE(limit, before + 20s);
    EXPECT_LE(limit, Clock::now() + 20s);
  }
}

TEST(Connect, ChecksSettingsInOrder) {
  struct Case {
    std::string protocol, host;
    int port;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"sftp", "", 22, "Enter a server hostname"},
           {"sftp", "h", 70000, "Port must be between 1 and 65535"},
           {"ftp", "h", -1, "Port must be between 1 and 65535"},
           {"SFTP", "h", 0, "Choose FTP or SFTP"},
           {"afp", "h", 445, "Choose FTP or SFTP"},
           {"afp", "h", 0, "Choose FTP or SFTP"},
           {"https", "h", 443, "Choose FTP or SFTP"},  // a video URL, not a server
       }) {
    Config config;
    config.protocol = c.protocol;
    config.host = c.host;
    config.port = c.port;
    auto fs = Connect(Context::Background(), "/nonexistent/known_hosts", config);
    ASSERT_FALSE(fs) << c.protocol << c.host << c.port;
    EXPECT_EQ(fs.error().Text(), c.error);
  }
}

TEST(SourceKinds, EveryBuiltKindIsFoundOnceAndServersCanOpen) {
  std::set<std::string_view> seen;
  for (const auto& kind : SourceKinds()) {
    EXPECT_TRUE(seen.insert(kind.protocol).second) << kind.protocol;
    EXPECT_EQ(FindSourceKind(kind.protocol), &kind);
    EXPECT_EQ(kind.route == SourceRoute::kServer, kind.open != nullptr) << kind.protocol;
    // File Browser and WebDAV servers are reached by their URL; other servers by host and port.
    const bool by_url = kind.protocol == "filebrowser" || kind.protocol == "webdav";
    EXPECT_EQ(kind.route == SourceRoute::kServer && !by_url, kind.default_port > 0)
        << kind.protocol;
  }
  EXPECT_EQ(FindSourceKind("sftp")->default_port, 22);
  EXPECT_EQ(FindSourceKind("ftp")->default_port, 21);
  EXPECT_TRUE(FindSourceKind("https")->read_only);
  EXPECT_FALSE(FindSourceKind("sftp")->read_only);
  EXPECT_EQ(FindSourceKind("SFTP"), nullptr);
}

TEST(EntryText, ReadsBackWhatItWritesAndRefusesOtherShapes) {
  const std::vector<Entry> entries = {{"sub", "/m/sub", 0, 0, true, false},
                                      {"a \"b\"\\\n.mkv", "/m/a \"b\"\\\n.mkv", 1ll << 40, -7, false, true}};
  const std::string text = EncodeEntries(entries);
  EXPECT_EQ(text, *json::Encode(json::Json{ToJson(entries[0]), ToJson(entries[1])}));
  auto back = DecodeEntries(text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, entries);
  EXPECT_EQ(EncodeEntries({}), "null");
  auto none = DecodeEntries("null");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  for (const std::string bad : {"", "{}", "[1]", "[[]]", R"([{"size":"1"}])", R"([{"dir":1}])",
                                 R"([{"name":{"x":1}}])", R"([{"size":1.5}])", "[{}", "7"}) {
    EXPECT_FALSE(DecodeEntries(bad)) << bad;
  }
  std::string many = "[{}";
  for (std::size_t i = 1; i <= kMaxListEntries; ++i) many += ",{}";
  EXPECT_FALSE(DecodeEntries(many + "]"));
  many.resize(many.size() - 3);
  auto most = DecodeEntries(many + "]");
  ASSERT_TRUE(most);
  EXPECT_EQ(most->size(), kMaxListEntries);
}

}  // namespace
}  // namespace tovali::remote
