// The video the WAN benchmarks play across the emulated link.
#pragma once

#include <string>

namespace tovali::bench {

// At 4 Mbit/s, 300 s make about 150 MB: 70 % lies well beyond the 64 MiB
// read-ahead window, so a seek there lands on blocks nobody has fetched yet.
constexpr int kWanVideoSeconds = 300;

// Writes the 720p H.264 video to `path` (a keyframe every 2 s and the index
// at the front, like a typical download); false when ffmpeg failed.
bool MakeWanVideo(const std::string& path);

}  // namespace tovali::bench
