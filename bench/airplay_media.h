// The videos the AirPlay benchmark prepares, made once by ffmpeg and kept
// between runs.
#pragma once

#include <string>

namespace tovali::bench {

// Ten minutes of 1080p25 H.264 at 3 Mbit/s with AAC sound (15 s encoded once
// into `cache`, then repeated by stream copy), twice: `mp4` with its index
// first, as files made for streaming have it, which a receiver plays as it
// is, and `mkv` with an English SubRip track besides, which must be
// repackaged. Files already there are kept; false when ffmpeg failed.
bool MakeAirPlayVideos(const std::string& cache, const std::string& mp4, const std::string& mkv);

}  // namespace tovali::bench
