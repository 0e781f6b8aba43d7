// What is known about a file's scene changes: the stretches already scanned
// and the changes found in them, kept on disk so that searching a known part
// again needs no ffmpeg run.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tovali::app {

struct SceneRange {
  double start = 0;
  double end = 0;
};

class SceneIndex {
 public:
  // As far as the text decodes; anything unreadable leaves it empty.
  static SceneIndex Decode(const std::string& text);
  // {"Ranges":[{"Start":..,"End":..}],"Cuts":[..] or null}
  std::string Encode() const;

  // Whether scanned stretches cover [from, to] without a gap.
  bool Covers(double from, double to) const;
  // Records the stretch [from, to] as scanned, with the changes found in it.
  void Add(const std::vector<double>& cuts, double from, double to);
  // The change a search from `position` would jump to among the known
  // changes inside [low, high]: forward the first more than 0.25 s ahead,
  // backward the last at least 2 s behind.
  std::optional<double> Candidate(double low, double high, double position, int direction) const;

  const std::vector<SceneRange>& Ranges() const { return ranges_; }
  const std::vector<double>& Cuts() const { return cuts_; }

 private:
  // Sorts and merges the ranges; sorts the changes and drops near repeats.
  void Normalize();

  std::vector<SceneRange> ranges_;  // sorted, merged
  std::vector<double> cuts_;        // ascending, more than 0.2 s apart
};

// The change times in ffmpeg's showinfo output of a scan from `start`
// lasting `seconds`, in the order printed.
std::vector<double> ParseSceneTimes(const std::string& log, double start, double seconds);

}  // namespace tovali::app
