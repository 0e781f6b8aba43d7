// What ffprobe tells about a video: its container and its tracks, and the
// run of ffprobe that finds out. Every delivery decision is made from these
// records alone, so they keep exactly the fields the decisions read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tovali::delivery {

struct Format {
  std::string name;      // comma-separated, as ffprobe reports it: "mov,mp4,m4a,3gp,3g2,mj2"
  // Seconds as decimal text, parsed where it is needed: the plausible length
  // (PlausibleDuration), empty when nothing tells it.
  std::string duration;
};

// What a file tells about its length, each from a source of its own. A
// header is one number anyone can write; the other two are tied to the
// bytes that are really there.
struct DurationEvidence {
  double claimed = 0;    // the container's header
  double tracks = 0;     // the longest audio or video track by its own timing
  double estimated = 0;  // the file's size over the byte rate of its first packets
};

// The length to believe, in seconds; 0 when none is usable. The container's
// claim unless the tracks or the byte rate make it absurd, then the tracks'
// length unless the byte rate makes that absurd too, then the estimate.
double PlausibleDuration(const DurationEvidence& evidence);

struct Disposition {
  int attached_picture = 0;  // cover art stored as a video stream
  int default_track = 0;
  int forced = 0;
};

struct Tags {
  std::string language;
  std::string title;
  std::string handler_name;
};

// One stream. The field order is the order of the JSON written by TracksJson,
// which is part of the preparation cache's names: changing it orphans every
// prepared copy.
struct Track {
  int index = 0;  // the stream's index in the input, for "0:N" selectors
  std::string type;  // "video", "audio", "subtitle", or another type
  std::string codec;
  std::string pixel_format;
  std::string profile;
  int level = 0;  // 41 means 4.1
  int width = 0;
  int height = 0;
  int channels = 0;
  Disposition disposition;
  Tags tags;
};

struct Info {
  Format format;
  std::vector<Track> tracks;  // in ffprobe's order
  DurationEvidence length;    // what format.duration was judged from
};

// ffprobe's standard output is collected up to this many bytes; a file with
// absurd metadata must not grow the core's memory without bound.
inline constexpr std::size_t kProbeOutputLimit = 1048576;

// Reads ffprobe's JSON; missing keys leave the zero value. The duration is
// judged from the format's, the streams' and the packets' entries.
[[nodiscard]] Result<Info> ParseProbeOutput(std::string_view text);

// Runs `ffprobe` on `input` (a loopback URL or a local path), killed when
// `ctx` ends. The process's own error (start failure, exit status, kill,
// "media metadata too large") or the JSON parser's error is returned as it is.
[[nodiscard]] Result<Info> InspectMedia(const ContextPtr& ctx, const std::string& ffprobe,
                                        const std::string& input);

// The argument list after the executable's path, ending with `input`.
std::vector<std::string> ProbeArgs(const std::string& input);

// The compact JSON array of the tracks, keys in field order: the track part
// of a prepared copy's cache name.
std::string TracksJson(const Info& info);

// The subtitle tracks in the order they appear among all tracks; a
// subtitle's position in this list is its number everywhere else.
std::vector<Track> SubtitleTracks(const Info& info);

// The number of the first subtitle marked default or forced; -1 for none.
int DefaultSubtitle(const Info& info);

}  // namespace tovali::delivery
