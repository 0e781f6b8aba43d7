/*
 * Drives HlsJob without running ffmpeg. A test writes raw.m3u8 as ffmpeg would, calls Update, and
 * then looks at the signals, the snapshot and the progress lines. The flag given to Update says
 * whether ffmpeg has exited, which is separate from the end mark inside the playlist. The player's
 * position is a fixed value handed in through the source's callback, so nothing depends on time.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/files.h"
#include "delivery/hls_job.h"
#include "delivery/remux_cache.h"
#include "temp_dir.h"

namespace tovali::delivery {
namespace {

// ffmpeg's playlist with `count` segments of `seconds` each.
std::string RawPlaylist(int count, double seconds, bool ended) {
  std::string text = "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:0\n";
  for (int k = 0; k < count; ++k) {
    // std::to_string prints six decimals, so 6 becomes 6.000000 as in ffmpeg's own lists.
    text += "#EXTINF:" + std::to_string(seconds) + ",\n" + HlsSegmentName(static_cast<std::size_t>(k)) + "\n";
  }
  if (ended) text += "#EXT-X-ENDLIST\n";
  return text;
}

// Only the track types are set. Having a subtitle track is what makes a job hold back its newest
// segment.
Info VideoInfo(bool subtitles) {
  Info info;
  Track video;
  video.type = "video";
  info.tracks.push_back(video);
  if (subtitles) {
    Track subtitle;
    subtitle.type = "subtitle";
    info.tracks.push_back(subtitle);
  }
  return info;
}

class HlsJobTest : public ::testing::Test {
 protected:
  // The progress callback keeps a pointer to the fixture, so a job must not outlive the test that
  // made it.
  std::unique_ptr<HlsJob> Job(double duration, double buffer_seconds, double position, bool subtitles) {
    Source source;
    source.buffer_seconds = buffer_seconds;
    source.position = [position] { return position; };
    source.progress = [this](const std::string& text) { progress_.push_back(text); };
    return std::make_unique<HlsJob>(cache_, dir_.path(), VideoInfo(subtitles), duration, source);
  }
  void Write(const std::string& text) {
    ASSERT_TRUE(files::WriteAtomic(dir_.path() + "/raw.m3u8", text, 0600, ".raw-"));
  }

  // Declared before cache_, which takes its folder from here.
  TempDir dir_;
  Remux cache_{RemuxSettings{"/usr/bin/ffmpeg", "", dir_.path(), 0, nullptr}};
  std::vector<std::string> progress_;
};

// Zero, negative and non-finite values give the default of 30. Other values are held between 5 and
// 300, so 1 becomes 5 and 1000 becomes 300.
TEST(HlsBufferGoal, DefaultsAndClamps) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double given, goal;
  };
  for (Case c : {Case{120, 120}, Case{0, 30}, Case{-4, 30}, Case{nan, 30}, Case{inf, 30}, Case{1, 5},
                 Case{1000, 300}}) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(HlsBufferGoal(c.given), c.goal);
  }
}

// The goal shrinks to what is left of the video. At 600 s, 120 segments reach 720 s, exactly 120
// ahead; 119 reach 714 s and fall 6 short. At 2950 s only 50 s remain, so 500 segments are needed,
// unless ffmpeg has ended. An end with no segment at all never makes the job ready.
TEST_F(HlsJobTest, ReadyOnceTheGoalAheadOfThePlayerIsBuffered) {
  struct Case {
    const char* name;
    double position;
    int segments;  // of 6 seconds each
    bool ended;
    bool ready;
  };
  // A 3000-second video, a goal of 120 seconds.
  const Case cases[] = {
      {"at 600 s, 714 s buffered", 600, 119, false, false},
      {"at 600 s, 720 s buffered", 600, 120, false, true},
      {"at 2950 s, 2994 s buffered", 2950, 499, false, false},
      {"at 2950 s, the whole video", 2950, 500, false, true},
      {"at 2950 s, complete", 2950, 499, true, true},
      // Counted from the start, 114 s fall short of the goal; from -50 s they would not.
      {"a position before the start counts as the start", -50, 19, false, false},
      {"nothing published", 0, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(RawPlaylist(c.segments, 6, c.ended));
    // A new job for each case, so signals fired by one cannot show up in the next.
    auto job = Job(3000, 120, c.position, false);
    ASSERT_TRUE(job->Update(c.ended).has_value());
    EXPECT_EQ(job->Ready().Fired(), c.ready);
    // Without readiness the job stays unsettled too, even when ffmpeg ended with nothing
    // published: Update alone does not settle it.
    EXPECT_EQ(job->Settled().Fired(), c.ready);
    EXPECT_EQ(job->Snapshot().index.segments.size(), static_cast<std::size_t>(c.segments));
    EXPECT_EQ(job->Snapshot().index.complete, c.ended);
  }
}

TEST_F(HlsJobTest, ReportsProgressUntilReady) {
  Write(RawPlaylist(119, 6, false));
  auto job = Job(3000, 120, 600, false);
  ASSERT_TRUE(job->Update(false).has_value());
  ASSERT_EQ(progress_.size(), 1u);
  // 119 segments hold 714 s, which is 114 s past the player at 600 s.
  EXPECT_EQ(progress_[0], "Preparing AirPlay — 114 / 120 s buffered…");

  // Near the end the goal is what is left of the video; behind the player nothing counts as buffered.
  progress_.clear();
  // Ten segments end at 60 s, far behind the player at 2950 s. The difference is negative and is
  // shown as 0, and the goal is 3000 - 2950 = 50.
  Write(RawPlaylist(10, 6, false));
  job = Job(3000, 120, 2950, false);
  ASSERT_TRUE(job->Update(false).has_value());
  ASSERT_EQ(progress_.size(), 1u);
  EXPECT_EQ(progress_[0], "Preparing AirPlay — 0 / 50 s buffered…");

  progress_.clear();
  Write(RawPlaylist(120, 6, false));
  job = Job(3000, 120, 600, false);
  ASSERT_TRUE(job->Update(false).has_value());
  EXPECT_TRUE(job->Ready().Fired());
  // The update that reaches the goal fires the signal and sends no progress line.
  EXPECT_TRUE(progress_.empty());
}

// Every comparison with NaN is false, so an unchecked position could keep the job waiting for
// good. Taken as 0, the single segment of 6 s passes the goal of 5.
TEST_F(HlsJobTest, PositionThatIsNotANumberCountsAsTheStart) {
  Write(RawPlaylist(1, 6, false));
  auto job = Job(3000, 5, std::numeric_limits<double>::quiet_NaN(), false);
  ASSERT_TRUE(job->Update(false).has_value());
  EXPECT_TRUE(job->Ready().Fired());
}

// Cues for the newest segment may still be on their way while ffmpeg runs, so two of three
// segments are published. Once ffmpeg has exited nothing more can come and the third follows.
TEST_F(HlsJobTest, NewestSegmentWaitsForItsSubtitles) {
  Write(RawPlaylist(3, 6, false));
  auto job = Job(18, 5, 0, true);
  ASSERT_TRUE(job->Update(false).has_value());
  EXPECT_EQ(job->Snapshot().index.segments.size(), 2u);
  EXPECT_FALSE(job->Snapshot().index.complete);

  // The playlist says it is final, but only ffmpeg's exit makes it so.
  Write(RawPlaylist(3, 6, true));
  ASSERT_TRUE(job->Update(false).has_value());
  EXPECT_EQ(job->Snapshot().index.segments.size(), 2u);
  EXPECT_FALSE(job->Snapshot().index.complete);

  ASSERT_TRUE(job->Update(true).has_value());
  EXPECT_EQ(job->Snapshot().index.segments.size(), 3u);
  EXPECT_TRUE(job->Snapshot().index.complete);
}

TEST_F(HlsJobTest, UpdateErrorsPublishNothing) {
  auto job = Job(18, 5, 0, false);
  EXPECT_TRUE(job->Update(false).error().IsNotExist());
  // The first segment must be number 0. The target duration is missing as well, but the segment's
  // name is what gets reported.
  Write("#EXTM3U\n#EXTINF:6,\nseg-000001.ts\n");
  EXPECT_EQ(job->Update(false).error().Text(), "invalid segment path");
  EXPECT_TRUE(job->Snapshot().index.segments.empty());
  EXPECT_FALSE(job->Ready().Fired());
}

TEST_F(HlsJobTest, HandOutNeedsAPublishedSegmentAndALiveCaller) {
  auto job = Job(18, 5, 0, false);
  auto nothing = job->HandOut(Context::Background());
  ASSERT_FALSE(nothing.has_value());
  // With no segment published there is nothing to play, so the hand-out fails although the caller
  // is still there.
  EXPECT_EQ(nothing.error().Text(), "Could not prepare playable AirPlay segments");

  Write(RawPlaylist(1, 6, false));
  ASSERT_TRUE(job->Update(false).has_value());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before the call, so the result does not hang on timing.
  cancel();
  auto gone = job->HandOut(ctx);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().IsCanceled());
  // One caller giving up does not spoil the job for the next.
  EXPECT_TRUE(job->HandOut(Context::Background()).has_value());
}

}  // namespace
}  // namespace tovali::delivery
