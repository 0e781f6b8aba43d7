#include "wan_video.h"

#include "bench_support.h"

namespace tovali::bench {

bool MakeWanVideo(const std::string& path) {
  return Shell(
      "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -f lavfi -i "
      "sine=frequency=440:sample_rate=48000 -t " + std::to_string(kWanVideoSeconds) +
      " -c:v libx264 -preset veryfast -b:v 4M -maxrate 4M -bufsize 8M -g 60 -keyint_min 60 -sc_threshold 0"
      " -pix_fmt yuv420p -c:a aac -b:a 128k -movflags +faststart '" + path + "'");
}

}  // namespace tovali::bench
