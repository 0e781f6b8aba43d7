// Events, the transfer rate, start-up migration and the ffmpeg lookup.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/events.h"
#include "app/locations.h"
#include "app/metrics.h"
#include "app/migrate.h"
#include "base/files.h"
#include "temp_dir.h"

namespace tovali::app {
namespace {

using namespace std::chrono_literals;

// As the bridge writes an event: one already written as text is passed on.
std::string Encoded(const Event& event) {
  return event.is_string() ? event.get<std::string>() : *json::Encode(event);
}

TEST(Events, EmptyListsAreNullAndNumbersPlain) {
  EXPECT_EQ(Encoded(events::Listing("/", {}, 3)),
            R"({"entries":null,"generation":3,"path":"/","type":"listing"})");
  EXPECT_EQ(Encoded(events::Hosts({}, true)), R"({"hosts":null,"preload":true,"type":"hosts"})");
  EXPECT_EQ(Encoded(events::Transfer(10.0, 2)), R"({"active":2,"rate":10,"type":"transfer"})");
  EXPECT_EQ(Encoded(events::Connected("On this computer", std::nullopt)),
            R"({"label":"On this computer","type":"connected"})");
  EXPECT_EQ(Encoded(events::Play("1-k", "http://x", "a.mp4", false)),
            R"({"name":"a.mp4","session":"1-k","type":"play","url":"http://x"})");
  EXPECT_FALSE(json::Encode(events::Transfer(std::nan(""), 0)));
}

TEST(Events, ListingTextIsWhatTheObjectWouldBeWrittenAs) {
  const remote::Entry folder{"sub", "/m/sub", 0, 0, true, false};
  const remote::Entry odd{"a\"b\\c\n\xff.mkv", "/m/a\"b\\c\n\xff.mkv", 1 << 30, -5, false, true};
  const json::Json entries = {remote::ToJson(folder), remote::ToJson(odd)};
  EXPECT_EQ(Encoded(events::Listing("/m \"x\"", {folder, odd}, 7)),
            *json::Encode(json::Json{{"type", "listing"}, {"path", "/m \"x\""}, {"entries", entries}, {"generation", 7}}));
  EXPECT_EQ(Encoded(events::Listing("/m", {odd}, 8, true)),
            *json::Encode(json::Json{{"type", "listing"},
                                     {"path", "/m"},
                                     {"entries", {remote::ToJson(odd)}},
                                     {"generation", 8},
                                     {"truncated", true},
                                     {"text", "This folder has more than 100,000 items; only the first 100,000 are shown."}}));
}

TEST(TransferRate, MiBPerSecondBetweenSamples) {
  auto t0 = Clock::now();
  EXPECT_EQ(TransferRate(std::nullopt, 0, t0, 5242880), 0);
  EXPECT_DOUBLE_EQ(TransferRate(t0, 0, t0 + 500ms, 5242880), 10);
  EXPECT_EQ(TransferRate(t0, 100, t0, 5242880), 0);
}

TEST(Migrate, MovesSettingsOnceAndNeverReplaces) {
  TempDir dir;
  const std::string& home = dir.path();
  ASSERT_TRUE(files::WriteAtomic(home + "/.bramel.json", "{\"version\":2}", 0644, ".t-"));
  ASSERT_TRUE(files::WriteAtomic(home + "/.bramel_known_hosts", "old", 0644, ".t-"));
  ASSERT_TRUE(files::WriteAtomic(home + "/.tovali_known_hosts", "new", 0600, ".t-"));

  auto cache = MigrateBramel(home, home);
  ASSERT_TRUE(cache) << cache.error().Text();
  EXPECT_EQ(*cache, home + "/Tovali");
  EXPECT_EQ(*files::ReadFile(home + "/.tovali.json"), "{\"version\":2}");
  struct stat info {};
  ASSERT_EQ(::stat((home + "/.tovali.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_NE(::stat((home + "/.bramel.json").c_str(), &info), 0);
  // Both known-hosts files present: nothing changes.
  EXPECT_EQ(*files::ReadFile(home + "/.tovali_known_hosts"), "new");
  EXPECT_EQ(*files::ReadFile(home + "/.bramel_known_hosts"), "old");
}

TEST(Migrate, RefusesOddFilesAndKeepsAnEarlierCacheFolder) {
  TempDir dir;
  const std::string& home = dir.path();
  ASSERT_EQ(::mkdir((home + "/Bramel").c_str(), 0700), 0);
  auto cache = MigrateBramel(home, home);
  ASSERT_TRUE(cache);
  EXPECT_EQ(*cache, home + "/Bramel");
  ASSERT_EQ(::mkdir((home + "/Tovali").c_str(), 0700), 0);
  EXPECT_EQ(*MigrateBramel(home, home), home + "/Tovali");

  ASSERT_EQ(::mkdir((home + "/.bramel.json").c_str(), 0700), 0);
  auto refused = MigrateBramel(home, home);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "cannot migrate .bramel.json: expected a regular settings file");
}

TEST(Locations, FfmpegBesideTheExecutableWinsEvenIfNotExecutable) {
  TempDir dir;
  EXPECT_EQ(FfmpegBeside(dir.path() + "/tovali"), "/usr/bin/ffmpeg");
  ASSERT_TRUE(files::WriteAtomic(dir.path() + "/ffmpeg", "", 0600, ".t-"));
  EXPECT_EQ(FfmpegBeside(dir.path() + "/tovali"), dir.path() + "/ffmpeg");
  EXPECT_EQ(FfmpegBeside(""), "/usr/bin/ffmpeg");
}

}  // namespace
}  // namespace tovali::app
