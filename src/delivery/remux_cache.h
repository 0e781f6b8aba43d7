// The folder where repackaged AirPlay presentations are kept between uses,
// the gate that lets one repackaging run at a time in the whole program, and
// the pins that keep entries in use away from pruning. The cache lives as
// long as the application and outlives every presentation it opens.
//
// What the folder holds:
//   <name>.hls/             a finished HLS preparation (counted, prunable)
//   .hls-<random>/          a running or interrupted one (not counted)
//   <name>.mp4              a prepared MP4 copy (counted, prunable)
//   .remux-<random>.part    an unfinished MP4 copy (not counted)
// Entries are pruned least recently used first; using an entry sets its
// modification time to now, so that time is the time of last use. Leftovers
// of an interrupted run are deleted once they are a day old: a running
// preparation is pinned, so age alone never takes it away.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/tasks.h"
#include "delivery/direct.h"
#include "delivery/media.h"
#include "delivery/strategy.h"

namespace tovali::delivery {

// Used when no limit is set.
inline constexpr std::int64_t kDefaultRemuxLimit = 4294967296;

struct RemuxSettings {
  std::string binary;        // ffmpeg
  std::string probe_binary;  // ffprobe, kept with the settings; the cache does not run it
  std::string dir;           // the cache folder
  std::int64_t limit = 0;    // bytes; 0 or less means kDefaultRemuxLimit
  // The media slots shared with the core's other ffmpeg and ffprobe runs;
  // null means no limit. Not owned.
  SlotQueue* slots = nullptr;
};

class Remux {
 public:
  explicit Remux(RemuxSettings settings) : settings_(std::move(settings)) {}
  Remux(const Remux&) = delete;
  Remux& operator=(const Remux&) = delete;

  const RemuxSettings& Settings() const { return settings_; }
  std::int64_t Limit() const { return settings_.limit > 0 ? settings_.limit : kDefaultRemuxLimit; }
  SlotQueue* Slots() const { return settings_.slots; }

  // Repackaging of the Matroska files whose tracks a receiver plays.
  bool Supports(const Info& info) const { return MatroskaSupports(info); }

  // The cache folder joined with the hexadecimal SHA-256 of
  // `version` NUL `key` NUL TracksJson(info), and `suffix`: the same file with
  // the same tracks always finds its earlier preparation.
  std::string EntryName(std::string_view version, const std::string& key, const Info& info,
                        std::string_view suffix) const;
  // Where a prepared MP4 copy of the file would be.
  std::string CacheName(const Info& info, const Source& source) const;

  // Serves a prepared MP4 copy in the "remux" mode. A missing copy fails
  // with the system's error (the not-exist kind); an empty or non-regular one
  // with "invalid prepared file". The copy stays pinned until the
  // presentation's close.
  [[nodiscard]] Result<Presentation> Open(const std::string& path, const Info& info) EXCLUDES(mu_);

  // ---- what a preparation holds and releases

  // Waits for the one place of the preparation gate, or fails with the
  // context's error. The place is given back when the guard is reset or
  // destroyed; the guard moves, so the holder can pass it to the task that
  // does the work and returns it when that work ends.
  [[nodiscard]] Result<SlotQueue::Guard> AcquireGate(const ContextPtr& ctx);

  void Pin(const std::string& path) EXCLUDES(mu_);
  void Unpin(const std::string& path) EXCLUDES(mu_);
  int Pins(const std::string& path) EXCLUDES(mu_);

  // Marks a finished entry as used now, pins it and prunes: the caller serves
  // it until it unpins.
  void Reuse(const std::string& path) EXCLUDES(mu_);

  // Ends a preparation's working folder: forgets its pins outright, then
  // moves it to `finished` when `keep`, deleting it when it may not be kept
  // or the move fails (the finished name may be taken), and prunes.
  void Finish(const std::string& working, const std::string& finished, bool keep) EXCLUDES(mu_);

  // Prunes to the limit.
  void Prune() EXCLUDES(mu_);
  // Before a new preparation of a file of `size` bytes: prunes to the limit
  // minus that size, so the room is there before the preparation writes.
  void PruneFor(std::int64_t size) EXCLUDES(mu_);

 private:
  void PinLocked(const std::string& path) REQUIRES(mu_);
  void UnpinLocked(const std::string& path) REQUIRES(mu_);
  void PruneLocked(std::int64_t limit) REQUIRES(mu_);

  const RemuxSettings settings_;
  SlotQueue gate_{1};
  // Serialises pin counts and every change of the folder, so a prune never
  // deletes an entry between its lookup and its pin.
  Mutex mu_;
  std::map<std::string, int> pins_ GUARDED_BY(mu_);
};

}  // namespace tovali::delivery
