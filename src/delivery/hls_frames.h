// Still frames cut from the published segments on request, for the previews
// a sender shows while the receiver plays.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/http_server.h"
#include "delivery/hls_handler.h"
#include "delivery/hls_index.h"

namespace tovali::delivery {

// The ffmpeg arguments (after the executable's path) that write the frame
// at `seconds` of the presentation as one JPEG to standard output, taken
// from the published segment holding that time; nothing when no published
// segment holds it.
std::optional<std::vector<std::string>> FrameArgs(const std::string& dir, const HlsIndex& index,
                                                  double seconds);

// Answers with the JPEG of the frame at `seconds`. The run waits for a media
// slot and is given 20 seconds from the request's start.
void ServeFrame(http::ResponseWriter& w, const http::Request& r, const HlsServing& serving,
                const HlsIndex& index, double seconds);

}  // namespace tovali::delivery
