/*
 * Compares the playlists, caption segments and ffmpeg arguments with the exact text expected, so a
 * changed tag, order or line ending shows up. Small builders make the track lists and segment
 * indexes in memory, and no file or process is involved. Master playlists, media playlists and
 * arguments number subtitles by their place among the subtitle tracks, not by stream index, and
 * the expected names of the three must agree.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delivery/hls_args.h"
#include "delivery/hls_playlists.h"

namespace tovali::delivery {
namespace {

// The two flags are ints where 1 means set, as in the track's disposition.
Track Subtitle(int index, std::string title, std::string language, int default_track, int forced) {
  Track t;
  t.index = index;
  t.type = "subtitle";
  t.codec = "subrip";
  t.tags.title = std::move(title);
  t.tags.language = std::move(language);
  t.disposition.default_track = default_track;
  t.disposition.forced = forced;
  return t;
}

// Passing 1 for attached marks a video stream that is really an embedded picture, which must not
// be copied as video.
Track Stream(int index, std::string type, int attached = 0) {
  Track t;
  t.index = index;
  t.type = std::move(type);
  t.disposition.attached_picture = attached;
  return t;
}

HlsIndex Index(std::vector<double> seconds, bool complete) {
  HlsIndex index;
  index.target = 8;
  index.complete = complete;
  // Names are numbered from 0 by position, as ReadHlsIndex demands.
  for (std::size_t k = 0; k < seconds.size(); ++k) index.segments.push_back({HlsSegmentName(k), seconds[k]});
  return index;
}

TEST(MasterPlaylist, NamesEverySubtitleTrack) {
  Info info;
  info.tracks = {Stream(0, "video"), Stream(1, "audio"), Subtitle(2, "English", "eng", 0, 0),
                 Subtitle(3, "Signs \"forced\"\nonly\\", "en\"g", 0, 1)};
  // The number added to each name keeps equal titles apart; it counts from 1 while the addresses
  // count from 0. Quotes, line feeds and backslashes would break the quoted attribute and are
  // dropped, so en"g becomes eng. The forced track becomes the default since no track is flagged
  // as one.
  EXPECT_EQ(MasterPlaylist(info),
            "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-INDEPENDENT-SEGMENTS\n"
            "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"English (1)\",DEFAULT=NO,AUTOSELECT=YES,"
            "URI=\"sub-0.m3u8\",LANGUAGE=\"eng\"\n"
            "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"Signs forcedonly (2)\",DEFAULT=YES,AUTOSELECT=YES,"
            "URI=\"sub-1.m3u8\",LANGUAGE=\"eng\"\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=50000000,SUBTITLES=\"subs\"\nvideo.m3u8\n");
}

// A track without a title takes its handler name, less control characters, and then a numbered
// "Subtitles". Both tracks are flagged as default, but just the first gets DEFAULT=YES. An empty
// language leaves the attribute out.
TEST(MasterPlaylist, TitleFallbacksAndNoSubtitles) {
  Info info;
  Track handler = Subtitle(2, "", "", 1, 0);
  handler.tags.handler_name = "SubtitleHandler\x7f";
  info.tracks = {Stream(0, "video"), handler, Subtitle(3, "", "", 1, 1)};
  EXPECT_EQ(MasterPlaylist(info),
            "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-INDEPENDENT-SEGMENTS\n"
            "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"SubtitleHandler (1)\",DEFAULT=YES,AUTOSELECT=YES,"
            "URI=\"sub-0.m3u8\"\n"
            "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"Subtitles 2 (2)\",DEFAULT=NO,AUTOSELECT=YES,"
            "URI=\"sub-1.m3u8\"\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=50000000,SUBTITLES=\"subs\"\nvideo.m3u8\n");

  // With no subtitle track the stream line must not name the "subs" group, because nothing defines
  // it.
  info.tracks = {Stream(0, "video"), Stream(1, "audio")};
  EXPECT_EQ(MasterPlaylist(info),
            "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-INDEPENDENT-SEGMENTS\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=50000000\nvideo.m3u8\n");
}

// The second argument is -1 for the video and otherwise the number of a subtitle track.
TEST(MediaPlaylist, ListsPublishedSegmentsAndEndsWhenComplete) {
  EXPECT_EQ(MediaPlaylist(Index({6, 2.5}, false), -1),
            "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-TARGETDURATION:8\n#EXT-X-MEDIA-SEQUENCE:0\n"
            "#EXT-X-PLAYLIST-TYPE:EVENT\n#EXT-X-INDEPENDENT-SEGMENTS\n"
            "#EXTINF:6.000000,\nseg-000000.ts\n#EXTINF:2.500000,\nseg-000001.ts\n");
  // The captions list the same durations as the video, so both are cut at the same times. Only the
  // end mark tells a player to stop asking for more.
  EXPECT_EQ(MediaPlaylist(Index({6, 2.5}, true), 1),
            "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-TARGETDURATION:8\n#EXT-X-MEDIA-SEQUENCE:0\n"
            "#EXT-X-PLAYLIST-TYPE:EVENT\n"
            "#EXTINF:6.000000,\nsub-1/000000.vtt\n#EXTINF:2.500000,\nsub-1/000001.vtt\n#EXT-X-ENDLIST\n");
}

TEST(SegmentVtt, KeepsTheCuesOfTheWindow) {
  // The map ties local time zero to MPEG-TS time zero. Cues therefore keep their times from the
  // whole video and are not shifted to the start of their segment.
  constexpr const char* kHeader = "WEBVTT\nX-TIMESTAMP-MAP=LOCAL:00:00:00.000,MPEGTS:0\n\n";
  struct Case {
    const char* name;
    std::string file;
    bool complete;
    double start, end;
    std::string cues;  // after the header
  };
  // A cue belongs to a window when it starts before the window's end and ends after its start;
  // touching an edge is not enough. One from 5 to 13 s is repeated unchanged in 0-6, 6-12 and
  // 12-18. In an unfinished file the last cue counts once its text ends with a line feed, so "Tw"
  // is held back.
  const Case cases[] = {
      {"settings after the end time", "WEBVTT\n\n00:01.000 --> 00:04.000 align:start line:0\nHello\n", false, 0, 6,
       "00:01.000 --> 00:04.000 align:start line:0\nHello\n\n"},
      {"times without colon", "WEBVTT\n\n1.000 --> 4.000\nHello\n", true, 0, 6, ""},
      {"ends at the window's start", "WEBVTT\n\n00:02.000 --> 00:06.000\nBefore\n", true, 6, 12, ""},
      {"starts at the window's end", "WEBVTT\n\n00:06.000 --> 00:07.000\nAfter\n", true, 0, 6, ""},
      {"spans three segments, first", "WEBVTT\n\n00:05.000 --> 00:13.000\nLong\n", true, 0, 6,
       "00:05.000 --> 00:13.000\nLong\n\n"},
      {"spans three segments, second", "WEBVTT\n\n00:05.000 --> 00:13.000\nLong\n", true, 6, 12,
       "00:05.000 --> 00:13.000\nLong\n\n"},
      {"spans three segments, third", "WEBVTT\n\n00:05.000 --> 00:13.000\nLong\n", true, 12, 18,
       "00:05.000 --> 00:13.000\nLong\n\n"},
      {"hours and an identifier", "WEBVTT\n\nNOTE made by hand\n\ncue-7\n01:00:01.000 --> 01:00:02.000\nLate\n", true,
       3600, 3606, "cue-7\n01:00:01.000 --> 01:00:02.000\nLate\n\n"},
      {"carriage returns", "WEBVTT\r\n\r\n00:01.000 --> 00:02.000\r\nOne\r\n\r\n00:03.000 --> 00:04.000\r\nTwo\r\n",
       false, 0, 6, "00:01.000 --> 00:02.000\nOne\n\n00:03.000 --> 00:04.000\nTwo\n\n"},
      {"half-written last cue", "WEBVTT\n\n00:01.000 --> 00:02.000\nOne\n\n00:03.000 --> 00:04.000\nTw", false, 0, 6,
       "00:01.000 --> 00:02.000\nOne\n\n"},
      {"last cue of a finished file", "WEBVTT\n\n00:01.000 --> 00:02.000\nOne\n\n00:03.000 --> 00:04.000\nTwo", true,
       0, 6, "00:01.000 --> 00:02.000\nOne\n\n00:03.000 --> 00:04.000\nTwo\n\n"},
      {"bad end time", "WEBVTT\n\n00:01.000 --> soon\nOne\n", true, 0, 6, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A window without cues still gives the header, so a silent stretch is a valid file.
    EXPECT_EQ(SegmentVtt(c.file, c.complete, c.start, c.end), kHeader + c.cues);
  }
}

// -1 stands for a time that cannot be read.
TEST(VttTime, ReadsMinutesAndHours) {
  struct Case {
    const char* text;
    double seconds;
  };
  // One or two colons are needed: 02:03.25 is 2 * 60 + 3.25 = 123.25, and 1:2:3 is 3600 + 120 + 3
  // = 3723. Space around the time is allowed, but not inside it. "inf" and "nan" are refused
  // although common number parsers accept them.
  const Case cases[] = {
      {"00:01.000", 1},     {"01:00:01.500", 3601.5}, {" 02:03.25\t", 123.25}, {"1:2:3", 3723},
      {"1.000", -1},        {"", -1},                 {"1:2:3:4", -1},         {"-1:00.000", -1},
      {"00:x", -1},         {"00: 01.000", -1},       {"00:inf", -1},          {"00:nan", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_DOUBLE_EQ(VttTime(c.text), c.seconds);
  }
}

// The embedded picture and the data stream get no -map and so stay out of the output.
TEST(HlsArgs, CopiesVideoAndAudioAndConvertsEachSubtitle) {
  Info info;
  info.tracks = {Stream(0, "video"), Stream(1, "video", 1), Stream(2, "audio"), Subtitle(3, "", "", 0, 0),
                 Stream(4, "data"), Stream(5, "audio"), Subtitle(6, "", "", 0, 0)};
  // Order matters: ffmpeg applies options to the next file named, so those for reading stand
  // before -i and each output repeats its own. -map uses the stream index (0:3, 0:6) while caption
  // files count from 0. The temp_file flag makes a segment appear under its final name only when
  // it is whole.
  const std::vector<std::string> want = {
      "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-threads", "1", "-rw_timeout", "20000000",
      "-copyts", "-start_at_zero", "-i", "http://127.0.0.1:1/t/k",
      "-map", "0:0", "-map", "0:2", "-map", "0:5",
      "-c", "copy", "-sn", "-map_metadata", "-1", "-avoid_negative_ts", "disabled", "-f", "hls",
      "-hls_time", "6", "-hls_playlist_type", "event", "-hls_flags", "independent_segments+temp_file",
      "-hls_segment_options", "mpegts_copyts=1", "-hls_segment_filename", "/c/.hls-1/seg-%06d.ts",
      "/c/.hls-1/raw.m3u8",
      "-map", "0:3", "-c:s", "webvtt", "-f", "webvtt", "-flush_packets", "1", "/c/.hls-1/caption-0.vtt",
      "-map", "0:6", "-c:s", "webvtt", "-f", "webvtt", "-flush_packets", "1", "/c/.hls-1/caption-1.vtt"};
  EXPECT_EQ(HlsArgs(info, "http://127.0.0.1:1/t/k", "/c/.hls-1"), want);
}

}  // namespace
}  // namespace tovali::delivery
