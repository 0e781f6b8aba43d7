#include "app/seek_math.h"

#include <algorithm>
#include <cmath>

namespace tovali::app {
namespace {

constexpr double kMinute = 60;
constexpr double kWindowStep = 4;
constexpr double kWindowLength = 12;
constexpr double kEndMargin = 0.25;  // a target this close to the end has nothing left to show

bool TargetInside(double target, double duration) { return target >= 0 && target < duration - kEndMargin; }

}  // namespace

std::vector<double> PointTimes(double duration) {
  std::vector<double> times;
  if (!std::isfinite(duration) || duration <= 0) return times;
  for (int i = 0; i < kSeekPoints; ++i) times.push_back(duration * i / kSeekPoints);
  return times;
}

std::vector<SeekWindow> MinuteWindows(double position, double duration) {
  std::vector<SeekWindow> windows;
  for (int direction : {+1, -1}) {
    const double target = position + kMinute * direction;
    if (!TargetInside(target, duration)) continue;
    const double start = kWindowStep * std::floor(target / kWindowStep);
    windows.push_back({start, std::min(kWindowLength, duration - start), direction});
  }
  return windows;
}

bool CoversMinute(int direction, double start, double seconds, double position, double duration) {
  const double target = position + kMinute * direction;
  if (!TargetInside(target, duration)) return false;
  return start <= target && start + seconds >= target + std::min(kWindowStep, duration - target);
}

std::string PreviewBaseName(const std::string& key, double start, double seconds, bool image) {
  return "v1-" + key + "-" + std::to_string(std::llround(start * 1000)) + "-" +
         std::to_string(std::llround(seconds * 1000)) + "-" + (image ? "true" : "false");
}

}  // namespace tovali::app
