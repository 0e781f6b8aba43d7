/*
 * Checks the folder of prepared videos that Remux keeps: entry names, the size limit, pins, and
 * the steps from a working folder to a finished entry. Entries are sparse files whose times are
 * set back, so gigabytes and days cost neither space nor waiting. Pruning works from sizes,
 * modification times and pins; opening or reusing an entry refreshes its time and pins it, and
 * closing or unpinning lets it go again. Since the time decides what is deleted first, each test
 * ages an entry only after filling it.
 */
#include "delivery/remux_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/crypto.h"
#include "base/files.h"
#include "media_files.h"
#include "temp_dir.h"

namespace tovali::delivery {
namespace {

constexpr std::int64_t kGiB = 1073741824;

// Sizes are what the file system reports, so sparse files stand in for big ones.
void Sparse(const std::string& path, std::int64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  // Growing the empty file this way sets its length without writing any data.
  EXPECT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// Splits the size between a file and an inner folder, so the total is right only if the count goes
// down into folders. Taking size - size / 2 for the second part keeps odd sizes exact: 5 becomes 2
// and 3.
std::string Folder(const std::string& path, std::int64_t size) {
  EXPECT_TRUE(files::MakeDirs(path, 0700).has_value());
  Sparse(path + "/seg-000000.ts", size / 2);
  EXPECT_TRUE(files::MakeDirs(path + "/inner", 0700).has_value());
  Sparse(path + "/inner/rest", size - size / 2);
  return path;
}

// Last used `hours` ago.
void Age(const std::string& path, int hours) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Sets access and modification time alike, and only on the path itself. For a folder, the files
  // inside keep their current times, so pruning has to go by the entry's own time.
  timespec times[2] = {{now.tv_sec - hours * 3600, 0}, {now.tv_sec - hours * 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A limit of 0 leaves the choice to the cache, which then uses its default.
RemuxSettings In(const std::string& dir, std::int64_t limit = 0) {
  RemuxSettings s;
  s.binary = "/usr/bin/ffmpeg";
  s.probe_binary = "/usr/bin/ffprobe";
  s.dir = dir;
  s.limit = limit;
  return s;
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// The struct starts zeroed, so a path that cannot be read gives time 0 and fails the checks for a
// recent use.
time_t Modified(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mtim.tv_sec;
}

class RemuxCacheTest : public ::testing::Test {
 protected:
  std::string At(const std::string& name) const { return dir_.path() + "/" + name; }
  // Must stay above cache_, which takes its path from here; the folder is also removed only after
  // the cache is destroyed.
  TempDir dir_;
  Remux cache_{In(dir_.path())};
};

TEST_F(RemuxCacheTest, LimitDefaultsToFourGibibytes) {
  EXPECT_EQ(cache_.Limit(), 4 * kGiB);
  // A negative limit means the default, just as 0 does, while any positive value, even 5 bytes, is
  // taken as it is.
  EXPECT_EQ(Remux(In(dir_.path(), -1)).Limit(), 4 * kGiB);
  EXPECT_EQ(Remux(In(dir_.path(), 5)).Limit(), 5);
}

TEST_F(RemuxCacheTest, CacheNameHashesKeyAndTracks) {
  auto info = ParseProbeOutput(R"({"streams":[{"index":0,"codec_type":"video","codec_name":"h264"}]})");
  ASSERT_TRUE(info.has_value());
  Source source;
  source.file.key = std::string(64, 'a');
  std::string fields = "remux-v1";
  // The zero bytes keep the three parts apart, so that a character moved from one part to the next
  // would change the hash. They are written as characters because a "\0" literal would add nothing
  // to the string.
  fields += '\0' + source.file.key + '\0' + TracksJson(*info);
  EXPECT_EQ(cache_.CacheName(*info, source), dir_.path() + "/" + crypto::Sha256Hex(fields) + ".mp4");

  Source other = source;
  other.file.key = std::string(64, 'b');
  Info other_tracks = *info;
  // The level is part of TracksJson, so a change in it alone must lead to another name.
  other_tracks.tracks[0].level = 41;
  EXPECT_NE(cache_.CacheName(*info, other), cache_.CacheName(*info, source));
  EXPECT_NE(cache_.CacheName(other_tracks, source), cache_.CacheName(*info, source));
}

TEST_F(RemuxCacheTest, PruneDeletesOldestUnpinnedFirst) {
  struct Case {
    const char* name;
    bool pin_oldest;
    bool mp4;  // copies instead of HLS folders
  };
  for (const Case& c : {Case{"folders", false, false}, Case{"copies", false, true},
                        Case{"pinned oldest", true, false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Remux cache(In(dir.path()));
    std::string entries[3];
    for (int i = 0; i < 3; ++i) {
      entries[i] = dir.path() + "/entry" + std::to_string(i) + (c.mp4 ? ".mp4" : ".hls");
      if (c.mp4) {
        Sparse(entries[i], 2 * kGiB);
      } else {
        Folder(entries[i], 2 * kGiB);
      }
      // The ages are 3, 2 and 1 hours. Three entries of 2 GiB make 6 GiB against the limit of 4,
      // so removing one is just enough, and the oldest goes.
      Age(entries[i], 3 - i);  // entry0 is the oldest
    }
    // A pinned entry still counts towards the total. With entry0 pinned the folder is 2 GiB over
    // as before, and the next oldest, entry1, has to go in its place.
    if (c.pin_oldest) cache.Pin(entries[0]);
    cache.Prune();
    EXPECT_EQ(Exists(entries[0]), c.pin_oldest);
    EXPECT_EQ(Exists(entries[1]), !c.pin_oldest);
    EXPECT_TRUE(Exists(entries[2]));
  }
}

TEST_F(RemuxCacheTest, LeftoversGoAfterADayUnlessPinned) {
  struct Case {
    const char* name;
    bool folder;
    int hours;
    bool pinned;
    bool kept;
  };
  // Each item alone is far above the 4 GiB limit, so what survives shows that neither leftovers
  // nor unknown files are counted. Leftovers go by age, 25 hours being just past the day, unless
  // they are pinned. The file with a foreign name stays however old it is.
  const Case cases[] = {
      {".hls-old", true, 25, false, false},  {".hls-old-pinned", true, 100, true, true},
      {".hls-fresh", true, 1, false, true},  {".remux-old.part", false, 25, false, false},
      {".remux-fresh.part", false, 1, false, true}, {"other.txt", false, 100, false, true},
  };
  for (const Case& c : cases) {
    if (c.folder) {
      Folder(At(c.name), 100 * kGiB);
    } else {
      Sparse(At(c.name), 100 * kGiB);
    }
    Age(At(c.name), c.hours);
    if (c.pinned) cache_.Pin(At(c.name));
  }
  // Leftovers are not counted, so the one finished entry is within the limit.
  std::string finished = Folder(At("done.hls"), kGiB);
  cache_.Prune();
  for (const Case& c : cases) EXPECT_EQ(Exists(At(c.name)), c.kept) << c.name;
  EXPECT_TRUE(Exists(finished));
}

TEST_F(RemuxCacheTest, PreparationMakesRoomForTheFileFirst) {
  for (int i = 0; i < 4; ++i) {
    Sparse(At("copy" + std::to_string(i) + ".mp4"), kGiB);
    Age(At("copy" + std::to_string(i) + ".mp4"), 4 - i);
  }
  // With 3 GiB set aside for the coming file, 4 - 3 = 1 GiB may stay. Four copies of 1 GiB are
  // there, so the three oldest go.
  cache_.PruneFor(3 * kGiB);
  EXPECT_FALSE(Exists(At("copy0.mp4")));
  EXPECT_FALSE(Exists(At("copy1.mp4")));
  EXPECT_FALSE(Exists(At("copy2.mp4")));
  EXPECT_TRUE(Exists(At("copy3.mp4")));

  // A file larger than the whole cache empties it.
  cache_.PruneFor(10 * kGiB);
  EXPECT_FALSE(Exists(At("copy3.mp4")));
}

TEST_F(RemuxCacheTest, OpenRefusesMissingAndEmptyCopies) {
  // The error for a missing file must stay recognisable as such, unlike the one for a file that
  // exists but cannot be used.
  auto missing = cache_.Open(At("missing.mp4"), Info{});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsNotExist());

  Sparse(At("empty.mp4"), 0);
  ASSERT_EQ(::mkdir(At("dir.mp4").c_str(), 0700), 0);
  for (const char* name : {"empty.mp4", "dir.mp4"}) {
    auto got = cache_.Open(At(name), Info{});
    ASSERT_FALSE(got.has_value()) << name;
    EXPECT_EQ(got.error().Text(), "invalid prepared file");
    // A refused open must leave no pin behind, since a pinned entry is never pruned.
    EXPECT_EQ(cache_.Pins(At(name)), 0);
  }
}

TEST_F(RemuxCacheTest, OpenServesThePinnedCopyUntilClosed) {
  const std::string path = At("copy.mp4");
  ASSERT_TRUE(files::WriteAtomic(path, "0123456789", 0600, ".remux-").has_value());
  // Two days back, so the check for a recent time below can pass only if Open refreshes it.
  Age(path, 48);
  auto info = ParseProbeOutput(
      R"({"streams":[{"codec_type":"video"},{"codec_type":"subtitle"},{"codec_type":"subtitle","disposition":{"forced":1}}]})");
  ASSERT_TRUE(info.has_value());

  auto p = cache_.Open(path, *info);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_EQ(p->entry_path, "video.mp4");
  EXPECT_EQ(p->content_type, "video/mp4");
  EXPECT_EQ(p->mode, "remux");
  // The second subtitle is the forced one, and positions among subtitles start at 0.
  EXPECT_EQ(p->default_subtitle, 1);
  EXPECT_EQ(p->duration, 0);
  EXPECT_FALSE(p->progressive);
  EXPECT_EQ(cache_.Pins(path), 1);
  // Opening counts as a use.
  EXPECT_GT(Modified(path), ::time(nullptr) - 3600);

  struct Request {
    const char* path;
    const char* range;
    int status;
    std::string body;
  };
  for (const Request& q : {Request{"/video.mp4", "", 200, "0123456789"}, Request{"/video.mp4", "bytes=2-4", 206, "234"},
                           Request{"/other", "", 404, "404 page not found"}}) {
    SCOPED_TRACE(std::string(q.path) + " " + q.range);
    testing::RecordingWriter w;
    http::Request r;
    r.method = "GET";
    r.path = q.path;
    r.ctx = Context::Background();
    if (*q.range != '\0') r.header.Set("Range", q.range);
    p->handler(w, r);
    EXPECT_EQ(w.status, q.status);
    // Only the beginning is compared, because the 404 answer may have more after this text.
    EXPECT_EQ(w.body.substr(0, q.body.size()), q.body);
    if (q.status != 404) {
      EXPECT_EQ(w.headers.Get("Content-Type"), "video/mp4");
    }
  }

  ASSERT_TRUE(p->close);
  p->close();
  // The second call must do nothing; a pin released twice could take away one that another viewer
  // holds.
  p->close();
  EXPECT_EQ(cache_.Pins(path), 0);
  EXPECT_TRUE(Exists(path));
}

TEST_F(RemuxCacheTest, OpenCopySurvivesPruningWhilePinned) {
  // With a limit of 1 byte the 4-byte copy is over the limit from the start, so only the pin
  // protects it from Prune. Closing must drop the pin and prune again, which removes the file at
  // once.
  Remux tiny(In(dir_.path(), 1));
  const std::string path = At("copy.mp4");
  ASSERT_TRUE(files::WriteAtomic(path, "data", 0600, ".remux-").has_value());
  auto p = tiny.Open(path, Info{});
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  tiny.Prune();
  EXPECT_TRUE(Exists(path));
  p->close();
  EXPECT_FALSE(Exists(path));
}

TEST_F(RemuxCacheTest, GateAdmitsOnePreparation) {
  auto held = cache_.AcquireGate(Context::Background());
  ASSERT_TRUE(held.has_value());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // The gate is still held, so this call can only wait or give up; the cancelled context makes it
  // return with an error.
  auto second = cache_.AcquireGate(ctx);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().IsCanceled());
  held->Reset();
  EXPECT_TRUE(cache_.AcquireGate(Context::Background()).has_value());
}

TEST_F(RemuxCacheTest, FinishKeepsOnlyCompleteWorkAndForgetsItsPins) {
  struct Case {
    const char* name;
    bool keep;
    bool finished_taken;
    bool moved;
  };
  for (const Case& c : {Case{"complete", true, false, true}, Case{"failed", false, false, false},
                        Case{"name taken", true, true, false}}) {
    SCOPED_TRACE(c.name);
    const std::string working = Folder(At(".hls-work"), 10);
    const std::string finished = At("done.hls");
    std::error_code ignored;
    // Clears what the previous case left under the finished name, so the checks below see only
    // this case.
    std::filesystem::remove_all(finished, ignored);
    if (c.finished_taken) Folder(finished, 4);
    cache_.Pin(working);
    // Pinned twice on purpose: Finish must forget every pin of the working folder, not just take
    // one off.
    cache_.Pin(working);
    // The working folder is gone afterwards in every case. It becomes the finished entry only if
    // the work is complete and the name is free; otherwise it is deleted, and an entry already
    // under that name stays.
    cache_.Finish(working, finished, c.keep);
    EXPECT_EQ(cache_.Pins(working), 0);
    EXPECT_FALSE(Exists(working));
    EXPECT_EQ(Exists(finished), c.moved || c.finished_taken);
    if (c.moved) {
      EXPECT_TRUE(Exists(finished + "/seg-000000.ts"));
    }
  }
}

TEST_F(RemuxCacheTest, ReuseTouchesAndPins) {
  const std::string entry = Folder(At("old.hls"), 10);
  Age(entry, 48);
  // The entry is two days old before this call, so a time within the last hour proves that reuse
  // counts as a use.
  cache_.Reuse(entry);
  EXPECT_EQ(cache_.Pins(entry), 1);
  EXPECT_GT(Modified(entry), ::time(nullptr) - 3600);
  cache_.Unpin(entry);
  EXPECT_EQ(cache_.Pins(entry), 0);
}

}  // namespace
}  // namespace tovali::delivery
