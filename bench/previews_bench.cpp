// The pictures and seek aids the core makes beside playback, timed through
// tovali-headless against ffmpeg and mpv run directly, in the same run:
//   folder thumbnail: from the open to the "thumbnail" event, local and from
//     nginx, against the same ffmpeg command on the file or URL
//   twelve seek previews of a 10-minute 1080p video: from the first metrics
//     to the twelfth ready point, local and across the emulated WAN link,
//     with the twelve bare ffmpeg preparations in a row as context
//   scene search: a fresh scan against the same search answered from the index
//   dropped frames: libmpv playing the loopback URL while the previews are
//     made, against libmpv playing the file alone
// Usage: tovali-bench-previews <cache folder> [repetitions] [measures]
// measures: a comma-separated choice of thumbnails,previews,scenes,drops (all by default).
// The generated videos are kept in the cache folder between runs.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "fixtures/nginx.h"
#include "headless.h"
#include "mpv_clock.h"
#include "temp_dir.h"
#include "wan_link.h"

namespace {

using nlohmann::json;
using tovali::TempDir;
using tovali::bench::Clock;
using tovali::bench::LinkShape;
using tovali::bench::Median;
using tovali::bench::MpvClock;
using tovali::bench::NonEmpty;
using tovali::bench::Present;
using tovali::bench::ProbeDuration;
using tovali::bench::Seconds;
using tovali::bench::Shell;
using tovali::bench::TimedRun;
using tovali::bench::WanLink;
using tovali::testing::Headless;
using namespace std::chrono_literals;

constexpr int kPoints = 12;
constexpr double kSegmentSeconds = 15;  // keyframes at 0 and 10 s of each copy, as x264's default GOP gives
constexpr int kSegmentCopies = 40;      // 10 minutes
constexpr double kPointLength = 6;      // what the core reads past each point
constexpr double kCutEvery = 10;
constexpr auto kProcessLimit = 60s;
constexpr auto kThumbnailLimit = 60s;
constexpr auto kPreviewsLimit = 300s;
constexpr auto kSceneLimit = 60s;
constexpr double kPlayLimitSeconds = 60;
constexpr double kMetricsEvery = 0.25;
// Between measurements, so that one's leftover ffmpeg runs and transfers do not land in the next.
constexpr auto kSettle = 1s;

// The core's thumbnail command (src/app/thumbnails.cpp), at its background priority.
std::vector<std::string> ThumbnailCommand(const std::string& input, const std::string& output) {
  std::vector<std::string> args = {"nice", "-n", "10", "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error"};
  args.insert(args.end(), {"-threads", "1", "-filter_threads", "1", "-rw_timeout", "10000000", "-ss", "3"});
  args.insert(args.end(), {"-i", input, "-an", "-sn", "-dn", "-frames:v", "1", "-vf"});
  args.insert(args.end(), {"scale=192:108:force_original_aspect_ratio=decrease", "-threads", "1", "-update", "1"});
  args.insert(args.end(), {"-y", output});
  return args;
}

// The core's preview preparation (src/app/seek_prepare.cpp) at `start`: the
// picture and the following seconds copied to nowhere.
std::vector<std::string> PreviewCommand(const std::string& input, double start, double seconds,
                                        const std::string& output) {
  std::vector<std::string> args = {"nice", "-n", "10", "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error"};
  args.insert(args.end(), {"-threads", "1", "-filter_threads", "1", "-rw_timeout", "10000000"});
  args.insert(args.end(), {"-ss", std::to_string(start), "-i", input, "-map", "0:v:0", "-frames:v", "1", "-vf"});
  args.insert(args.end(), {"scale=192:108:force_original_aspect_ratio=decrease", "-an", "-sn", "-dn"});
  args.insert(args.end(), {"-threads", "1", "-update", "1", "-y", output, "-map", "0:v:0", "-map", "0:a?"});
  args.insert(args.end(), {"-t", std::to_string(seconds), "-c", "copy", "-f", "null", "-"});
  return args;
}

// 10 minutes of 1080p25 H.264 at 3 Mbit/s with AAC sound: 15 s encoded once,
// then repeated by stream copy, index first as in files made for streaming.
bool MakeLongVideo(const std::string& cache, const std::string& path) {
  if (NonEmpty(path)) return true;
  const std::string segment = cache + "/segment-1080p.mp4";
  if (!NonEmpty(segment) &&
      !Shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -f lavfi -i "
             "sine=frequency=440:sample_rate=48000 -t " +
             std::to_string(static_cast<int>(kSegmentSeconds)) +
             " -c:v libx264 -preset ultrafast -b:v 3M -maxrate 3M -bufsize 6M -g 250 -pix_fmt yuv420p"
             " -c:a aac -b:a 128k '" +
             segment + "'")) {
    return false;
  }
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  return Shell("ffmpeg -nostdin -v error -y -stream_loop " + std::to_string(kSegmentCopies - 1) + " -i '" + segment +
               "' -c copy -movflags +faststart -f mp4 '" + path + ".part' && mv '" + path + ".part' '" + path + "'");
}

// 60 s of 1080p25 made of six different test pictures: a cut every 10 s.
bool MakeCutsClip(const std::string& path) {
  if (NonEmpty(path)) return true;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  const char* sources[] = {"testsrc2", "smptebars", "color=c=red", "testsrc", "smptehdbars", "rgbtestsrc"};
  std::string inputs, pads;
  int n = 0;
  for (const char* source : sources) {
    const std::string sep = std::string(source).find('=') == std::string::npos ? "=" : ":";
    inputs += std::string(" -f lavfi -i ") + source + sep + "d=" + std::to_string(static_cast<int>(kCutEvery)) +
              ":s=1920x1080:r=25";
    pads += "[" + std::to_string(n++) + "]";
  }
  return Shell("ffmpeg -nostdin -v error -y" + inputs + " -filter_complex '" + pads + "concat=n=" + std::to_string(n) +
               ":v=1:a=0' -c:v libx264 -preset ultrafast -b:v 3M -pix_fmt yuv420p -movflags +faststart '" + path +
               ".part.mp4' && mv '" + path + ".part.mp4' '" + path + "'");
}

// A core as the desktop program has it when a person opens something: up, its profile answered.
struct Core {
  TempDir data;
  Headless program{{"-data-dir", data.path()}};
  Core() {
    program.send({{"action", "ready"}});
    program.until("hosts", 10s);
  }
  ~Core() { program.finish(10s); }
};

void Metrics(Headless& program, const std::string& session, bool loaded, bool playing, double buffered, double position,
             double duration) {
  program.send({{"action", "metrics"},
                {"session", session},
                {"loaded", loaded},
                {"playing", playing},
                {"buffered", buffered},
                {"position", position},
                {"duration", duration}});
}

// Waits for the "thumbnail" event of `path`.
bool UntilThumbnail(Headless& program, const std::string& path) {
  const auto end = Clock::now() + kThumbnailLimit;
  while (Clock::now() < end) {
    auto event = program.until("thumbnail", std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
    if (!event) return false;
    if ((*event)["path"] == path) return true;
  }
  return false;
}

// Ours: a local folder holding the video, from the "local" command.
std::optional<double> OursLocalThumbnail(const std::string& folder, const std::string& path) {
  Core core;
  const auto start = Clock::now();
  core.program.send({{"action", "local"}, {"path", folder}});
  if (!UntilThumbnail(core.program, path)) return std::nullopt;
  return Seconds(start);
}

// Ours: an HTTP URL, from the "local" command that opens it. Opening plays
// it, and background work waits for the player; the player here reports it
// has not loaded, as when the person stops at once, so no previews start either.
std::optional<double> OursHttpThumbnail(const std::string& url, const std::string& entry,
                                        std::optional<double>& play_at) {
  Core core;
  const auto start = Clock::now();
  core.program.send({{"action", "local"}, {"path", url}});
  auto play = core.program.until("play", 30s);
  if (!play) return std::nullopt;
  play_at = Seconds(start);
  Metrics(core.program, (*play)["session"], false, false, 0, 0, 0);
  if (!UntilThumbnail(core.program, entry)) return std::nullopt;
  return Seconds(start);
}

struct PreviewTimes {
  std::optional<double> first, all, from_open;
  int failed = 0;
};

// Opens `target`, reports a loaded, paused player once, and times the twelve ready points.
PreviewTimes OursPreviews(const std::string& target, double duration) {
  PreviewTimes times;
  Core core;
  const auto opened = Clock::now();
  core.program.send({{"action", "local"}, {"path", target}});
  auto play = core.program.until("play", 30s);
  if (!play) return times;
  const std::string session = (*play)["session"];
  const auto start = Clock::now();
  Metrics(core.program, session, true, false, 0, 0, duration);
  int ready = 0;
  const auto end = start + kPreviewsLimit;
  while (ready < kPoints && Clock::now() < end) {
    auto event =
        core.program.until("seek-point", std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
    if (!event) break;
    if ((*event)["session"] != session) continue;
    if ((*event)["ready"] != true) {
      ++times.failed;
      continue;
    }
    if (++ready == 1) times.first = Seconds(start);
  }
  if (ready == kPoints) {
    times.all = Seconds(start);
    times.from_open = Seconds(opened);
  }
  return times;
}

// The twelve preparations run one after another straight on `input`.
std::optional<double> BarePreviews(const std::string& input, double duration, const std::string& folder) {
  double total = 0;
  for (int i = 0; i < kPoints; ++i) {
    const double at = duration * i / kPoints;
    auto took = TimedRun(PreviewCommand(input, at, std::min(kPointLength, duration - at), folder + "/point.jpg"),
                         kProcessLimit);
    if (!took) return std::nullopt;
    total += *took;
  }
  return total;
}

struct SceneTimes {
  std::optional<double> fresh, indexed;
  double found = -1;
};

// Sends one scene search and waits for its answer; the found time, and the seconds taken.
std::optional<std::pair<double, double>> Scene(Headless& program, const std::string& session, int query,
                                               double position) {
  const auto start = Clock::now();
  program.send({{"action", "scene"}, {"session", session}, {"query", query}, {"position", position}, {"direction", 1}});
  const auto end = start + kSceneLimit;
  while (Clock::now() < end) {
    auto event = program.next(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
    if (!event) break;
    if ((*event)["type"] == "scene-seek" && (*event)["query"] == query) {
      return std::pair{(*event)["time"].get<double>(), Seconds(start)};
    }
    if ((*event)["type"] == "scene-status" && (*event)["query"] == query &&
        !(*event)["text"].get<std::string>().starts_with("Finding")) {
      std::fprintf(stderr, "scene search: %s\n", (*event)["text"].get<std::string>().c_str());
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// A fresh search from 1 s forward once the previews are done, then the same search again.
SceneTimes OursScene(const std::string& clip, double duration) {
  SceneTimes times;
  Core core;
  core.program.send({{"action", "local"}, {"path", clip}});
  auto play = core.program.until("play", 30s);
  if (!play) return times;
  const std::string session = (*play)["session"];
  Metrics(core.program, session, true, false, 0, 1, duration);
  // The previews are left to finish first, so the scan shares the cores with nothing of ours.
  for (int seen = 0; seen < kPoints;) {
    auto point = core.program.until("seek-point", 120s);
    if (!point) break;
    if ((*point)["session"] == session) ++seen;
  }
  std::this_thread::sleep_for(kSettle);
  auto fresh = Scene(core.program, session, 1, 1);
  if (!fresh) return times;
  times.found = fresh->first;
  times.fresh = fresh->second;
  auto again = Scene(core.program, session, 2, 1);
  if (again && again->first == fresh->first) times.indexed = again->second;
  return times;
}

struct Drops {
  double frame = -1, decoder = -1, played = 0, seconds = 0;
  int ready = 0;
  std::optional<double> first_frame;
};

Drops Counters(const MpvClock& player, Clock::time_point start) {
  Drops drops;
  drops.frame = player.Number("frame-drop-count").value_or(-1);
  drops.decoder = player.Number("decoder-frame-drop-count").value_or(-1);
  drops.played = player.Number("time-pos").value_or(0);
  drops.seconds = Seconds(start);
  return drops;
}

// libmpv plays the loopback URL while the core prepares the previews; the
// shell's metrics go out every 250 ms. Ends when the twelve are ready or after 60 s.
Drops OursPlaying(const std::string& path) {
  Drops drops;
  Core core;
  const auto start = Clock::now();
  core.program.send({{"action", "local"}, {"path", path}});
  auto play = core.program.until("play", 30s);
  if (!play) return drops;
  const std::string session = (*play)["session"];
  MpvClock player;
  const auto first = player.Load((*play)["url"], start);
  if (!first) {
    std::fprintf(stderr, "mpv through the loopback URL: %s\n", player.Problem().c_str());
    return drops;
  }
  const auto playing = Clock::now();
  int ready = 0;
  while (ready < kPoints && Seconds(playing) < kPlayLimitSeconds) {
    player.Play(kMetricsEvery);
    Metrics(core.program, session, true, true, player.Number("demuxer-cache-duration").value_or(0),
            player.Number("time-pos").value_or(0), player.Number("duration").value_or(0));
    while (auto event = core.program.next(10ms)) {
      if ((*event)["type"] == "seek-point" && (*event)["session"] == session && (*event)["ready"] == true) ++ready;
    }
  }
  drops = Counters(player, playing);
  drops.ready = ready;
  drops.first_frame = first;
  return drops;
}

// libmpv plays the file alone for `seconds`.
Drops DirectPlaying(const std::string& path, double seconds) {
  MpvClock player;
  const auto start = Clock::now();
  auto first = player.Load(path, start);
  if (!first) {
    std::fprintf(stderr, "mpv on the file: %s\n", player.Problem().c_str());
    return {};
  }
  const auto playing = Clock::now();
  while (Seconds(playing) < seconds) player.Play(kMetricsEvery);
  Drops drops = Counters(player, playing);
  drops.first_frame = first;
  return drops;
}

std::string Ms(const std::optional<double>& seconds) {
  return seconds ? std::to_string(static_cast<int>(*seconds * 1000 + 0.5)) + " ms" : "failed";
}

void Ratio(const char* what, const std::vector<std::optional<double>>& ours, const char* reference_name,
           const std::vector<std::optional<double>>& reference, const char* goal) {
  const auto a = Present(ours), b = Present(reference);
  if (a.empty() || b.empty()) {
    std::printf("%-34s failed (ours %zu, %s %zu samples)\n", what, a.size(), reference_name, b.size());
    return;
  }
  const double x = Median(a), y = Median(b);
  std::printf("%-34s ours %6.0f ms  %s %6.0f ms  ratio %.3g%s  [%zu/%zu runs]\n", what, x * 1e3, reference_name,
              y * 1e3, x / y, goal, a.size(), b.size());
}

// What every measure works on.
struct Bench {
  int reps = 3;
  std::string media, video, clip, scratch, http_url, wan_url;
  double duration = 0, clip_duration = 0;
};

void ThumbnailMeasure(const Bench& bench) {
  std::printf("\n-- folder thumbnail (-ss 3, 192x108, one frame), from the open --\n");
  std::vector<std::optional<double>> ours_local, ffmpeg_local, ours_http, ffmpeg_http, http_play;
  for (int rep = 0; rep < bench.reps; ++rep) {
    ffmpeg_local.push_back(TimedRun(ThumbnailCommand(bench.video, bench.scratch + "/local.jpg"), kProcessLimit));
    ours_local.push_back(OursLocalThumbnail(bench.media, bench.video));
    ffmpeg_http.push_back(TimedRun(ThumbnailCommand(bench.http_url, bench.scratch + "/http.jpg"), kProcessLimit));
    http_play.emplace_back();
    ours_http.push_back(OursHttpThumbnail(bench.http_url, "/previews.mp4", http_play.back()));
    std::printf("rep %d: local %s / ffmpeg %s, HTTP %s (\"play\" at %s) / ffmpeg %s\n", rep,
                Ms(ours_local.back()).c_str(), Ms(ffmpeg_local.back()).c_str(), Ms(ours_http.back()).c_str(),
                Ms(http_play.back()).c_str(), Ms(ffmpeg_http.back()).c_str());
    std::fflush(stdout);
  }
  Ratio("thumbnail, local folder", ours_local, "ffmpeg", ffmpeg_local, " (goal <= 1.1)");
  Ratio("thumbnail, HTTP (nginx loopback)", ours_http, "ffmpeg", ffmpeg_http, " (goal <= 1.1)");
  std::printf("%-34s the open's \"play\" event came at %.0f ms of that\n", "", Median(Present(http_play)) * 1e3);
  std::fflush(stdout);
}

void PreviewMeasure(const Bench& bench) {
  std::printf("\n-- twelve seek previews, from the first metrics to the twelfth ready point --\n");
  std::vector<std::optional<double>> local_all, local_first, local_open, wan_all, wan_first, wan_open, bare_local,
      bare_wan;
  int local_failed = 0, wan_failed = 0;
  for (int rep = 0; rep < bench.reps; ++rep) {
    std::this_thread::sleep_for(kSettle);
    PreviewTimes local = OursPreviews(bench.video, bench.duration);
    std::this_thread::sleep_for(kSettle);
    PreviewTimes wan = OursPreviews(bench.wan_url, bench.duration);
    std::this_thread::sleep_for(kSettle);
    bare_local.push_back(BarePreviews(bench.video, bench.duration, bench.scratch));
    bare_wan.push_back(BarePreviews(bench.wan_url, bench.duration, bench.scratch));
    local_all.push_back(local.all);
    local_first.push_back(local.first);
    local_open.push_back(local.from_open);
    wan_all.push_back(wan.all);
    wan_first.push_back(wan.first);
    wan_open.push_back(wan.from_open);
    local_failed += local.failed;
    wan_failed += wan.failed;
    std::printf(
        "rep %d: local all %s (first %s, %d not ready), WAN all %s (first %s, %d not ready);"
        " bare ffmpeg x12 local %s, WAN %s\n",
        rep, Ms(local.all).c_str(), Ms(local.first).c_str(), local.failed, Ms(wan.all).c_str(), Ms(wan.first).c_str(),
        wan.failed, Ms(bare_local.back()).c_str(), Ms(bare_wan.back()).c_str());
    std::fflush(stdout);
  }
  std::printf(
      "%-34s all 12 %6.0f ms (from the open %.0f ms), first %5.0f ms; bare ffmpeg x12 in a row %6.0f ms"
      " (ratio %.2f); %d not-ready events\n",
      "previews, local file", Median(Present(local_all)) * 1e3, Median(Present(local_open)) * 1e3,
      Median(Present(local_first)) * 1e3, Median(Present(bare_local)) * 1e3,
      Median(Present(local_all)) / Median(Present(bare_local)), local_failed);
  std::printf(
      "%-34s all 12 %6.0f ms (from the open %.0f ms), first %5.0f ms; bare ffmpeg x12 in a row %6.0f ms"
      " (ratio %.2f); %d not-ready events\n",
      "previews, HTTP across the WAN link", Median(Present(wan_all)) * 1e3, Median(Present(wan_open)) * 1e3,
      Median(Present(wan_first)) * 1e3, Median(Present(bare_wan)) * 1e3,
      Median(Present(wan_all)) / Median(Present(bare_wan)), wan_failed);
  std::fflush(stdout);
}

void SceneMeasure(const Bench& bench) {
  std::printf("\n-- scene search from 1 s forward (cuts every %.0f s), after the previews are done --\n", kCutEvery);
  std::vector<std::optional<double>> fresh, indexed;
  for (int rep = 0; rep < bench.reps; ++rep) {
    std::this_thread::sleep_for(kSettle);
    SceneTimes times = OursScene(bench.clip, bench.clip_duration);
    fresh.push_back(times.fresh);
    indexed.push_back(times.indexed);
    std::printf("rep %d: found %.3f s; fresh scan %s, from the index %s\n", rep, times.found, Ms(times.fresh).c_str(),
                Ms(times.indexed).c_str());
    std::fflush(stdout);
  }
  Ratio("scene search, index vs fresh scan", indexed, "fresh", fresh, " (index/fresh)");
  std::fflush(stdout);
}

void DropMeasure(const Bench& bench) {
  std::printf("\n-- dropped frames, libmpv (software decoding, vo=null) playing the 1080p video --\n");
  std::vector<std::optional<double>> prepared_in;
  double ours_dropped = 0, alone_dropped = 0, ours_played = 0, alone_played = 0;
  for (int rep = 0; rep < bench.reps; ++rep) {
    std::this_thread::sleep_for(kSettle);
    Drops ours = OursPlaying(bench.video);
    std::this_thread::sleep_for(kSettle);
    Drops alone = DirectPlaying(bench.video, std::max(10.0, ours.seconds));
    if (ours.ready == kPoints) prepared_in.push_back(ours.seconds);
    ours_dropped += std::max(0.0, ours.frame) + std::max(0.0, ours.decoder);
    alone_dropped += std::max(0.0, alone.frame) + std::max(0.0, alone.decoder);
    ours_played += ours.played;
    alone_played += alone.played;
    std::printf(
        "rep %d: through the loopback URL %d/12 ready after %.1f s of play (first frame %s), dropped vo %.0f,"
        " decoder %.0f in %.1f s; mpv on the file alone dropped vo %.0f, decoder %.0f in %.1f s\n",
        rep, ours.ready, ours.seconds, Ms(ours.first_frame).c_str(), ours.frame, ours.decoder, ours.played, alone.frame,
        alone.decoder, alone.played);
    std::fflush(stdout);
  }
  std::printf(
      "%-34s ours %.0f frames in %.0f s played (twelve ready after %.1f s of play, median), mpv alone %.0f"
      " in %.0f s (goal: none)\n",
      "dropped frames while preparing", ours_dropped, ours_played, Median(Present(prepared_in)), alone_dropped,
      alone_played);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <cache folder> [repetitions] [measures]\n", argv[0]);
    return 2;
  }
  const std::string cache = std::filesystem::absolute(argv[1]).string();
  const int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::string chosen = argc > 3 ? std::string(",") + argv[3] + "," : ",thumbnails,previews,scenes,drops,";
  auto wanted = [&chosen](const char* measure) {
    return chosen.find(std::string(",") + measure + ",") != std::string::npos;
  };
  std::filesystem::create_directories(cache);

  // Each video sits alone in its folder, so a folder's listing has one thumbnail to make.
  const std::string media = cache + "/media", video = media + "/previews.mp4";
  const std::string clip = cache + "/cuts/cuts.mp4";
  if (!MakeLongVideo(cache, video) || !MakeCutsClip(clip)) {
    std::fprintf(stderr, "ffmpeg could not make the test videos\n");
    return 1;
  }
  const auto duration = ProbeDuration(video), clip_duration = ProbeDuration(clip);
  if (!duration || !clip_duration) {
    std::fprintf(stderr, "ffprobe could not read the test videos\n");
    return 1;
  }

  tovali::testing::Nginx nginx;
  std::filesystem::create_symlink(video, nginx.root() + "/previews.mp4");
  if (!nginx.start("")) {
    std::fprintf(stderr, "nginx did not start\n%s", nginx.error_log().c_str());
    return 1;
  }
  WanLink link(nginx.port(), LinkShape{20, 200, ""});
  if (!link.port()) {
    std::fprintf(stderr, "the WAN proxy did not start\n");
    return 1;
  }
  std::printf(
      "video: %.0f s 1080p25 H.264 3 Mbit/s + AAC, %.0f MB, keyframes every 5-10 s; cuts clip %.0f s 1080p;"
      " %d repetitions; medians\n",
      *duration, std::filesystem::file_size(video) / 1e6, *clip_duration, reps);
  TempDir scratch;
  // The file into the page cache, so the first run measured pays as the rest.
  (void)TimedRun({"cat", video, clip}, kProcessLimit);
  (void)TimedRun(ThumbnailCommand(video, scratch.path() + "/warm.jpg"), kProcessLimit);

  Bench bench;
  bench.reps = reps;
  bench.media = media;
  bench.video = video;
  bench.clip = clip;
  bench.scratch = scratch.path();
  bench.http_url = nginx.url("/previews.mp4");
  bench.wan_url = link.Url("/previews.mp4");
  bench.duration = *duration;
  bench.clip_duration = *clip_duration;
  if (wanted("thumbnails")) ThumbnailMeasure(bench);
  if (wanted("previews")) PreviewMeasure(bench);
  if (wanted("scenes")) SceneMeasure(bench);
  if (wanted("drops")) DropMeasure(bench);
  return 0;
}
