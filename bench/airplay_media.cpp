#include "airplay_media.h"

#include <cstdio>
#include <fstream>

#include "bench_support.h"

namespace tovali::bench {
namespace {

constexpr double kSegmentSeconds = 15;
constexpr int kSegmentCopies = 40;  // 10 minutes
constexpr double kCueEvery = 5;

std::string SrtTime(double seconds) {
  const int ms = static_cast<int>(seconds * 1000 + 0.5);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d,%03d", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
  return text;
}

// 15 s of 1080p25 H.264 at 3 Mbit/s with AAC sound, encoded once.
bool MakeSegment(const std::string& segment) {
  if (NonEmpty(segment)) return true;
  return Shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -f lavfi -i "
               "sine=frequency=440:sample_rate=48000 -t " +
               std::to_string(static_cast<int>(kSegmentSeconds)) +
               " -c:v libx264 -preset ultrafast -b:v 3M -maxrate 3M -bufsize 6M -g 250 -pix_fmt yuv420p"
               " -c:a aac -b:a 128k '" +
               segment + "'");
}

// A SubRip file with a cue of 3 s every 5 s over the whole video.
bool MakeSubtitles(const std::string& path, double duration) {
  std::ofstream out(path, std::ios::trunc);
  int number = 1;
  for (double at = 1; at + 3 < duration; at += kCueEvery, ++number) {
    out << number << "\n" << SrtTime(at) << " --> " << SrtTime(at + 3) << "\nLine " << number << "\n\n";
  }
  return static_cast<bool>(out);
}

}  // namespace

bool MakeAirPlayVideos(const std::string& cache, const std::string& mp4, const std::string& mkv) {
  const std::string segment = cache + "/segment-1080p.mp4", subtitles = cache + "/subtitles.srt";
  if (!MakeSegment(segment)) return false;
  const std::string loop = "ffmpeg -nostdin -v error -y -stream_loop " + std::to_string(kSegmentCopies - 1) +
                           " -i '" + segment + "'";
  if (!NonEmpty(mp4) && !Shell(loop + " -c copy -movflags +faststart -f mp4 '" + mp4 + ".part' && mv '" + mp4 +
                               ".part' '" + mp4 + "'")) {
    return false;
  }
  if (NonEmpty(mkv)) return true;
  return MakeSubtitles(subtitles, kSegmentSeconds * kSegmentCopies) &&
         Shell(loop + " -i '" + subtitles + "' -map 0:v -map 0:a -map 1:0 -c copy -c:s srt" +
               " -metadata:s:s:0 language=eng -f matroska '" + mkv + ".part' && mv '" + mkv + ".part' '" + mkv +
               "'");
}

}  // namespace tovali::bench
