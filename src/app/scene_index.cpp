#include "app/scene_index.h"

#include <algorithm>
#include <regex>

#include "base/json.h"

namespace tovali::app {
namespace {

constexpr double kTouch = 0.001;     // ranges this close are one
constexpr double kSameCut = 0.2;     // changes this close are one
constexpr double kAheadMargin = 0.25;
constexpr double kBehindMargin = 2;  // "previous" from just after a change goes to the one before

}  // namespace

SceneIndex SceneIndex::Decode(const std::string& text) {
  SceneIndex index;
  auto parsed = json::Parse(text);
  if (!parsed || !parsed->is_object()) return index;
  const auto& ranges = parsed->value("Ranges", json::Json());
  if (ranges.is_array()) {
    for (const auto& range : ranges) {
      if (!range.is_object() || !range.value("Start", json::Json()).is_number() ||
          !range.value("End", json::Json()).is_number()) {
        break;
      }
      index.ranges_.push_back({range["Start"].get<double>(), range["End"].get<double>()});
    }
  }
  const auto& cuts = parsed->value("Cuts", json::Json());
  if (cuts.is_array()) {
    for (const auto& cut : cuts) {
      if (!cut.is_number()) break;
      index.cuts_.push_back(cut.get<double>());
    }
  }
  // Written sorted and merged; a file edited by hand is put in order again.
  index.Normalize();
  return index;
}

std::string SceneIndex::Encode() const {
  json::Json ranges = json::Json::array();
  for (const auto& range : ranges_) ranges.push_back({{"Start", range.start}, {"End", range.end}});
  json::Json cuts = cuts_.empty() ? json::Json() : json::Json(cuts_);
  return json::Json{{"Ranges", ranges}, {"Cuts", cuts}}.dump();
}

bool SceneIndex::Covers(double from, double to) const {
  double reached = from;
  for (const auto& range : ranges_) {
    if (range.start > reached + kTouch) return false;
    reached = std::max(reached, range.end);
    if (reached >= to - kTouch) return true;
  }
  return false;
}

void SceneIndex::Add(const std::vector<double>& cuts, double from, double to) {
  ranges_.push_back({from, to});
  cuts_.insert(cuts_.end(), cuts.begin(), cuts.end());
  Normalize();
}

void SceneIndex::Normalize() {
  std::stable_sort(ranges_.begin(), ranges_.end(),
                   [](const SceneRange& a, const SceneRange& b) { return a.start < b.start; });
  std::vector<SceneRange> merged;
  for (const auto& range : ranges_) {
    if (!merged.empty() && range.start <= merged.back().end + kTouch) {
      merged.back().end = std::max(merged.back().end, range.end);
    } else {
      merged.push_back(range);
    }
  }
  ranges_ = std::move(merged);

  std::sort(cuts_.begin(), cuts_.end());
  std::vector<double> kept;
  for (double cut : cuts_) {
    if (kept.empty() || cut > kept.back() + kSameCut) kept.push_back(cut);
  }
  cuts_ = std::move(kept);
}

std::optional<double> SceneIndex::Candidate(double low, double high, double position, int direction) const {
  std::optional<double> found;
  for (double cut : cuts_) {
    if (cut < low || cut > high) continue;
    if (direction > 0 && cut > position + kAheadMargin) return cut;
    if (direction < 0 && cut <= position - kBehindMargin) found = cut;
  }
  return found;
}

std::vector<double> ParseSceneTimes(const std::string& log, double start, double seconds) {
  static const std::regex kPts(R"(pts_time:([0-9.eE+\-]+))");
  std::vector<double> times;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), kPts); it != std::sregex_iterator(); ++it) {
    const std::string text = (*it)[1].str();
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) continue;
    if (value >= 0 && value <= seconds) times.push_back(start + value);
  }
  return times;
}

}  // namespace tovali::app
