// The arithmetic of seek previews: where the twelve points of a video lie,
// which stretches around the position one minute ahead or behind are kept
// ready, and how their files are named.
#pragma once

#include <string>
#include <vector>

namespace tovali::app {

inline constexpr int kSeekPoints = 12;

// A stretch kept ready for a one-minute jump: +1 ahead, -1 behind.
struct SeekWindow {
  double start = 0;
  double seconds = 0;
  int direction = 0;
};

// The times of the twelve points, i × duration ÷ 12; none without a usable duration.
std::vector<double> PointTimes(double duration);

// The windows for the targets one minute ahead, then one minute behind:
// each starts on a 4-second step at or before its target and lasts up to 12 s.
std::vector<SeekWindow> MinuteWindows(double position, double duration);

// Whether a window still serves its target: at least 4 s after the target
// (or the rest of the video) lie inside it.
bool CoversMinute(int direction, double start, double seconds, double position, double duration);

// "v1-<key>-<start ms>-<length ms>-<true|false>", the image flag last.
std::string PreviewBaseName(const std::string& key, double start, double seconds, bool image);

}  // namespace tovali::app
