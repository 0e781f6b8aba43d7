// The files tovali-headless keeps in its data and cache folders, each
// replaced by something it did not write: a named pipe, a link to one, a link
// to /dev/zero, a folder, a sparse 1 GiB file, a truncated file, random
// bytes. Every command that reads one must answer as if the file were
// missing or damaged, and the program must end cleanly at the end of its
// input. Runs in a private network namespace, since one of the readers is
// the torrent engine's.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "headless.h"
#include "ports.h"
#include "seeder.h"
#include "state_shapes.h"
#include "temp_dir.h"

namespace tovali::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace fs = std::filesystem;

bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// The one name in `folder` that begins with `prefix`, or "".
std::string OnlyName(const std::string& folder, const std::string& prefix) {
  std::string found;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(folder, ec)) {
    std::string name = item.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    if (!found.empty()) return "";
    found = name;
  }
  return found;
}

class StateFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    media_ = dir_->path() + "/media";
    aside_ = dir_->path() + "/aside";
    fs::create_directories(media_);
    fs::create_directories(aside_);
    made_ = Shell("ffmpeg -v error -y -f lavfi -i testsrc2=duration=2:size=320x240:rate=25 -c:v libx264 "
                  "-pix_fmt yuv420p " + media_ + "/clip.mp4");
    const std::string content = dir_->path() + "/content";
    WriteRandomFile(content + "/film/film.mkv", 3 << 20, 11);
    torrent_ = MakeTorrent(content + "/film", dir_->path() + "/film.torrent", 16);
    seeder_ = new Seeder(content, {torrent_}, dir_->path() + "/aria2c.log");
    magnet_ = "magnet:?xt=urn:btih:" + InfoHash(torrent_) + "&dn=film&x.pe=" + seeder_->Address();

    // A run with nothing planted names the listing cache and the thumbnail.
    if (!made_) return;
    const std::string probe = dir_->path() + "/probe";
    Headless program({"-data-dir", probe});
    program.send({{"action", "local"}, {"path", media_}});
    thumbnail_made_ = program.until("thumbnail", 60s).has_value();
    program.finish();
    listing_name_ = OnlyName(probe + "/Tovali", "directory-");
    thumbnail_name_ = OnlyName(probe + "/Tovali/thumbnails", "");
  }
  static void TearDownTestSuite() {
    delete seeder_;
    delete dir_;
  }

  void SetUp() override {
    ASSERT_TRUE(made_);
    ASSERT_TRUE(thumbnail_made_);
    ASSERT_FALSE(listing_name_.empty());
    ASSERT_FALSE(thumbnail_name_.empty());
    ASSERT_FALSE(torrent_.empty());
    ASSERT_TRUE(seeder_->Ready()) << "aria2c did not start; see its log in " << dir_->path();
  }

  // A fresh data folder with the cache folders the readers look in.
  std::string FreshData(const std::string& name) {
    const std::string data = dir_->path() + "/data-" + std::to_string(++runs_) + "-" + name;
    for (const char* sub : {"/Tovali/thumbnails", "/Tovali/torrents/metadata"}) {
      fs::create_directories(data + sub);
    }
    fs::permissions(data, fs::perms::owner_all);
    return data;
  }

  static void ExpectListing(Headless& program) {
    auto listing = program.until("listing", 20s);
    ASSERT_TRUE(listing) << program.errors();
    ASSERT_EQ((*listing)["entries"].size(), 1u) << *listing;
    EXPECT_EQ((*listing)["entries"][0]["name"], "clip.mp4");
  }

  static inline TempDir* dir_ = nullptr;
  static inline Seeder* seeder_ = nullptr;
  static inline bool made_ = false, thumbnail_made_ = false;
  static inline std::string media_, aside_, torrent_, magnet_, listing_name_, thumbnail_name_;
  int runs_ = 0;
};

// Each reader: where its file lives in the data folder, what it normally
// holds, the commands that make it read the file and the answer they must
// get, and whether the program must leave the planted thing as it was.
struct Reader {
  std::string name;
  std::string file;  // relative to the data folder
  std::string valid;
  std::function<void(Headless&, Shape)> drive;
  bool left_in_place = false;
};

TEST_F(StateFiles, EveryReaderAnswersAndTheProgramEnds) {
  const std::string hash = InfoHash(torrent_);
  auto open_torrent = [this](Headless& program, bool expect_failure) {
    program.send({{"action", "torrent"}, {"path", magnet_}});
    if (expect_failure) {
      auto error = program.until("error", 60s);
      ASSERT_TRUE(error) << program.errors();
      EXPECT_TRUE((*error)["text"].get<std::string>().starts_with("Could not open torrent")) << *error;
      return;
    }
    auto connected = program.until("connected", 60s);
    ASSERT_TRUE(connected) << program.errors();
    auto listing = program.until("listing", 20s);
    ASSERT_TRUE(listing);
    ASSERT_EQ((*listing)["entries"].size(), 1u) << *listing;
    EXPECT_EQ((*listing)["entries"][0]["name"], "film.mkv");
  };

  const std::vector<Reader> readers = {
      {"settings", ".tovali.json", R"({"version":2,"hosts":[{"protocol":"sftp","host":"h"}],"preload":true})",
       [](Headless& program, Shape) {
         // Reported like a malformed file, and never written over.
         program.send({{"action", "ready"}});
         ASSERT_TRUE(program.until("error", 20s)) << program.errors();
         program.send({{"action", "preload"}, {"enabled", false}});
         ASSERT_TRUE(program.until("error", 20s)) << program.errors();
         for (const auto& event : program.skipped) EXPECT_NE(event["type"], "hosts") << event;
       },
       true},
      {"listing cache", "Tovali/" + listing_name_, R"([{"name":"clip.mp4","path":"/x/clip.mp4","size":1}])",
       [this](Headless& program, Shape) {
         program.send({{"action", "previews"}, {"enabled", false}});
         program.send({{"action", "local"}, {"path", media_}});
         ExpectListing(program);
       }},
      {"thumbnail", "Tovali/thumbnails/" + thumbnail_name_, "\xff\xd8\xff\xe0 not quite a picture",
       [this](Headless& program, Shape shape) {
         program.send({{"action", "local"}, {"path", media_}});
         ExpectListing(program);
         // A folder under the name cannot be replaced: the video goes without.
         if (shape == Shape::kFolder) return;
         auto thumbnail = program.until("thumbnail", 60s);
         ASSERT_TRUE(thumbnail) << program.errors();
         // Anything but a regular file of a sensible size was made again.
         if (Refused(shape)) {
           EXPECT_NE(picture_size((*thumbnail)["image"]), std::make_pair(0, 0));
         }
       }},
      {"known hosts", ".tovali_known_hosts", "127.0.0.1 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl\n",
       [](Headless& program, Shape shape) {
         // Nothing listens there: a file that reads fine ends in a refused
         // connection, anything else in a refusal naming the file.
         program.send({{"action", "connect"},
                       {"config", {{"protocol", "sftp"}, {"host", "127.0.0.1"}, {"port", free_port()},
                                   {"user", "u"}, {"password", "p"}}}});
         auto error = program.until("error", 20s);
         ASSERT_TRUE(error) << program.errors();
         if (Refused(shape)) {
           EXPECT_NE((*error)["text"].get<std::string>().find(".tovali_known_hosts"), std::string::npos) << *error;
         }
       },
       true},
      {"cached torrent metainfo", "Tovali/torrents/metadata/" + hash + ".torrent", read_file(torrent_),
       [&](Headless& program, Shape shape) {
         // The metainfo comes from the seeder instead; only a folder under
         // the name, which the fresh copy cannot replace, stops the open.
         open_torrent(program, shape == Shape::kFolder);
       }},
      {"remembered peers", "Tovali/torrents/metadata/" + hash + ".peers.json",
       R"({"updated":"2026-01-01T00:00:00Z","addresses":["127.0.0.1:9"]})",
       [&](Headless& program, Shape) { open_torrent(program, false); }},
  };

  for (const Reader& reader : readers) {
    for (Shape shape : AllShapes()) {
      SCOPED_TRACE(reader.name + " as a " + ShapeName(shape));
      const std::string data = FreshData(reader.name.substr(0, reader.name.find(' ')));
      const std::string path = data + "/" + reader.file;
      ASSERT_TRUE(Plant(path, shape, reader.valid, aside_));
      const std::string planted = Describe(path);

      Headless program({"-data-dir", data});
      reader.drive(program, shape);
      EXPECT_EQ(program.finish(20s), 0) << program.errors();
      if (reader.left_in_place) {
        EXPECT_EQ(Describe(path), planted);
      }
    }
  }
}

TEST_F(StateFiles, LinksPlantedWhereThumbnailsWereOnceWrittenAreNotFollowed) {
  const std::string data = FreshData("planted");
  const std::string outside = aside_ + "/precious.jpg";
  write_file(outside, "not to be overwritten");
  const std::string image = data + "/Tovali/thumbnails/" + thumbnail_name_;
  // The name ffmpeg used to write at, and the name of the picture itself.
  ASSERT_EQ(::symlink(outside.c_str(), (image + ".part.jpg").c_str()), 0);

  Headless program({"-data-dir", data});
  program.send({{"action", "local"}, {"path", media_}});
  auto thumbnail = program.until("thumbnail", 60s);
  ASSERT_TRUE(thumbnail) << program.errors();
  EXPECT_EQ((*thumbnail)["image"], image);
  EXPECT_NE(picture_size(image), std::make_pair(0, 0));
  EXPECT_EQ(program.finish(20s), 0) << program.errors();

  EXPECT_EQ(read_file(outside), "not to be overwritten");
  EXPECT_EQ(Describe(image + ".part.jpg"), "link to " + outside);
  // No capture folder is left behind.
  for (const auto& item : fs::directory_iterator(data + "/Tovali/thumbnails")) {
    EXPECT_FALSE(item.path().filename().string().starts_with(".thumb-")) << item.path();
  }
}

}  // namespace
}  // namespace tovali::testing
