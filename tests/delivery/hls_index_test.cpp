/*
 * Checks how ReadHlsIndex turns a playlist on disk into an HlsIndex or an error. ReadText writes
 * each text to raw.m3u8 in a temporary folder of its own, so no case sees what another one wrote.
 * Accepted texts are compared by segment count, summed seconds, target and completeness, refused
 * ones by their exact error text. Separate tests cover the size limit and a file that is not
 * there.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "delivery/hls_index.h"
#include "temp_dir.h"

namespace tovali::delivery {
namespace {

// Target 8 is the value the accepted cases expect. Cases about a bad header or a bad target write
// their own opening lines instead.
constexpr const char* kHead = "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-TARGETDURATION:8\n";

// The write is checked with EXPECT because gtest's ASSERT macros need a function that returns
// void.
Result<HlsIndex> ReadText(const std::string& text) {
  TempDir dir;
  const std::string path = dir.path() + "/raw.m3u8";
  EXPECT_TRUE(files::WriteAtomic(path, text, 0600, ".raw-").has_value());
  return ReadHlsIndex(path);
}

TEST(ReadHlsIndex, ReadsWhatFfmpegWrites) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t segments;
    double seconds;
    int target;
    bool complete;
  };
  const Case cases[] = {
      {"running", std::string(kHead) + "#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:6.000000,\nseg-000000.ts\n", 1, 6, 8, false},
      {"complete", std::string(kHead) + "#EXTINF:6.000000,\nseg-000000.ts\n#EXTINF:7.9,\nseg-000001.ts\n" +
                       "#EXT-X-ENDLIST\n", 2, 13.9, 8, true},
      {"duration without comma, blank lines", std::string(kHead) + "\n#EXTINF:2.5\n\nseg-000000.ts", 1, 2.5, 8, false},
      {"no segment yet", kHead, 0, 0, 8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto index = ReadText(c.text);
    ASSERT_TRUE(index.has_value()) << index.error().Text();
    EXPECT_EQ(index->segments.size(), c.segments);
    // The length is the sum of the segments: 6 + 7.9 gives 13.9 for the complete case, and 0 when
    // nothing is listed.
    EXPECT_DOUBLE_EQ(HlsSeconds(*index), c.seconds);
    EXPECT_EQ(index->target, c.target);
    EXPECT_EQ(index->complete, c.complete);
    // A segment's name must follow from its position, so the first is seg-000000.ts and the second
    // seg-000001.ts.
    for (std::size_t k = 0; k < index->segments.size(); ++k) {
      EXPECT_EQ(index->segments[k].name, HlsSegmentName(k));
    }
  }
}

TEST(ReadHlsIndex, RefusesWhatItCannotServe) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  // One valid segment, so that the fault named by a case is what gets refused. In "duration used
  // twice" it uses up the #EXTINF line; seg-000001.ts is the right next name but has no duration
  // of its own.
  const std::string one = "#EXTINF:6.0,\nseg-000000.ts\n";
  const Case cases[] = {
      {"second segment named 2", std::string(kHead) + one + "#EXTINF:6.0,\nseg-000002.ts\n", "invalid segment path"},
      {"duration 0", std::string(kHead) + "#EXTINF:0,\nseg-000000.ts\n", "invalid segment duration"},
      {"negative duration", std::string(kHead) + "#EXTINF:-6,\nseg-000000.ts\n", "invalid segment duration"},
      {"duration not a number", std::string(kHead) + "#EXTINF:six,\nseg-000000.ts\n", "invalid segment duration"},
      {"infinite duration", std::string(kHead) + "#EXTINF:inf,\nseg-000000.ts\n", "invalid segment duration"},
      {"segment without duration", std::string(kHead) + "seg-000000.ts\n", "invalid segment path"},
      {"duration used twice", std::string(kHead) + one + "seg-000001.ts\n", "invalid segment path"},
      {"other name", std::string(kHead) + "#EXTINF:6.0,\n../secret.ts\n", "invalid segment path"},
      {"five digits", std::string(kHead) + "#EXTINF:6.0,\nseg-00000.ts\n", "invalid segment path"},
      {"no header", "#EXT-X-TARGETDURATION:8\n" + one, "invalid playlist"},
      {"carriage returns", "#EXTM3U\r\n#EXT-X-TARGETDURATION:8\r\n", "invalid playlist"},
      {"empty", "", "invalid playlist"},
      {"no target", "#EXTM3U\n" + one, "invalid playlist duration"},
      {"target not a number", "#EXTM3U\n#EXT-X-TARGETDURATION:eight\n" + one, "invalid playlist duration"},
      {"target zero", "#EXTM3U\n#EXT-X-TARGETDURATION:0\n" + one, "invalid playlist duration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto index = ReadText(c.text);
    ASSERT_FALSE(index.has_value());
    EXPECT_EQ(index.error().Text(), c.error);
  }
}

TEST(ReadHlsIndex, ReadsAtMostFourMebibytes) {
  std::string text = std::string(kHead) + "#EXTINF:6.0,\nseg-000000.ts\n";
  // Padded with comment lines to exactly the limit.
  std::string comment = "#" + std::string(99, 'x') + "\n";
  while (text.size() + comment.size() + 2 <= kHlsIndexLimit) text += comment;
  // Between 0 and 100 x's fill the rest, so the unsigned subtraction cannot wrap.
  text += "#" + std::string(kHlsIndexLimit - text.size() - 2, 'x') + "\n";
  ASSERT_EQ(text.size(), kHlsIndexLimit);
  auto index = ReadText(text);
  ASSERT_TRUE(index.has_value()) << index.error().Text();
  EXPECT_EQ(index->segments.size(), 1u);

  // The added "#" is just one more comment line, so size is the sole reason to refuse it. The
  // limit itself is still accepted.
  auto longer = ReadText(text + "#");
  ASSERT_FALSE(longer.has_value());
  EXPECT_EQ(longer.error().Text(), "AirPlay metadata too large");
}

TEST(ReadHlsIndex, MissingFileIsNotExist) {
  TempDir dir;
  auto index = ReadHlsIndex(dir.path() + "/raw.m3u8");
  ASSERT_FALSE(index.has_value());
  // The error keeps its kind, so a caller can tell a playlist not yet written from a broken one.
  EXPECT_TRUE(index.error().IsNotExist());
}

}  // namespace
}  // namespace tovali::delivery
