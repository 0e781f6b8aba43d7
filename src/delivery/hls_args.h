// The ffmpeg run that repackages a Matroska file for HLS without re-encoding:
// video and audio copied into MPEG-TS segments of about six seconds beside
// ffmpeg's own playlist, and every subtitle track converted to one WebVTT file.
#pragma once

#include <string>
#include <vector>

#include "delivery/media.h"

namespace tovali::delivery {

// The arguments after the executable's path. The outputs in `folder`:
// "seg-%06d.ts", "raw.m3u8" and "caption-N.vtt" for subtitle number N.
std::vector<std::string> HlsArgs(const Info& info, const std::string& input, const std::string& folder);

// The WebVTT file of subtitle number `subtitle` in `folder`.
std::string CaptionPath(const std::string& folder, int subtitle);

}  // namespace tovali::delivery
