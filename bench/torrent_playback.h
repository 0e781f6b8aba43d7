// A high-bitrate video played from a torrent for a minute: libmpv with the
// shell's options plays tovali-headless's loopback URL, and the same file
// from disk, counting every time playback had to wait for data.
#pragma once

#include <optional>
#include <string>

#include "mpv_clock.h"

namespace tovali::bench {

struct PlaybackFigures {
  // Seconds from the start (the "torrent" command, or loading the file) to the first frame.
  double first_frame = -1;
  // Seconds of video played from the first frame on.
  double played = 0;
  CacheStalls stalls;
  // Frames the output and the decoder dropped.
  double dropped = -1;
};

// Writes a 1080p30 H.264 video of `seconds` at a constant `megabits` per
// second, its index first as in files made for streaming; true when made.
bool MakeHighBitrateVideo(const std::string& path, int seconds, int megabits);

// Opens `magnet` in tovali-headless, plays `name` and lets libmpv play its
// loopback URL for `seconds` of video; none when it never started.
std::optional<PlaybackFigures> PlayTorrent(const std::string& magnet, const std::string& name, double seconds);

// libmpv with the same options playing `path` from disk for `seconds` of video.
std::optional<PlaybackFigures> PlayFile(const std::string& path, double seconds);

}  // namespace tovali::bench
