// Tiny videos made by the installed ffmpeg once per test run, and a recording
// HTTP response writer.
#pragma once

#include <string>

#include <vector>

#include "base/http_server.h"
#include "base/process.h"

namespace tovali::delivery::testing {

struct MediaFiles {
  std::string mp4;       // H.264 + AAC in MP4
  std::string mkv;       // H.264 + AAC + SubRip in Matroska
  std::string mpeg4;     // MPEG-4 Part 2 + AAC in MP4
  std::string audio;     // AAC alone in MP4 (.m4a)
  std::string not_media; // a text file
};

// Made in a folder that lives until the process ends; a failed ffmpeg run
// fails the calling test.
const MediaFiles& Media();

// Runs an installed tool to its end, at most a minute, collecting up to 1 MiB
// of its output and its error text.
ProcessRun RunTool(std::vector<std::string> args);

class RecordingWriter final : public http::ResponseWriter {
 public:
  http::Header& Headers() override { return headers; }
  void WriteHeader(int code) override {
    if (status == 0) status = code;
  }
  Status Write(std::string_view data) override {
    if (status == 0) status = 200;
    body += data;
    return {};
  }
  http::Header headers;
  int status = 0;
  std::string body;
};

// A 30-second H.264 + AAC + SubRip Matroska file with a key frame every two
// seconds, so that ffmpeg's HLS muxer cuts it into several segments. Its
// subtitles: "First" 0.5–2 s, "Across" 5–13 s and "Late" 25–27 s. Made once.
const std::string& SegmentedMkv();

}  // namespace tovali::delivery::testing
