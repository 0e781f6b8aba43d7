// Seek preview arithmetic and the scene index, as tables.
#include <gtest/gtest.h>

#include <cmath>

#include "app/scene_index.h"
#include "app/seek_math.h"

namespace tovali::app {
namespace {

TEST(SeekMath, PointTimesNeedAUsableDuration) {
  // Twelve points divide 120 s into steps of 10 s, from 0 to 110, so the last one stays a step
  // short of the end.
  auto times = PointTimes(120);
  ASSERT_EQ(times.size(), 12u);
  EXPECT_EQ(times[0], 0);
  EXPECT_EQ(times[1], 10);
  EXPECT_EQ(times[11], 110);
  EXPECT_TRUE(PointTimes(0).empty());
  // NaN compares false with everything, so a check for a duration of zero or less would not catch
  // it.
  EXPECT_TRUE(PointTimes(std::nan("")).empty());
  EXPECT_TRUE(PointTimes(INFINITY).empty());
}

TEST(SeekMath, MinuteWindowsAheadThenBehind) {
  struct Case {
    double position, duration;
    std::vector<std::tuple<int, double, double>> windows;  // direction, start, seconds
  };
  // The target lies 60 s from the position. Each start here is the multiple of 4 at or just before
  // it: 70 gives 68, while 160, 40 and 60 stay as they are. A window lasts 12 s unless the video
  // ends sooner, as with 60 to 66. When both directions fit, the one ahead comes first.
  const Case cases[] = {
      {10, 90, {{+1, 68, 12}}},              // target 70; nothing a minute behind
      {100, 130, {{-1, 40, 12}}},            // target 160 is past the end
      {100, 300, {{+1, 160, 12}, {-1, 40, 12}}},
      {0, 66, {{+1, 60, 6}}},                // the window ends with the video
      {10, 70.2, {}},                        // target 70 within 0.25 s of the end
  };
  for (const auto& c : cases) {
    auto windows = MinuteWindows(c.position, c.duration);
    ASSERT_EQ(windows.size(), c.windows.size()) << c.position << " of " << c.duration;
    for (std::size_t i = 0; i < windows.size(); ++i) {
      EXPECT_EQ(windows[i].direction, std::get<0>(c.windows[i]));
      EXPECT_EQ(windows[i].start, std::get<1>(c.windows[i]));
      EXPECT_EQ(windows[i].seconds, std::get<2>(c.windows[i]));
    }
  }
}

TEST(SeekMath, WindowServesItsTargetWhileFourSecondsRemainInside) {
  // The window [68, 80) made for position 10 of a 90-second video.
  EXPECT_TRUE(CoversMinute(+1, 68, 12, 10, 90));
  // The limit itself counts: the window ends at 80, and 80 - 76 is exactly 4. Half a second later
  // only 3.5 s remain and the window no longer serves.
  EXPECT_TRUE(CoversMinute(+1, 68, 12, 16, 90));   // target 76: 4 s left inside
  EXPECT_FALSE(CoversMinute(+1, 68, 12, 16.5, 90));
  EXPECT_FALSE(CoversMinute(+1, 68, 12, 7, 90));   // target 67 is before the window
  // Near the end only the rest of the video has to fit.
  EXPECT_TRUE(CoversMinute(+1, 84, 6, 28, 90));
  EXPECT_FALSE(CoversMinute(-1, 40, 12, 30, 300));  // target -30
}

TEST(SeekMath, PreviewNamesRoundToMilliseconds) {
  EXPECT_EQ(PreviewBaseName("k", 12.3456, 6, true), "v1-k-12346-6000-true");
  EXPECT_EQ(PreviewBaseName("k", 0, 11.9994, false), "v1-k-0-11999-false");
}

TEST(SceneIndex, RangesMergeWhenTheyTouchAndCutsCloserThanAFifthAreOne) {
  SceneIndex index;
  // The cut at 5.1 is dropped because it follows the one at 5.0 by only a tenth of a second.
  index.Add({5.0, 5.1, 12.0}, 0, 20);
  // This range starts half a millisecond after the first one ends, and the two still join into 0
  // to 40. The 10 ms hole further down is wide enough to keep two ranges apart, and a span across
  // it is not covered.
  index.Add({}, 20.0005, 40);
  ASSERT_EQ(index.Ranges().size(), 1u);
  EXPECT_EQ(index.Ranges()[0].end, 40);
  EXPECT_EQ(index.Cuts(), (std::vector<double>{5.0, 12.0}));
  EXPECT_TRUE(index.Covers(0, 40));

  SceneIndex gap;
  gap.Add({}, 0, 20);
  gap.Add({30}, 20.01, 40);
  EXPECT_EQ(gap.Ranges().size(), 2u);
  EXPECT_FALSE(gap.Covers(0, 40));
  EXPECT_TRUE(gap.Covers(21, 40));
  EXPECT_FALSE(SceneIndex().Covers(0, 1));
}

TEST(SceneIndex, CandidatesKeepTheirDistanceFromThePosition) {
  SceneIndex index;
  index.Add({10.2, 15, 25, 29}, 0, 40);
  EXPECT_EQ(index.Candidate(10, 30, 10, +1), 15);   // 10.2 is not 0.25 s ahead
  EXPECT_EQ(index.Candidate(10, 30, 30, -1), 25);   // 29 is less than 2 s back
  // A cut exactly 2 s back is accepted: 31 - 29. Of several cuts that qualify, the nearest to the
  // position wins.
  EXPECT_EQ(index.Candidate(0, 40, 31, -1), 29);
  // No cut lies between 30 and 40, so there is no candidate; the same holds for 0 to 10 below,
  // since 10.2 is outside.
  EXPECT_FALSE(index.Candidate(30, 40, 30, +1));
  EXPECT_FALSE(index.Candidate(0, 10, 10, -1));
}

TEST(SceneIndex, FileRoundTripAndDamagedFiles) {
  SceneIndex index;
  index.Add({3.5}, 0, 20);
  SceneIndex again = SceneIndex::Decode(index.Encode());
  EXPECT_EQ(again.Cuts(), index.Cuts());
  ASSERT_EQ(again.Ranges().size(), 1u);
  EXPECT_EQ(again.Ranges()[0].end, 20);
  // An index without cuts writes null for them, but an empty array for its ranges.
  EXPECT_EQ(SceneIndex().Encode(), R"({"Cuts":null,"Ranges":[]})");
  EXPECT_TRUE(SceneIndex::Decode("{broken").Ranges().empty());
  EXPECT_TRUE(SceneIndex::Decode(R"({"Ranges":[{"Start":0,"End":5}]})").Cuts().empty());
  // Reading the cuts stops at the first entry that is not a number, so the 2 after "y" is lost and
  // the 1 before it is kept.
  EXPECT_EQ(SceneIndex::Decode(R"({"Ranges":[{"Start":0,"End":5},{"Start":"x"}],"Cuts":[1,"y",2]})").Cuts(),
            (std::vector<double>{1}));
}

TEST(SceneIndex, ChangeTimesFromShowinfo) {
  const std::string log =
      "[Parsed_showinfo_3 @ 0x1] n:   0 pts:  32 pts_time:4.0 duration: 1\n"
      "[Parsed_showinfo_3 @ 0x1] n:   1 pts:  64 pts_time:8.125 duration: 1\n"
      "noise pts_time:1e1 pts_time:-1 pts_time:25 pts_time:abc\n";
  // Times in the log count from the start of the scanned piece, here 100, so 8.125 becomes 108.125
  // and 1e1 becomes 110. Times below zero or past the 20 s length are dropped, as is text that is
  // no number.
  EXPECT_EQ(ParseSceneTimes(log, 100, 20), (std::vector<double>{104, 108.125, 110}));
}

}  // namespace
}  // namespace tovali::app
