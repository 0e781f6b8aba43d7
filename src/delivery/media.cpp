#include "delivery/media.h"

#include <utility>

#include "base/json.h"
#include "base/process.h"

namespace tovali::delivery {
namespace {

using json::Json;

// Reads the keys of one object that are present; a key of another JSON type
// fails the whole parse, since it means the output is not what was asked for.
Status ReadObject(const Json& parent, const char* key, Json& out) {
  auto it = parent.find(key);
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

}  // namespace

Result<Info> ParseProbeOutput(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail("json: the probe output is not an object");
  Info info;
  Json format = Json::object();
  if (auto s = ReadObject(*doc, "format", format); !s) return Fail(s.error());
  for (Status s : {json::Read(format, "format_name", info.format.name),
                   json::Read(format, "duration", info.format.duration)}) {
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
  }
  return info;
}

std::vector<std::string> ProbeArgs(const std::string& input) {
  return {"-v", "error",
          "-threads", "1",
          "-probesize", "4194304",
          "-analyzeduration", "3000000",
          "-rw_timeout", "20000000",
          "-show_entries",
          "format=format_name,duration:stream=index,codec_type,codec_name,pix_fmt,profile,level,"
          "width,height,channels:stream_disposition=attached_pic,default,forced:stream_tags=language,"
          "title,handler_name",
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
  if (!run.status) return Fail(run.status.error());
  return ParseProbeOutput(run.out);
}

std::string TracksJson(const Info& info) {
  json::OrderedJson list = json::OrderedJson::array();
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
    if (t.disposition.default_track != 0 || t.disposition.forced != 0) return number;
    ++number;
  }
  return -1;
}

}  // namespace tovali::delivery
