// When the player's reports are written: every 10 s while a video plays, at
// once when it pauses or stops, never for a report that changed nothing or
// belongs to another playback. The clock is passed in, so no test waits.
#include "app/positions.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "temp_dir.h"

namespace tovali::app {
namespace {

using namespace std::chrono_literals;

struct Report {
  const char* what;
  std::string session;
  bool playing;
  double position;
  Clock::duration at;
  bool due;
};

TEST(PositionStore, WritesAreDueEveryTenSecondsWhilePlayingAndOnPauseAndStop) {
  TempDir dir;
  PositionStore store(dir.path() + "/positions.json");
  ASSERT_FALSE(store.Find("k", ""));
  store.Begin("1-k", {.key = "k", .fingerprint = "9:f"});
  const Report reports[] = {
      {"first report starts the clock", "1-k", true, 1, 0s, false},
      {"5 s later", "1-k", true, 6, 5s, false},
      {"10 s after the clock started", "1-k", true, 11, 10s, true},
      {"right after that write", "1-k", true, 12, 11s, false},
      {"a pause", "1-k", false, 12.5, 12s, true},
      {"paused, nothing moved", "1-k", false, 12.5, 13s, false},
      {"an older playback's report", "0-x", false, 40, 14s, false},
      {"played on", "1-k", true, 14, 15s, false},
      {"stopped", "", false, 0, 16s, true},
      {"a report after the stop", "1-k", false, 30, 17s, false},
  };
  const Clock::time_point start = Clock::now();
  for (const Report& r : reports) {
    const bool due = store.Report(r.session, true, r.playing, r.position, 60, start + r.at);
    EXPECT_EQ(due, r.due) << r.what;
    // As the core does: a due write follows.
    if (due) {
      ASSERT_TRUE(store.Save());
    }
  }
  ASSERT_EQ(store.Videos().size(), 1u);
  EXPECT_EQ(store.Videos()[0].position, 14);

  ASSERT_TRUE(store.Save());
  PositionStore reread(dir.path() + "/positions.json");
  auto found = reread.Find("", "9:f");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->key, "k");
  EXPECT_EQ(found->position, 14);
  EXPECT_EQ(ResumeStart(*found), 14);
}

TEST(PositionStore, NothingIsWrittenBeforeTheFileWasRead) {
  TempDir dir;
  const std::string path = dir.path() + "/positions.json";
  PositionStore store(path);
  // No Find or Begin yet: the reports are not about any video.
  EXPECT_FALSE(store.Report("", true, false, 0, 0, Clock::now()));
  ASSERT_TRUE(store.Save());
  EXPECT_FALSE(files::NonEmptyFile(path));
}

}  // namespace
}  // namespace tovali::app
