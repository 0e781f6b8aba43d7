/*
 * Runs ffprobe on an input and turns its JSON into track records and one believable duration.
 * InspectMedia builds the command, collects its output within a limit and hands the text to
 * ParseProbeOutput, which reads the streams into tracks, gathers three independent lengths and
 * lets PlausibleDuration pick among them. A failed read ends the parse with its error, while
 * absent evidence only counts as zero. The remaining functions work from the finished record alone
 * and give the cache text and the subtitle numbering.
 */
#include "delivery/media.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "delivery/hls_index.h"

namespace tovali::delivery {
namespace {

using json::Json;

// Reads the keys of one object that are present; a key of another JSON type
// fails the whole parse, since it means the output is not what was asked for.
Status ReadObject(const Json& parent, const char* key, Json& out) {
  auto it = parent.find(key);
  // Absent and null leave `out` untouched, so callers pass in an empty object and later reads from
  // it find nothing.
  if (it == parent.end() || it->is_null()) return {};
  if (!it->is_object()) return Fail(std::string("json: ") + key + " is not an object");
  out = *it;
  return {};
}

Result<Track> ReadTrack(const Json& stream) {
  if (!stream.is_object()) return Fail("json: a stream is not an object");
  Track t;
  Json disposition = Json::object();
  Json tags = Json::object();
  // The braced list performs all the reads, in order, before the loop tests the first status; the
  // error returned is the earliest in the list. The nested reads wait for the next loop because
  // they need the two objects filled here.
  for (Status s : {json::Read(stream, "index", t.index), json::Read(stream, "codec_type", t.type),
                   json::Read(stream, "codec_name", t.codec), json::Read(stream, "pix_fmt", t.pixel_format),
                   json::Read(stream, "profile", t.profile), json::Read(stream, "level", t.level),
                   json::Read(stream, "width", t.width), json::Read(stream, "height", t.height),
                   json::Read(stream, "channels", t.channels), ReadObject(stream, "disposition", disposition),
                   ReadObject(stream, "tags", tags)}) {
    if (!s) return Fail(s.error());
  }
  for (Status s : {json::Read(disposition, "attached_pic", t.disposition.attached_picture),
                   json::Read(disposition, "default", t.disposition.default_track),
                   json::Read(disposition, "forced", t.disposition.forced),
                   json::Read(tags, "language", t.tags.language), json::Read(tags, "title", t.tags.title),
                   json::Read(tags, "handler_name", t.tags.handler_name)}) {
    if (!s) return Fail(s.error());
  }
  return t;
}

// A header may be a few times off its tracks (edit lists, a track ending
// early); beyond this it describes another file.
constexpr double kTrackSlack = 4;
// The first packets' byte rate is a rough guide: openings run leaner or
// richer than the rest.
constexpr double kEstimateSlack = 10;
// The packets read for the byte rate: a few seconds of most files.
constexpr int kRatePackets = 100;
constexpr double kShortestRateSpan = 0.2;

// A usable length: finite and above zero.
double Usable(std::optional<double> seconds) {
  // Absent, NaN, infinite, zero and negative values all become 0, which stands for no evidence.
  return seconds && std::isfinite(*seconds) && *seconds > 0 ? *seconds : 0;
}

// Matroska's DURATION tag: "HH:MM:SS.fraction".
std::optional<double> ParseClock(std::string_view text) {
  // "01:02:03.5" gives 3600 + 120 + 3.5 = 3723.5. The parts have no upper bound, so "00:90:00" is
  // accepted as 5400.
  std::size_t first = text.find(':');
  std::size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto hours = ParseDecimal(text.substr(0, first));
  auto minutes = ParseDecimal(text.substr(first + 1, second - first - 1));
  auto seconds = ParseDecimal(text.substr(second + 1));
  if (!hours || !minutes || !seconds || *hours < 0 || *minutes < 0 || *seconds < 0) return std::nullopt;
  return *hours * 3600 + *minutes * 60 + *seconds;
}

// The longest audio or video track, by its stream duration or its DURATION tag.
Result<double> TracksLength(const Json& streams) {
  double longest = 0;
  if (!streams.is_array()) return longest;
  for (const Json& stream : streams) {
    std::string type, duration, tagged;
    int attached = 0;
    Json tags = Json::object(), disposition = Json::object();
    for (Status s : {json::Read(stream, "codec_type", type), json::Read(stream, "duration", duration),
                     ReadObject(stream, "tags", tags), ReadObject(stream, "disposition", disposition)}) {
      if (!s) return Fail(s.error());
    }
    for (Status s : {json::Read(tags, "DURATION", tagged), json::Read(disposition, "attached_pic", attached)}) {
      if (!s) return Fail(s.error());
    }
    // Cover art is reported as a video stream, so the type alone would let it in.
    if ((type != "video" && type != "audio") || attached != 0) continue;
    longest = std::max({longest, Usable(ParseDecimal(duration)), Usable(ParseClock(tagged))});
  }
  return longest;
}

// The file's size over the byte rate of the packets read, or 0 when they
// span too little time to tell.
Result<double> EstimatedLength(const Json& packets, double size) {
  if (!packets.is_array()) return 0.0;
  double bytes = 0;
  // Reversed infinities let the first usable packet set both ends. Minimum and maximum are taken
  // because packets of several tracks, or reordered frames, need not come in time order.
  double first = std::numeric_limits<double>::infinity(), last = -first;
  for (const Json& packet : packets) {
    if (!packet.is_object()) return Fail("json: a packet is not an object");
    std::string time, length;
    for (Status s : {json::Read(packet, "pts_time", time), json::Read(packet, "size", length)}) {
      if (!s) return Fail(s.error());
    }
    auto at = ParseDecimal(time);
    auto n = ParseDecimal(length);
    if (!at || !n || *n < 0) continue;
    bytes += *n;
    first = std::min(first, *at);
    last = std::max(last, *at);
  }
  if (size <= 0 || bytes <= 0 || !(last - first >= kShortestRateSpan)) return 0.0;
  // A 100,000,000-byte file whose packets hold 500,000 bytes over 2 seconds gives 100,000,000 * 2
  // / 500,000 = 400 seconds.
  return size * (last - first) / bytes;
}

}  // namespace

double PlausibleDuration(const DurationEvidence& evidence) {
  const double claimed = Usable(evidence.claimed);
  const double tracks = Usable(evidence.tracks);
  const double estimated = Usable(evidence.estimated);
  auto within = [](double value, double reference, double slack) {
    // A missing reference raises no objection, and only values that are too long are refused: a
    // claim far below its tracks passes.
    return reference <= 0 || value <= reference * slack;
  };
  // Claimed 36000, tracks 5400, estimate 6000: the claim exceeds 5400 * 4 = 21600 and falls, then
  // 5400 is within 6000 * 10 and wins.
  if (claimed > 0 && within(claimed, tracks, kTrackSlack) && within(claimed, estimated, kEstimateSlack)) {
    return claimed;
  }
  if (tracks > 0 && within(tracks, estimated, kEstimateSlack)) return tracks;
  return estimated;
}

Result<Info> ParseProbeOutput(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail("json: the probe output is not an object");
  Info info;
  Json format = Json::object();
  std::string claimed, size;
  if (auto s = ReadObject(*doc, "format", format); !s) return Fail(s.error());
  for (Status s : {json::Read(format, "format_name", info.format.name), json::Read(format, "duration", claimed),
                   json::Read(format, "size", size)}) {
    if (!s) return Fail(s.error());
  }
  auto streams = doc->find("streams");
  if (streams != doc->end() && !streams->is_null()) {
    if (!streams->is_array()) return Fail("json: streams is not an array");
    for (const Json& stream : *streams) {
      auto track = ReadTrack(stream);
      if (!track) return Fail(track.error());
      info.tracks.push_back(std::move(*track));
    }
    // Runs after the loop above, which has already refused streams that are not objects;
    // TracksLength does not check that itself.
    auto tracks = TracksLength(*streams);
    if (!tracks) return Fail(tracks.error());
    info.length.tracks = *tracks;
  }
  auto packets = doc->find("packets");
  if (packets != doc->end() && !packets->is_null()) {
    if (!packets->is_array()) return Fail("json: packets is not an array");
    auto estimated = EstimatedLength(*packets, Usable(ParseDecimal(size)));
    if (!estimated) return Fail(estimated.error());
    info.length.estimated = *estimated;
  }
  info.length.claimed = Usable(ParseDecimal(claimed));
  // All three lengths must be in place before this call. A believed claim comes back unchanged, so
  // the exact comparison below recognises it; with 0 the duration text stays empty.
  const double plausible = PlausibleDuration(info.length);
  // A believed claim keeps ffprobe's own text.
  if (plausible > 0) info.format.duration = plausible == info.length.claimed ? claimed : strings::Fixed(plausible, 6);
  return info;
}

// The entries shown must match the keys read by ReadTrack, TracksLength and EstimatedLength: one
// left out here would not fail, it would silently read as absent. ffprobe takes the analysis span
// and the read timeout in microseconds, so these are 3 and 20 seconds.
std::vector<std::string> ProbeArgs(const std::string& input) {
  return {"-v", "error",
          "-threads", "1",
          "-probesize", "4194304",
          "-analyzeduration", "3000000",
          "-rw_timeout", "20000000",
          // The first packets only: their byte rate checks the header's duration.
          "-read_intervals", "%+#" + std::to_string(kRatePackets),
          "-show_entries",
          "format=format_name,duration,size:stream=index,codec_type,codec_name,pix_fmt,profile,level,"
          "width,height,channels,duration:stream_disposition=attached_pic,default,forced:stream_tags=language,"
          "title,handler_name,DURATION:packet=pts_time,size",
          "-of", "json",
          input};
}

Result<Info> InspectMedia(const ContextPtr& ctx, const std::string& ffprobe, const std::string& input) {
  ProcessOptions options;
  options.args.push_back(ffprobe);
  for (std::string& arg : ProbeArgs(input)) options.args.push_back(std::move(arg));
  options.capture_stdout = true;
  options.stdout_limit = kProbeOutputLimit;
  options.stdout_overflow = "media metadata too large";
  ProcessRun run = RunProcess(ctx, options);
  // Checked before the output is touched, so text cut short by a kill or the size limit never
  // reaches the parser.
  if (!run.status) return Fail(run.status.error());
  return ParseProbeOutput(run.out);
}

std::string TracksJson(const Info& info) {
  json::OrderedJson list = json::OrderedJson::array();
  // Only the tracks go in. The format name and the judged duration stay out, so a different
  // verdict on the length leaves the result of Remux::EntryName unchanged.
  for (const Track& t : info.tracks) {
    json::OrderedJson disposition;
    disposition["attached_pic"] = t.disposition.attached_picture;
    disposition["default"] = t.disposition.default_track;
    disposition["forced"] = t.disposition.forced;
    json::OrderedJson tags;
    tags["language"] = t.tags.language;
    tags["title"] = t.tags.title;
    tags["handler_name"] = t.tags.handler_name;
    json::OrderedJson track;
    track["index"] = t.index;
    track["codec_type"] = t.type;
    track["codec_name"] = t.codec;
    track["pix_fmt"] = t.pixel_format;
    track["profile"] = t.profile;
    track["level"] = t.level;
    track["width"] = t.width;
    track["height"] = t.height;
    track["channels"] = t.channels;
    track["disposition"] = std::move(disposition);
    track["tags"] = std::move(tags);
    list.push_back(std::move(track));
  }
  // Integers, and strings that came out of parsed JSON and so are valid
  // UTF-8: encoding cannot fail.
  return json::Encode(list).value_or("[]");
}

// These positions differ from Track::index: with video 0, audio 1 and subtitles 2 and 3, the
// subtitles are numbers 0 and 1.
std::vector<Track> SubtitleTracks(const Info& info) {
  std::vector<Track> out;
  for (const Track& t : info.tracks) {
    if (t.type == "subtitle") out.push_back(t);
  }
  return out;
}

int DefaultSubtitle(const Info& info) {
  int number = 0;
  for (const Track& t : SubtitleTracks(info)) {
    // Either mark is enough and the earlier track wins: a forced subtitle at 0 is chosen over a
    // default one at 1.
    if (t.disposition.default_track != 0 || t.disposition.forced != 0) return number;
    ++number;
  }
  return -1;
}

}  // namespace tovali::delivery
