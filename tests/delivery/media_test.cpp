/*
 * Checks how ffprobe is run and how its answer is read, from the argument list to the track and
 * duration values. FakeProbe takes the program's place where exact arguments, output size or bad
 * output matter, and the installed ffprobe reads real files where real values matter. The parsing
 * and duration functions are also called directly on prepared input, with no process at all. The
 * files from Media are shared by the whole test run, so tests only read them; the test that
 * rewrites headers makes its own in a temporary folder.
 */
#include "delivery/media.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "base/files.h"
#include "fixtures/lying_media.h"
#include "media_files.h"
#include "temp_dir.h"

namespace tovali::delivery {
namespace {

using testing::Media;
using testing::RunTool;

// A stand-in for ffprobe that records its arguments and prints a prepared output.
class FakeProbe {
 public:
  // The script writes its arguments to args.txt, one to a line, and then becomes cat on the
  // prepared output, so it ends with cat's exit status. The output sits in a file of its own,
  // which spares it any shell quoting. Mode 0700 is needed because the script is executed
  // directly.
  explicit FakeProbe(const std::string& output) {
    EXPECT_TRUE(files::WriteAtomic(dir_.path() + "/out.json", output, 0600, ".out-").has_value());
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + dir_.path() + "/args.txt'\nexec cat '" +
                         dir_.path() + "/out.json'\n";
    EXPECT_TRUE(files::WriteAtomic(Path(), script, 0700, ".probe-").has_value());
  }
  std::string Path() const { return dir_.path() + "/ffprobe"; }
  // Gives one element for each line, so an argument holding a line break would come back as two.
  // If the script has not run, there is no file and the list is empty.
  std::vector<std::string> Args() const {
    std::ifstream in(dir_.path() + "/args.txt");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  TempDir dir_;
};

// Valid JSON of exactly `size` bytes: an object padded with blanks.
std::string PaddedOutput(std::size_t size) {
  // The size must be at least the length of this text, or resize would cut the object short and
  // leave invalid JSON.
  std::string text = R"({"format":{"format_name":"mov,mp4"}})";
  text.resize(size, ' ');
  return text;
}

TEST(InspectMedia, RunsFfprobeWithTheFixedArguments) {
  FakeProbe probe(R"({"format":{"format_name":"mov,mp4,m4a,3gp,3g2,mj2"},"streams":[]})");
  auto info = InspectMedia(Context::Background(), probe.Path(), "http://127.0.0.1:1/t/k");
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->format.name, "mov,mp4,m4a,3gp,3g2,mj2");
  // The whole list is compared, so order counts as well as content, and the input comes last. The
  // adjacent literals after -show_entries join into one argument.
  const std::vector<std::string> expected = {
      "-v", "error", "-threads", "1", "-probesize", "4194304", "-analyzeduration", "3000000",
      "-rw_timeout", "20000000", "-read_intervals", "%+#100", "-show_entries",
      "format=format_name,duration,size:stream=index,codec_type,codec_name,pix_fmt,profile,level,width,height,"
      "channels,duration:stream_disposition=attached_pic,default,forced:stream_tags=language,title,handler_name,"
      "DURATION:packet=pts_time,size",
      "-of", "json", "http://127.0.0.1:1/t/k"};
  EXPECT_EQ(probe.Args(), expected);
}

TEST(InspectMedia, OutputIsBoundedAtOneMebibyte) {
  struct Case {
    std::size_t size;
    bool accepted;
  };
  // Both outputs are valid JSON and differ by a single blank, so only the length can decide:
  // 1048576 bytes pass and 1048577 are refused.
  for (const Case& c : {Case{kProbeOutputLimit, true}, Case{kProbeOutputLimit + 1, false}}) {
    SCOPED_TRACE(c.size);
    FakeProbe probe(PaddedOutput(c.size));
    auto info = InspectMedia(Context::Background(), probe.Path(), "input");
    ASSERT_EQ(info.has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(info->format.name, "mov,mp4");
    } else {
      EXPECT_EQ(info.error().Text(), "media metadata too large");
    }
  }
  // The cases above move with the constant; this line pins its value.
  EXPECT_EQ(kProbeOutputLimit, 1048576u);
}

TEST(InspectMedia, ProcessAndParseFailuresAreReturned) {
  // ffprobe refuses a text file with its exit status.
  auto text = InspectMedia(Context::Background(), "/usr/bin/ffprobe", Media().not_media);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().Text(), "exit status 1");

  // A program that cannot be started must be named in the error, which tells this failure apart
  // from an exit status.
  auto missing = InspectMedia(Context::Background(), "/nonexistent/ffprobe", Media().mp4);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Text().find("/nonexistent/ffprobe"), std::string::npos);

  // This script ends successfully, so the failure has to come from parsing its output.
  FakeProbe garbage("not json");
  auto parsed = InspectMedia(Context::Background(), garbage.Path(), "input");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_FALSE(parsed.error().Text().empty());
}

TEST(InspectMedia, EndedContextStopsTheRun) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The context has ended before the call, and the caller must see a cancellation, not an ffprobe
  // failure.
  cancel();
  auto info = InspectMedia(ctx, "/usr/bin/ffprobe", Media().mp4);
  ASSERT_FALSE(info.has_value());
  EXPECT_TRUE(info.error().IsCanceled());
}

TEST(InspectMedia, ReadsRealFiles) {
  auto mp4 = InspectMedia(Context::Background(), "/usr/bin/ffprobe", Media().mp4);
  ASSERT_TRUE(mp4.has_value()) << mp4.error().Text();
  // ffprobe gives a list of names such as mov,mp4,m4a. With a comma added at both ends, searching
  // for ",mp4," matches a whole name wherever it stands in the list.
  EXPECT_NE(("," + mp4->format.name + ",").find(",mp4,"), std::string::npos);
  EXPECT_GT(std::stod(mp4->format.duration), 0.5);
  ASSERT_EQ(mp4->tracks.size(), 2u);
  const Track& v = mp4->tracks[0];
  EXPECT_EQ(v.index, 0);
  EXPECT_EQ(v.type, "video");
  EXPECT_EQ(v.codec, "h264");
  EXPECT_EQ(v.pixel_format, "yuv420p");
  EXPECT_EQ(v.width, 160);
  EXPECT_EQ(v.height, 120);
  EXPECT_GT(v.level, 0);
  EXPECT_FALSE(v.profile.empty());
  const Track& a = mp4->tracks[1];
  EXPECT_EQ(a.index, 1);
  EXPECT_EQ(a.type, "audio");
  EXPECT_EQ(a.codec, "aac");
  EXPECT_EQ(a.channels, 1);
  EXPECT_FALSE(a.tags.handler_name.empty());

  auto mkv = InspectMedia(Context::Background(), "/usr/bin/ffprobe", Media().mkv);
  ASSERT_TRUE(mkv.has_value()) << mkv.error().Text();
  EXPECT_NE(("," + mkv->format.name + ",").find(",matroska,"), std::string::npos);
  ASSERT_EQ(SubtitleTracks(*mkv).size(), 1u);
  EXPECT_EQ(SubtitleTracks(*mkv)[0].codec, "subrip");
  // The index counts all tracks of the file: video is 0, audio 1, and so the only subtitle is 2,
  // although it is element 0 of SubtitleTracks.
  EXPECT_EQ(SubtitleTracks(*mkv)[0].index, 2);
}

TEST(PlausibleDuration, TheHeaderGivesWayToWhatTheBytesShow) {
  struct Case {
    const char* name;
    DurationEvidence evidence;
    double expected;
  };
  // The three numbers are the header's length, the tracks' length and the length estimated from
  // the bytes; 0 means there is none. A header of 125 against tracks of 120 is close enough to
  // stand, while 4294967295 against 20 gives way to 20. An estimate above the header never
  // lengthens it: 3600 stays 3600 beside 30000. Negative, NaN and infinite values count as absent,
  // so the last row ends at 0.
  const Case cases[] = {
      {"an honest header", {120, 119.9, 130}, 120},
      {"a header a little past its tracks", {125, 120, 0}, 125},
      {"an opening leaner than the rest", {3600, 0, 30000}, 3600},
      {"a header far past its tracks", {4294967295, 20, 21}, 20},
      {"tracks and header both far past the bytes", {1e12, 1e12, 40}, 40},
      {"no tracks, a header far past the bytes", {1e12, 0, 41.5}, 41.5},
      {"no byte rate, tracks believed", {1e12, 40, 0}, 40},
      {"nothing but the header", {90, 0, 0}, 90},
      {"a header of nothing", {0, 30, 31}, 30},
      {"unusable values", {-5, std::nan(""), std::numeric_limits<double>::infinity()}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(PlausibleDuration(c.evidence), c.expected);
  }
}

TEST(InspectMedia, HeadersThatLieAboutTheLengthAreOverruled) {
  TempDir dir;
  const std::string mp4 = dir.path() + "/twenty.mp4", mkv = dir.path() + "/forty.mkv";
  for (const auto& [seconds, path] : {std::pair{"20", mp4}, std::pair{"40", mkv}}) {
    ProcessRun made = RunTool({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                               std::string("testsrc2=size=160x120:rate=25:duration=") + seconds, "-f", "lavfi", "-i",
                               std::string("sine=duration=") + seconds, "-c:v", "libx264", "-preset", "ultrafast",
                               "-c:a", "aac", path});
    ASSERT_TRUE(made.status) << made.err;
  }
  // Told as it is, the header's own text is kept.
  auto honest = InspectMedia(Context::Background(), "/usr/bin/ffprobe", mp4);
  ASSERT_TRUE(honest) << honest.error().Text();
  EXPECT_EQ(honest->format.duration, "20.000000");

  // The honest reading above has to come first, because this changes the header of the same file.
  ASSERT_TRUE(tovali::testing::ClaimLongMp4(mp4));
  ASSERT_TRUE(tovali::testing::ClaimLongMatroska(mkv, 1e12));
  struct Case {
    std::string path;
    double claimed, length;
  };
  // The claimed length must still be reported as the header gives it, while the duration must be
  // within 0.1 s of the real one. The estimate may be off by a quarter: 15 to 25 for the 20-second
  // file, 30 to 50 for the 40-second one.
  for (const Case& c : {Case{mp4, 4294967295, 20}, Case{mkv, 1e12, 40}}) {
    SCOPED_TRACE(c.path);
    auto info = InspectMedia(Context::Background(), "/usr/bin/ffprobe", c.path);
    ASSERT_TRUE(info) << info.error().Text();
    EXPECT_DOUBLE_EQ(info->length.claimed, c.claimed);
    EXPECT_NEAR(std::stod(info->format.duration), c.length, 0.1);
    // The byte rate alone would have told it too, roughly.
    EXPECT_NEAR(info->length.estimated, c.length, c.length / 4);
  }

  // Nothing to read, nothing to tell: the run fails instead of inventing a length.
  const std::string empty = dir.path() + "/empty.mp4";
  ASSERT_TRUE(files::WriteAtomic(empty, "", 0600, ".empty-"));
  EXPECT_FALSE(InspectMedia(Context::Background(), "/usr/bin/ffprobe", empty).has_value());
}

TEST(ProbeOutput, MissingKeysLeaveZeroValuesAndWrongTypesFail) {
  auto info = ParseProbeOutput(R"({"streams":[{"codec_type":"audio"}]})");
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->format.name, "");
  EXPECT_EQ(info->format.duration, "");
  ASSERT_EQ(info->tracks.size(), 1u);
  EXPECT_EQ(info->tracks[0].channels, 0);
  EXPECT_EQ(info->tracks[0].disposition.attached_picture, 0);
  EXPECT_EQ(info->tracks[0].tags.language, "");

  // Each text is valid JSON with a value of the wrong type in one place, so a wrong type is an
  // error where an absent key is not. The last one fails because size has to be a string.
  for (const char* bad : {R"({"streams":[{"width":"wide"}]})", R"({"streams":{}})", R"([1])",
                          R"({"format":{"format_name":3}})", R"({"streams":[{"tags":[]}]})",
                          R"({"packets":{}})", R"({"packets":[1]})", R"({"format":{"size":7}})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseProbeOutput(bad).has_value());
  }
}

TEST(ProbeOutput, TracksJsonKeepsFieldOrder) {
  // The input names title before language and forced before default, and leaves most keys out. The
  // result must have a fixed order and write absent values as 0 or empty text, because the name of
  // a remuxed copy is hashed from this text.
  auto info = ParseProbeOutput(R"({"streams":[{"tags":{"title":"T","language":"eng"},"index":2,
      "codec_type":"subtitle","codec_name":"subrip","disposition":{"forced":1,"default":0,"attached_pic":0}}]})");
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(TracksJson(*info),
            R"([{"index":2,"codec_type":"subtitle","codec_name":"subrip","pix_fmt":"","profile":"","level":0,)"
            R"("width":0,"height":0,"channels":0,"disposition":{"attached_pic":0,"default":0,"forced":1},)"
            R"("tags":{"language":"eng","title":"T","handler_name":""}}])");
  EXPECT_EQ(TracksJson(Info{}), "[]");
}

TEST(ProbeOutput, DefaultSubtitleCountsSubtitlesOnly) {
  struct Case {
    const char* streams;
    int expected;
  };
  // The expected number is a position among the subtitles, not a track index. In the second row
  // the marked subtitle is the third track but the second subtitle, so the answer is 1. In the
  // third row the forced subtitle comes before the default one and wins with 0. A default video
  // track does not count, and -1 means that no subtitle is marked.
  const Case cases[] = {
      {R"([{"codec_type":"video","disposition":{"default":1}},{"codec_type":"subtitle"}])", -1},
      {R"([{"codec_type":"audio"},{"codec_type":"subtitle"},{"codec_type":"subtitle","disposition":{"default":1}}])", 1},
      {R"([{"codec_type":"subtitle","disposition":{"forced":1}},{"codec_type":"subtitle","disposition":{"default":1}}])", 0},
      {R"([])", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.streams);
    auto info = ParseProbeOutput(std::string(R"({"streams":)") + c.streams + "}");
    ASSERT_TRUE(info.has_value()) << info.error().Text();
    EXPECT_EQ(DefaultSubtitle(*info), c.expected);
  }
}

}  // namespace
}  // namespace tovali::delivery
