/*
 * Builds the text of the HLS playlists and the WebVTT segments as strings, purely from the
 * arguments and with no state between calls. The names written here have to fit together: the
 * master playlist points at "sub-N.m3u8", and the playlist of subtitle N lists "sub-N/KKKKKK.vtt",
 * where N is the track's position in SubtitleTracks and K the position in the segment list. WebVTT
 * input is normalised to line feeds, cut into blocks at blank lines and filtered by time.
 */
#include "delivery/hls_playlists.h"

#include <stdio.h>

#include <vector>

#include "base/text.h"

namespace tovali::delivery {
namespace {

constexpr std::string_view kArrow = " --> ";

// Without what would end a quoted attribute or the line it stands on.
std::string Clean(std::string_view text) {
  std::string out;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || byte < 32 || byte == 127) continue;
    out.push_back(c);
  }
  return out;
}

// `number` counts from zero, so an untitled first track is called "Subtitles 1".
std::string SubtitleName(const Track& t, int number) {
  if (!t.tags.title.empty()) return t.tags.title;
  if (!t.tags.handler_name.empty()) return t.tags.handler_name;
  return "Subtitles " + std::to_string(number + 1);
}

// Empty parts are kept and there is at least one part: "a::b" cut at ":" gives "a", "" and "b".
// The parts are views into `text`, which has to outlive them, and the separator must not be empty
// or the loop would not advance.
std::vector<std::string_view> Split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + separator.size());
  }
}

std::string_view FirstField(std::string_view text) {
  std::size_t start = text.find_first_not_of(" \t\n\r\v\f");
  if (start == std::string_view::npos) return {};
  text.remove_prefix(start);
  return text.substr(0, text.find_first_of(" \t\n\r\v\f"));
}

}  // namespace

std::string MasterPlaylist(const Info& info) {
  std::string out = "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-INDEPENDENT-SEGMENTS\n";
  const int default_subtitle = DefaultSubtitle(info);
  int number = 0;
  for (const Track& t : SubtitleTracks(info)) {
    // The number in brackets keeps the names in the group distinct, as HLS requires: two tracks
    // titled "English" become "English (1)" and "English (2)".
    out += "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"" + Clean(SubtitleName(t, number)) + " (" +
           std::to_string(number + 1) + ")\",DEFAULT=" + (number == default_subtitle ? "YES" : "NO") +
           ",AUTOSELECT=YES,URI=\"sub-" + std::to_string(number) + ".m3u8\"";
    if (!t.tags.language.empty()) out += ",LANGUAGE=\"" + Clean(t.tags.language) + "\"";
    out += "\n";
    ++number;
  }
  out += "#EXT-X-STREAM-INF:BANDWIDTH=50000000";
  // The attribute may only name a group declared above, so it is left out when there are no
  // subtitle tracks.
  if (number > 0) out += ",SUBTITLES=\"subs\"";
  out += "\nvideo.m3u8\n";
  return out;
}

std::string MediaPlaylist(const HlsIndex& index, int subtitle) {
  std::string out = "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-TARGETDURATION:" + std::to_string(index.target) +
                    "\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:EVENT\n";
  if (subtitle < 0) out += "#EXT-X-INDEPENDENT-SEGMENTS\n";
  for (std::size_t k = 0; k < index.segments.size(); ++k) {
    const HlsSegment& s = index.segments[k];
    out += "#EXTINF:" + strings::Fixed(s.seconds, 6) + ",\n";
    if (subtitle < 0) {
      out += s.name;
    } else {
      char name[64];
      // Segment 7 of subtitle 1 becomes "sub-1/000007.vtt".
      std::snprintf(name, sizeof name, "sub-%d/%06zu.vtt", subtitle, k);
      out += name;
    }
    out += "\n";
  }
  // Without this tag a player keeps reloading the playlist to look for more segments.
  if (index.complete) out += "#EXT-X-ENDLIST\n";
  return out;
}

std::string SegmentVtt(std::string_view text, bool complete, double start, double end) {
  std::string out = "WEBVTT\nX-TIMESTAMP-MAP=LOCAL:00:00:00.000,MPEGTS:0\n\n";
  std::string unix_text;
  unix_text.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a carriage return right before a line feed is dropped, so that a blank line is exactly
    // the "\n\n" that Split looks for.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    unix_text.push_back(text[i]);
  }
  // The blocks are views into `unix_text`, which must not change while they are in use.
  std::vector<std::string_view> blocks = Split(unix_text, "\n\n");
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    std::string_view block = blocks[i];
    // ffmpeg may be in the middle of writing the last cue.
    if (i + 1 == blocks.size() && !complete && !block.ends_with('\n')) break;
    double cue_start = -1, cue_end = -1;
    bool timed = false;
    // A cue may have an identifier line above its timing, so the lines are searched and the first
    // one with an arrow counts.
    for (std::string_view line : Split(block, "\n")) {
      std::size_t arrow = line.find(kArrow);
      if (arrow == std::string_view::npos) continue;
      cue_start = VttTime(line.substr(0, arrow));
      // Cue settings such as "align:start" may follow the end time and are cut off.
      cue_end = VttTime(FirstField(line.substr(arrow + kArrow.size())));
      timed = true;
      break;
    }
    // The file's header, notes and styles carry no timing line.
    if (!timed) continue;
    // A cue that crosses a boundary goes into both segments: one from 5 to 7 overlaps [0, 6) and
    // [6, 12), while one ending exactly at 6 stays out of the second.
    if (cue_start >= 0 && start < cue_end && end > cue_start) {
      out += strings::TrimSpace(block);
      out += "\n\n";
    }
  }
  return out;
}

double VttTime(std::string_view text) {
  // Each part shifts the sum by a factor of 60: "01:02:03.5" goes from 1 to 62 to 3723.5.
  std::vector<std::string_view> parts = Split(strings::TrimSpace(text), ":");
  if (parts.size() != 2 && parts.size() != 3) return -1;
  double value = 0;
  for (std::string_view part : parts) {
    auto number = ParseDecimal(part);
    if (!number || *number < 0) return -1;
    value = value * 60 + *number;
  }
  return value;
}

}  // namespace tovali::delivery
