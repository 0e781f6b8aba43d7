/*
 * Checks which media DirectSupports and MatroskaSupports accept, first on hand-written ffprobe
 * JSON and then on real files. The first test builds stream lists from a few JSON constants, bends
 * one property at a time with With, and turns the text into an Info through Parse, so no process
 * runs. The second sends files through InspectMedia with the installed ffprobe, which ties the
 * hand-written JSON to what the tool really prints. No case in either table expects both rules to
 * accept.
 */
#include <gtest/gtest.h>

#include <string>

#include "delivery/direct.h"
#include "delivery/media.h"
#include "media_files.h"

namespace tovali::delivery {
namespace {

// ffprobe names the whole MP4 and QuickTime family with this one comma-separated list, so a rule
// has to look for a name inside it.
constexpr const char* kMp4 = "mov,mp4,m4a,3gp,3g2,mj2";
constexpr const char* kVideo =
    R"({"codec_type":"video","codec_name":"h264","pix_fmt":"yuv420p","width":1920,"height":1080,"level":41})";
constexpr const char* kAudio = R"({"codec_type":"audio","codec_name":"aac","channels":2})";
// Cover art is reported as a video stream too; only the attached_pic disposition tells it from the
// film.
constexpr const char* kCover =
    R"({"codec_type":"video","codec_name":"mjpeg","pix_fmt":"yuvj420p","width":600,"height":600,"disposition":{"attached_pic":1}})";

// Works on text, not on parsed JSON: the old value ends at the first comma or brace, so it must be
// a plain number or a string without either. The new value goes in raw, which is why string values
// bring their own quotes. With(kVideo, "level", "53") turns "level":41 into "level":53. An absent
// key is inserted just after the opening brace.
std::string With(std::string track, const std::string& key, const std::string& value) {
  auto at = track.find("\"" + key + "\":");
  if (at == std::string::npos) return track.insert(1, "\"" + key + "\":" + value + ",");
  auto end = track.find_first_of(",}", at);
  return track.replace(at, end - at, "\"" + key + "\":" + value);
}

Info Parse(const std::string& format, const std::string& streams) {
  auto info = ParseProbeOutput(R"({"format":{"format_name":")" + format + R"("},"streams":[)" + streams + "]}");
  // A fatal assertion cannot be used in a function that returns a value, so a failed parse is
  // recorded here and the caller goes on with an empty Info.
  EXPECT_TRUE(info.has_value()) << info.error().Text();
  return info.value_or(Info{});
}

TEST(Rules, DirectAndMatroskaOverProbeOutput) {
  const std::string video = kVideo;
  const std::string audio = kAudio;
  struct Case {
    const char* name;
    std::string format;
    std::string streams;
    bool direct;
    bool matroska;
  };
  // Limits are tested in pairs on either side: level 52 passes and 53 fails, 4096x2304 passes and
  // one more row or column fails. The 4097 case keeps the height at 1080, so its area is far below
  // 4096x2304 and the width alone must refuse it. The cover art case would otherwise count as a
  // second video, which the third case refuses.
  const Case cases[] = {
      {"mp4 with cover art", kMp4, video + "," + audio + "," + kCover, true, false},
      {"mov alone", "mov", video, true, false},
      {"second video", kMp4, video + "," + video + "," + audio, false, false},
      {"10-bit video", kMp4, With(video, "pix_fmt", R"("yuv420p10le")") + "," + audio, false, false},
      {"hevc", kMp4, With(video, "codec_name", R"("hevc")") + "," + audio, false, false},
      {"level 5.3", kMp4, With(video, "level", "53") + "," + audio, false, false},
      {"level 5.2", kMp4, With(video, "level", "52") + "," + audio, true, false},
      {"4096x2304", kMp4, With(With(video, "width", "4096"), "height", "2304"), true, false},
      {"4096x2305", kMp4, With(With(video, "width", "4096"), "height", "2305"), false, false},
      {"4097 wide", kMp4, With(video, "width", "4097"), false, false},
      {"no width", kMp4, With(video, "width", "0"), false, false},
      {"8-channel aac", kMp4, video + "," + With(audio, "channels", "8"), false, false},
      {"6-channel aac", kMp4, video + "," + With(audio, "channels", "6"), true, false},
      {"ac-3 audio", kMp4, video + "," + With(audio, "codec_name", R"("ac3")"), false, false},
      {"mov_text subtitle", kMp4, video + R"(,{"codec_type":"subtitle","codec_name":"mov_text"})", true, false},
      {"data track", kMp4, video + R"(,{"codec_type":"data","codec_name":"bin_data"})", true, false},
      {"only cover art", kMp4, std::string(kCover) + "," + audio, false, false},
      {"audio only", kMp4, audio, false, false},
      {"avi", "avi", video + "," + audio, false, false},
      {"mkv with subrip", "matroska,webm",
       video + "," + audio + R"(,{"codec_type":"subtitle","codec_name":"subrip"})", false, true},
      {"mkv with ass and webvtt", "matroska,webm",
       video + R"(,{"codec_type":"subtitle","codec_name":"ass"},{"codec_type":"subtitle","codec_name":"webvtt"})",
       false, true},
      {"mkv with picture subtitles", "matroska,webm",
       video + "," + audio + R"(,{"codec_type":"subtitle","codec_name":"hdmv_pgs_subtitle"})", false, false},
      {"webm with vp9", "matroska,webm", With(video, "codec_name", R"("vp9")") + "," + audio, false, false},
      {"mkv with 10-bit video", "matroska,webm", With(video, "pix_fmt", R"("yuv420p10le")"), false, false},
      {"mkv with 8-channel aac", "matroska,webm", video + "," + With(audio, "channels", "8"), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Info info = Parse(c.format, c.streams);
    EXPECT_EQ(DirectSupports(info), c.direct);
    EXPECT_EQ(MatroskaSupports(info), c.matroska);
    // The method must agree with the free function on every case.
    EXPECT_EQ(Direct().Supports(info), c.direct);
  }
}

TEST(Rules, RealFiles) {
  struct Case {
    const char* name;
    std::string path;
    bool direct;
    bool matroska;
  };
  const auto& media = testing::Media();
  const Case cases[] = {
      {"h264 aac mp4", media.mp4, true, false},
      {"h264 aac subrip mkv", media.mkv, false, true},
      {"mpeg-4 part 2 mp4", media.mpeg4, false, false},
      {"audio-only m4a", media.audio, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = InspectMedia(Context::Background(), "/usr/bin/ffprobe", c.path);
    // Stops the test at the first file that cannot be probed, since the lines below dereference
    // the result.
    ASSERT_TRUE(info.has_value()) << info.error().Text();
    EXPECT_EQ(DirectSupports(*info), c.direct);
    EXPECT_EQ(MatroskaSupports(*info), c.matroska);
  }
}

}  // namespace
}  // namespace tovali::delivery
