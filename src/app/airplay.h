// What the core puts together for AirPlay: the delivery manager with the
// core's ffmpeg, ffprobe, cache folder and media slots. Preparation itself is
// App::PrepareAirPlay, which reports through the "airplay-*" events.
#pragma once

#include <memory>
#include <string>

#include "base/tasks.h"
#include "delivery/lan_manager.h"
#include "delivery/remux_cache.h"

namespace tovali::app {

// Seconds of presentation ahead of the player before a repackaged video is
// announced: more when the connection is marked unstable.
inline constexpr double kAirPlayBufferSeconds = 30;
inline constexpr double kAirPlayUnstableBufferSeconds = 120;

// The ffprobe that goes with `ffmpeg`: the one beside it, else the first on
// PATH, else the path beside it all the same (its run then fails with a
// clear error rather than here).
std::string FfprobeFor(const std::string& ffmpeg);

struct AirPlay {
  std::unique_ptr<delivery::Remux> cache;
  std::unique_ptr<delivery::LanManager> manager;
};

// The manager tries the file as it is first, then HLS repackaging through
// <cache_root>/airplay. `inspect` is the pipeline's gated probe.
AirPlay MakeAirPlay(const std::string& ffmpeg, const std::string& cache_root, SlotQueue* media_slots,
                   std::function<Result<delivery::Info>(const ContextPtr&, const delivery::Source&)> inspect);

}  // namespace tovali::app
