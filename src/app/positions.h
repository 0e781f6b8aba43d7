// Where each video was left, so that it starts there again: kept in memory
// while the player reports, and written to <home>/.tovali_positions.json.
// A video is known by its key in the block store (its source, path, size and
// validators) and by its content fingerprint, so the same film found again
// under another name, on another server or as a downloaded copy resumes too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace tovali::app {

// The most videos remembered; the ones played longest ago go first.
inline constexpr std::size_t kMaxSavedPositions = 5000;

// One remembered video.
struct SavedPosition {
  std::string key;          // the block store's key of the file
  std::string fingerprint;  // size and hash of both ends; empty when they could not be read
  double position = 0;      // seconds
  double duration = 0;      // seconds, as the player knew it
  bool watched = false;     // watched to the end
};

// Past 95 %, or within the last 30 s once past the middle: the credits of a
// film count as its end, while a clip shorter than a minute is not finished
// the moment it starts.
bool WatchedToEnd(double position, double duration);

// Where a remembered video starts: where it was left, or its beginning when
// it was watched to the end or left in its first seconds.
double ResumeStart(const SavedPosition& saved);

class PositionStore {
 public:
  explicit PositionStore(std::string path);

  // The remembered video with this key, else the one with this fingerprint
  // (either may be empty to look by the other alone).
  std::optional<SavedPosition> Find(const std::string& key, const std::string& fingerprint) EXCLUDES(mu_);

  // Makes `video` the one the player's reports of `session` are about.
  void Begin(const std::string& session, SavedPosition video) EXCLUDES(mu_);

  // Takes one report of the player. Returns true when the list should be
  // written now: every 10 s while playing, and when playback pauses or stops
  // with a position not yet written.
  bool Report(const std::string& session, bool loaded, bool playing, double position, double duration,
              Clock::time_point now) EXCLUDES(mu_);

  // Writes the list when it changed since the last write (mode 0600,
  // through a ".tovali-" temporary). Never writes before the file was read,
  // so a file that could not be read yet is never replaced by a shorter list.
  [[nodiscard]] Status Save() EXCLUDES(write_mu_, mu_);

  // The remembered videos, most recently played first.
  std::vector<SavedPosition> Videos() EXCLUDES(mu_);

  const std::string& Path() const { return path_; }

 private:
  // Reads the file on first use. Anything that is not a readable list (a
  // folder, a pipe, a link, an oversized or malformed file) is renamed aside
  // and the list starts empty.
  void Load() EXCLUDES(mu_);
  // Puts the current video at the front of the list, replacing any earlier
  // record of the same key or content.
  void PlaceCurrent() REQUIRES(mu_);

  const std::string path_;
  Mutex write_mu_ ACQUIRED_BEFORE(mu_);  // one write at a time, in the order of their snapshots
  Mutex mu_;
  bool loaded_ GUARDED_BY(mu_) = false;
  std::vector<SavedPosition> videos_ GUARDED_BY(mu_);  // most recent first
  bool dirty_ GUARDED_BY(mu_) = false;                 // changed since the last write
  std::string session_ GUARDED_BY(mu_);                // the playback the reports are about
  SavedPosition current_ GUARDED_BY(mu_);
  bool placed_ GUARDED_BY(mu_) = false;  // current_ is videos_.front()
  std::optional<Clock::time_point> last_write_ GUARDED_BY(mu_);
};

}  // namespace tovali::app
