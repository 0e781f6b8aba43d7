#include "torrent_playback.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "headless.h"
#include "temp_dir.h"

namespace tovali::bench {
namespace {

using tovali::testing::Headless;

constexpr auto kGiveUp = std::chrono::minutes(2);
// How often the shell reports its playback to the core.
constexpr double kMetricsEvery = 0.5;

// Plays until `seconds` of video have passed the first frame, or twice that
// much time has gone by when playback cannot keep up. `every_step` runs each
// half second; when a pause for the cache begins, mpv's cache state goes to
// standard error.
PlaybackFigures PlayFor(MpvClock& player, double seconds, const std::function<void()>& every_step) {
  PlaybackFigures figures;
  player.WatchCache();
  const double from = player.Number("time-pos").value_or(0);
  const auto began = Clock::now();
  int pauses_seen = 0;
  while (figures.played < seconds && Seconds(began) < 2 * seconds) {
    player.Play(kMetricsEvery);
    figures.played = player.Number("time-pos").value_or(from) - from;
    every_step();
    const int pauses = player.Stalls().pauses;
    if (pauses > pauses_seen) {
      std::fprintf(stderr, "paused for the cache at %.1f s of video: %.1f s cached ahead, input %.1f MB/s\n",
                   from + figures.played, player.Number("demuxer-cache-duration").value_or(-1),
                   player.Number("cache-speed").value_or(0) / 1e6);
      pauses_seen = pauses;
    }
  }
  figures.stalls = player.Stalls();
  figures.dropped =
      player.Number("frame-drop-count").value_or(0) + player.Number("decoder-frame-drop-count").value_or(0);
  return figures;
}

}  // namespace

bool MakeHighBitrateVideo(const std::string& path, int seconds, int megabits) {
  const std::string rate = std::to_string(megabits) + "M";
  // Constant bit rate with filler data, so the file carries the rate all
  // through even where the picture would compress better.
  return Shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -t " +
               std::to_string(seconds) + " -c:v libx264 -preset ultrafast -b:v " + rate + " -minrate " + rate +
               " -maxrate " + rate + " -bufsize 16M -x264-params nal-hrd=cbr -pix_fmt yuv420p -movflags +faststart "
               "-f mp4 '" + path + ".part' && mv '" + path + ".part' '" + path + "'");
}

std::optional<PlaybackFigures> PlayTorrent(const std::string& magnet, const std::string& name, double seconds) {
  TempDir data;
  Headless program({"-data-dir", data.path() + "/data"});
  // One answered command first, so the program's own start is not timed.
  program.send({{"action", "metrics"}});
  if (!program.next(std::chrono::seconds(30))) {
    std::fprintf(stderr, "tovali-headless did not answer\n%s", program.errors().c_str());
    return std::nullopt;
  }
  const auto start = Clock::now();
  program.send({{"action", "torrent"}, {"path", magnet}});
  if (!program.until("listing", kGiveUp)) {
    std::fprintf(stderr, "no listing\n%s", program.errors().c_str());
    return std::nullopt;
  }
  program.send({{"action", "play"}, {"path", "/" + name}});
  std::optional<nlohmann::json> play;
  while (!play) {
    auto event = program.next(kGiveUp);
    if (!event) {
      std::fprintf(stderr, "no play event\n%s", program.errors().c_str());
      return std::nullopt;
    }
    const std::string type = (*event)["type"];
    if (type == "play") play = event;
    if (type == "prepare-error" || type == "error") {
      std::fprintf(stderr, "%s\n%s", event->dump().c_str(), program.errors().c_str());
      return std::nullopt;
    }
  }
  MpvClock player;
  // What the shell sets for a torrent: its first bytes may wait on peers.
  player.Set("network-timeout", "120");
  const auto first = player.Load((*play)["url"], start);
  if (!first) {
    std::fprintf(stderr, "libmpv did not start the torrent: %s\n%s", player.Problem().c_str(),
                 program.errors().c_str());
    return std::nullopt;
  }
  const auto session = (*play)["session"];
  // The shell's reports while it plays, which the core's background work
  // and seek previews follow; the answers are read and dropped.
  PlaybackFigures figures = PlayFor(player, seconds, [&] {
    program.send({{"action", "metrics"},
                  {"session", session},
                  {"loaded", true},
                  {"playing", true},
                  {"buffered", player.Number("demuxer-cache-duration").value_or(0)},
                  {"position", player.Number("time-pos").value_or(0)},
                  {"duration", player.Number("duration").value_or(0)}});
    while (program.next(std::chrono::milliseconds(0))) {
    }
  });
  figures.first_frame = *first;
  if (figures.stalls.pauses > 0 || figures.stalls.underruns > 0) {
    const std::string errors = program.errors();
    std::fprintf(stderr, "tovali-headless's standard error, the last of it:\n%s\n",
                 errors.substr(errors.size() > 4000 ? errors.size() - 4000 : 0).c_str());
  }
  program.finish();
  return figures;
}

std::optional<PlaybackFigures> PlayFile(const std::string& path, double seconds) {
  MpvClock player;
  const auto first = player.Load("file://" + path, Clock::now());
  if (!first) {
    std::fprintf(stderr, "libmpv did not start %s: %s\n", path.c_str(), player.Problem().c_str());
    return std::nullopt;
  }
  PlaybackFigures figures = PlayFor(player, seconds, [] {});
  figures.first_frame = *first;
  return figures;
}

}  // namespace tovali::bench
