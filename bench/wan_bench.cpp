// What a person waits for across a WAN link: nginx behind an emulated link
// (tovali-wan-proxy), played by libmpv once straight from the server's URL
// and once through Tovali's loopback URL, in the same run.
//   first frame:        from the command that opens the video to playback start
//   cold seek to 70 %:  after a few seconds of play, an exact seek to a part never read
//   warm second play:   the same file opened again (Tovali's cache holds its head)
// Usage: tovali-bench-wan [repetitions] [seconds played before the seek] [trace folder]
// A trace folder keeps the proxy's connection logs, the driver's timeline and
// tovali-headless's diagnostics of every repetition.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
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
#include "wan_video.h"

namespace {

using tovali::bench::Clock;
using tovali::bench::kWanVideoSeconds;
using tovali::bench::LinkShape;
using tovali::bench::MakeWanVideo;
using tovali::bench::Median;
using tovali::bench::MpvClock;
using tovali::bench::NowMs;
using tovali::bench::WanLink;

constexpr double kSeekPercent = 70;
// Between measurements, so that the previous one's transfers have drained from the link.
constexpr auto kSettle = std::chrono::milliseconds(1500);

struct Sample {
  std::optional<double> first_frame, cold_seek, second_play;
};

class Timeline {
 public:
  explicit Timeline(const std::string& folder) {
    if (!folder.empty()) out_.open(folder + "/timeline.txt");
  }
  void Mark(const std::string& what) {
    if (out_) out_ << std::fixed << NowMs() << " " << what << "\n" << std::flush;
  }

 private:
  std::ofstream out_;
};

std::string Show(const std::optional<double>& seconds) {
  return seconds ? std::to_string(static_cast<int>(*seconds * 1000 + 0.5)) + " ms" : "failed";
}

// mpv straight from the server across the link.
Sample Direct(const std::string& url, double play_seconds, Timeline& timeline, int rep) {
  Sample sample;
  {
    MpvClock player;
    timeline.Mark("rep " + std::to_string(rep) + " direct open");
    sample.first_frame = player.Load(url, Clock::now());
    timeline.Mark("direct first-frame");
    player.Play(play_seconds);
    timeline.Mark("direct seek");
    if (sample.first_frame) sample.cold_seek = player.SeekPercent(kSeekPercent);
    timeline.Mark("direct seek-restart");
    if (!sample.cold_seek) std::fprintf(stderr, "direct: %s\n", player.Problem().c_str());
  }
  std::this_thread::sleep_for(kSettle);
  MpvClock again;
  timeline.Mark("direct second open");
  sample.second_play = again.Load(url, Clock::now());
  timeline.Mark("direct second first-frame");
  return sample;
}

// Opens `url` in tovali-headless as the shell does and plays its loopback URL;
// with tracing, the loopback traffic passes a logging proxy without delay.
std::optional<double> PlayThroughTovali(tovali::testing::Headless& program, MpvClock& player,
                                        const std::string& url, const std::string& trace_log,
                                        std::unique_ptr<WanLink>& tap, Timeline& timeline) {
  const auto start = Clock::now();
  program.send({{"action", "local"}, {"path", url}});
  auto play = program.until("play", std::chrono::seconds(30));
  if (!play) return std::nullopt;
  timeline.Mark("ours play-event");
  std::string loopback = (*play)["url"];
  if (!trace_log.empty()) {
    // "http://127.0.0.1:<port>/<token>/<key>": the tap takes the port's place.
    const std::size_t port_at = loopback.find(':', 7) + 1, path_at = loopback.find('/', port_at);
    tap = std::make_unique<WanLink>(std::stoi(loopback.substr(port_at, path_at - port_at)),
                                    LinkShape{0, 0, trace_log});
    loopback = tap->Url(loopback.substr(path_at));
  }
  return player.Load(loopback, start);
}

Sample Ours(const std::string& url, double play_seconds, const std::string& trace, Timeline& timeline, int rep) {
  Sample sample;
  tovali::TempDir data;
  std::vector<std::string> env;
  if (!trace.empty()) env.push_back("TOVALI_DEBUG=1");
  tovali::testing::Headless program({"-data-dir", data.path()}, env);
  // The desktop program is long up when a person opens a video: start the clock once the core answers.
  program.send({{"action", "ready"}});
  program.until("hosts", std::chrono::seconds(10));
  const std::string tap_log = trace.empty() ? "" : trace + "/loopback-" + std::to_string(rep) + ".log";
  {
    MpvClock player;
    std::unique_ptr<WanLink> tap;
    timeline.Mark("rep " + std::to_string(rep) + " ours open");
    sample.first_frame = PlayThroughTovali(program, player, url, tap_log, tap, timeline);
    timeline.Mark("ours first-frame");
    player.Play(play_seconds);
    timeline.Mark("ours seek");
    if (sample.first_frame) sample.cold_seek = player.SeekPercent(kSeekPercent);
    timeline.Mark("ours seek-restart");
    if (!sample.cold_seek) std::fprintf(stderr, "ours: %s\n", player.Problem().c_str());
  }
  std::this_thread::sleep_for(kSettle);
  {
    MpvClock again;
    std::unique_ptr<WanLink> tap;
    timeline.Mark("ours second open");
    sample.second_play = PlayThroughTovali(program, again, url, trace.empty() ? "" : tap_log + ".second", tap,
                                           timeline);
    timeline.Mark("ours second first-frame");
  }
  program.finish(std::chrono::seconds(10));
  if (!trace.empty()) std::ofstream(trace + "/headless-" + std::to_string(rep) + ".err") << program.errors();
  return sample;
}

void Report(const char* what, const std::vector<Sample>& ours, const std::vector<Sample>& direct,
            std::optional<double> Sample::*field, const char* goal) {
  std::vector<double> a, b;
  for (const auto& s : ours) if (s.*field) a.push_back(*(s.*field));
  for (const auto& s : direct) if (s.*field) b.push_back(*(s.*field));
  if (a.empty() || b.empty()) {
    std::printf("%-18s failed (ours %zu, mpv direct %zu samples)\n", what, a.size(), b.size());
    return;
  }
  const double x = Median(a), y = Median(b);
  std::printf("%-18s ours %4.0f ms  mpv direct %4.0f ms  ratio %.2f (goal <= %s)  [%zu/%zu runs]\n", what, x * 1e3,
              y * 1e3, x / y, goal, a.size(), b.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const double play_seconds = argc > 2 ? std::atof(argv[2]) : 1.0;
  const std::string trace = argc > 3 ? argv[3] : "";
  if (!trace.empty()) std::filesystem::create_directories(trace);

  tovali::testing::Nginx nginx;
  if (!MakeWanVideo(nginx.root() + "/wan.mp4")) {
    std::fprintf(stderr, "ffmpeg could not make the test video\n");
    return 1;
  }
  if (!nginx.start("")) {
    std::fprintf(stderr, "nginx did not start\n%s", nginx.error_log().c_str());
    return 1;
  }
  WanLink link(nginx.port(), LinkShape{20, 200, trace.empty() ? "" : trace + "/wan.log"});
  if (!link.port()) {
    std::fprintf(stderr, "the WAN proxy did not start\n");
    return 1;
  }
  const std::string url = link.Url("/wan.mp4");
  std::printf("link: 20 ms each way (40 ms round trip), 200 Mbit/s per direction shared; video %d s 720p, %.0f MB;"
              " seek after %.1f s of play\n",
              kWanVideoSeconds, std::filesystem::file_size(nginx.root() + "/wan.mp4") / 1e6, play_seconds);

  Timeline timeline(trace);
  std::vector<Sample> ours, direct;
  for (int rep = 0; rep < reps; ++rep) {
    direct.push_back(Direct(url, play_seconds, timeline, rep));
    std::this_thread::sleep_for(kSettle);
    ours.push_back(Ours(url, play_seconds, trace, timeline, rep));
    std::this_thread::sleep_for(kSettle);
    std::printf("rep %d: first frame %s / %s, cold seek %s / %s, second play %s / %s (ours / mpv direct)\n", rep,
                Show(ours.back().first_frame).c_str(), Show(direct.back().first_frame).c_str(),
                Show(ours.back().cold_seek).c_str(), Show(direct.back().cold_seek).c_str(),
                Show(ours.back().second_play).c_str(), Show(direct.back().second_play).c_str());
    std::fflush(stdout);
  }
  std::printf("medians of %d runs:\n", reps);
  Report("first frame", ours, direct, &Sample::first_frame, "1.0");
  Report("cold seek to 70 %", ours, direct, &Sample::cold_seek, "1.0");
  Report("warm second play", ours, direct, &Sample::second_play, "0.5");
  return 0;
}
