// AirPlay preparation and the LAN server, timed through tovali-headless
// against ffprobe, ffmpeg and nginx run directly, in the same run:
//   ready: from "airplay-prepare" to "airplay-ready" for an MP4 served as it
//     is and a 10-minute 1080p MKV repackaged to HLS, each from a local file
//     and from nginx across the emulated WAN link of run-wan; ffprobe alone
//     on the same input for context (no peer does the same preparation)
//   repackaging: the MKV's whole HLS preparation, until the presentation's
//     media playlist carries its end tag, against a bare ffmpeg stream copy
//     to HLS of the same input, as real-time factors
//   receivers: 8 receivers at once reading the finished presentation's
//     playlists and every segment, and ranges of a direct MP4, against nginx
//     serving the same files to 8 clients
// Usage: tovali-bench-airplay <cache folder> [repetitions] [measures]
// measures: a comma-separated choice of prepare,receivers (both by default).
// The generated videos are kept in the cache folder between runs.
//
// The LAN server listens on the address of an Ethernet interface, so before
// anything starts this moves into a network namespace of its own with a
// made-up veth link "eth0" on a private address; every child (the cores,
// nginx, the proxy, ffmpeg) inherits it. It refuses to run when that fails.
#include <curl/curl.h>
#include <net/if.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "airplay_media.h"
#include "bench_support.h"
#include "fixtures/nginx.h"
#include "headless.h"
#include "private_network.h"
#include "receivers.h"
#include "temp_dir.h"
#include "wan_link.h"

namespace {

using nlohmann::json;
using tovali::TempDir;
using tovali::bench::Clock;
using tovali::bench::LinkShape;
using tovali::bench::Median;
using tovali::bench::Present;
using tovali::bench::ReceiverLoad;
using tovali::bench::ReceiverRequest;
using tovali::bench::Seconds;
using tovali::bench::Shell;
using tovali::bench::TimedRun;
using tovali::bench::WanLink;
using tovali::testing::Headless;
using namespace std::chrono_literals;

// The made-up link's address, and so the LAN server's; the gateway is never there.
constexpr const char* kLanAddress = "10.0.2.7";
constexpr auto kProcessLimit = 300s;
constexpr auto kReadyLimit = 120s;
constexpr auto kWholeLimit = 600s;
constexpr auto kPollEvery = 100ms;
constexpr int kReceivers = 8;
constexpr int kRangesPerReceiver = 4;
constexpr std::int64_t kRangeBytes = 1 << 20;
constexpr auto kRequestLimit = 60s;
// Between measurements, so that one's leftover work does not land in the next.
constexpr auto kSettle = 1s;

// The core's compatibility probe (src/delivery/media.cpp ProbeArgs).
std::vector<std::string> ProbeCommand(const std::string& input) {
  return {"ffprobe", "-v", "error", "-threads", "1", "-probesize", "4194304", "-analyzeduration", "3000000",
          "-rw_timeout", "20000000", "-show_entries",
          "format=format_name,duration:stream=index,codec_type,codec_name,pix_fmt,profile,level,width,height,"
          "channels:stream_disposition=attached_pic,default,forced:stream_tags=language,title,handler_name",
          "-of", "json", input};
}

// The core's repackaging command (src/delivery/hls_args.cpp) for the MKV's
// three tracks: picture and sound to HLS, the SubRip track to WebVTT.
std::vector<std::string> CoreHlsCommand(const std::string& input, const std::string& folder) {
  return {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-threads", "1", "-rw_timeout",
          "20000000", "-copyts", "-start_at_zero", "-i", input, "-map", "0:0", "-map", "0:1", "-c", "copy", "-sn",
          "-map_metadata", "-1", "-avoid_negative_ts", "disabled", "-f", "hls", "-hls_time", "6",
          "-hls_playlist_type", "event", "-hls_flags", "independent_segments+temp_file", "-hls_segment_options",
          "mpegts_copyts=1", "-hls_segment_filename", folder + "/seg-%06d.ts", folder + "/raw.m3u8", "-map", "0:2",
          "-c:s", "webvtt", "-f", "webvtt", "-flush_packets", "1", folder + "/caption-0.vtt"};
}

// A bare stream copy of the picture and sound to HLS in 6 s segments.
std::vector<std::string> HlsCopyCommand(const std::string& input, const std::string& folder) {
  return {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", input, "-map", "0:v", "-map", "0:a", "-c", "copy",
          "-f", "hls", "-hls_time", "6", "-hls_playlist_type", "event", "-hls_segment_filename",
          folder + "/seg-%06d.ts", folder + "/raw.m3u8"};
}

// Loopback only, then one made-up Ethernet link on a private address with a
// default route through it, as a computer on a home network has; the pair's
// other end leads nowhere.
bool EnterPrivateLan() {
  if (!tovali::testing::EnterLoopbackOnlyNetwork()) return false;
  if (!Shell("ip link add eth0 type veth peer name peth0 && ip link set eth0 up && ip link set peth0 up && "
             "ip addr add " + std::string(kLanAddress) + "/24 dev eth0 && ip route add default via 10.0.2.1 dev eth0")) {
    return false;
  }
  const std::set<std::string> allowed = {"lo", "eth0", "peth0"};
  struct if_nameindex* names = ::if_nameindex();
  if (names == nullptr) return false;
  bool only = true;
  for (struct if_nameindex* name = names; name->if_index != 0; ++name) only = only && allowed.count(name->if_name);
  ::if_freenameindex(names);
  return only;
}

// A core as the desktop program has it when a person opens something: up, its profile answered.
struct Core {
  TempDir data;
  Headless program{{"-data-dir", data.path()}};
  Core() {
    program.send({{"action", "ready"}});
    program.until("hosts", 10s);
  }
  ~Core() { program.finish(20s); }
};

struct Preparation {
  std::optional<double> ready;     // from the command to "airplay-ready"
  std::optional<double> complete;  // to the end tag in the media playlist; HLS only
  std::string mode, url, problem;
};

const Clock::time_point g_started = Clock::now();
// Every event with its time on standard error, when TOVALI_AIRPLAY_BENCH_LOG is set.
const bool g_log = std::getenv("TOVALI_AIRPLAY_BENCH_LOG") != nullptr;

std::chrono::milliseconds Left(Clock::time_point end) {
  return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
}

std::optional<json> Next(Headless& program, std::chrono::milliseconds timeout) {
  auto event = program.next(timeout);
  if (event && g_log) std::fprintf(stderr, "%8.3f %.300s\n", Seconds(g_started), event->dump().c_str());
  return event;
}

// The next event of one of `types` before `end`.
std::optional<json> Until(Headless& program, const std::set<std::string>& types, Clock::time_point end) {
  while (Clock::now() < end) {
    auto event = Next(program, Left(end));
    if (!event) return std::nullopt;
    if (types.count(event->value("type", ""))) return event;
  }
  return std::nullopt;
}

std::string Beside(const std::string& url, const std::string& name) {
  return url.substr(0, url.rfind('/') + 1) + name;
}

// Opens `target`, asks for AirPlay with the clock started at the command,
// and, with `whole`, follows an HLS presentation until its media playlist
// ends. The player reports it has not loaded, so the folder's thumbnail is
// made first (as it has been long before a person turns AirPlay on) and no
// seek previews compete with the preparation; the buffer ahead counts from 0 s.
Preparation Prepare(Core& core, const std::string& target, bool whole) {
  Preparation p;
  core.program.send({{"action", "local"}, {"path", target}});
  std::optional<json> play;
  bool thumbnail = false;
  for (const auto end = Clock::now() + 30s; !play || !thumbnail;) {
    auto event = Until(core.program, {"play", "thumbnail"}, end);
    if (!event) break;
    if (event->value("type", "") == "thumbnail") thumbnail = true;
    if (event->value("type", "") != "play") continue;
    play = event;
    core.program.send({{"action", "metrics"},
                       {"session", (*play)["session"]},
                       {"loaded", false},
                       {"playing", false},
                       {"buffered", 0},
                       {"position", 0},
                       {"duration", 0}});
  }
  if (!play || !thumbnail) {
    p.problem = std::string(play ? "no thumbnail" : "no play event") + "; " + core.program.errors();
    return p;
  }
  std::this_thread::sleep_for(kSettle);
  const auto start = Clock::now();
  if (g_log) std::fprintf(stderr, "%8.3f airplay-prepare %s\n", Seconds(g_started), target.c_str());
  core.program.send({{"action", "airplay-prepare"}, {"session", (*play)["session"]}, {"query", 1}, {"enabled", false}});
  auto outcome = Until(core.program, {"airplay-ready", "airplay-error"}, start + kReadyLimit);
  if (!outcome || outcome->value("type", "") != "airplay-ready") {
    p.problem = outcome ? outcome->value("text", "") : "no answer to airplay-prepare";
    return p;
  }
  p.ready = Seconds(start);
  p.mode = (*outcome)["mode"];
  p.url = (*outcome)["url"];
  if (!p.url.starts_with(std::string("http://") + kLanAddress + ":")) {
    p.problem = "served outside the made-up link: " + p.url;
    p.ready.reset();
    return p;
  }
  if (!whole || p.mode != "hls-remux") return p;
  const std::string playlist = Beside(p.url, "video.m3u8");
  const auto end = start + kWholeLimit;
  while (Clock::now() < end) {
    if (tovali::bench::FetchText(playlist, 10s).find("#EXT-X-ENDLIST") != std::string::npos) {
      p.complete = Seconds(start);
      return p;
    }
    if (auto event = Next(core.program, kPollEvery); event && event->value("type", "") == "airplay-error") {
      p.problem = event->value("text", "");
      return p;
    }
  }
  p.problem = "the media playlist did not end";
  return p;
}

std::string Ms(const std::optional<double>& seconds) {
  return seconds ? std::to_string(static_cast<int>(*seconds * 1000 + 0.5)) + " ms" : "failed";
}

// What every measure works on.
struct Bench {
  int reps = 3;
  std::string mp4, mkv, wan_mp4, wan_mkv, scratch;
  double duration = 0;
};

// One input's figures over the repetitions.
struct Input {
  Input(const char* what, std::string target, bool hls) : what(what), target(std::move(target)), hls(hls) {}
  const char* what;
  std::string target;  // a path or URL, the same for us, ffprobe and ffmpeg
  bool hls;
  std::vector<std::optional<double>> ready, probe, complete, copy, command;
};

void Report(const Preparation& p, const char* what) {
  if (!p.problem.empty()) std::printf("  %s: %s\n", what, p.problem.c_str());
}

void PrepareMeasure(const Bench& bench) {
  std::printf("\n-- from \"airplay-prepare\" to \"airplay-ready\"; the MKV's whole preparation --\n");
  std::vector<Input> inputs = {{"direct MP4, local file", bench.mp4, false},
                               {"MKV to HLS, local file", bench.mkv, true},
                               {"direct MP4, nginx across the WAN link", bench.wan_mp4, false},
                               {"MKV to HLS, nginx across the WAN link", bench.wan_mkv, true}};
  const std::string copy_folder = bench.scratch + "/copy";
  for (int rep = 0; rep < bench.reps; ++rep) {
    for (Input& input : inputs) {
      std::this_thread::sleep_for(kSettle);
      input.probe.push_back(TimedRun(ProbeCommand(input.target), kProcessLimit));
      std::this_thread::sleep_for(kSettle);
      Preparation ours;
      {
        Core core;
        ours = Prepare(core, input.target, input.hls);
      }
      input.ready.push_back(ours.ready);
      Report(ours, input.what);
      std::printf("rep %d: %-38s ready %s (%s), ffprobe %s", rep, input.what, Ms(ours.ready).c_str(),
                  ours.mode.c_str(), Ms(input.probe.back()).c_str());
      if (input.hls) {
        std::filesystem::remove_all(copy_folder);
        std::filesystem::create_directories(copy_folder);
        std::this_thread::sleep_for(kSettle);
        input.copy.push_back(TimedRun(HlsCopyCommand(input.target, copy_folder), kProcessLimit));
        std::filesystem::remove_all(copy_folder);
        std::filesystem::create_directories(copy_folder);
        std::this_thread::sleep_for(kSettle);
        input.command.push_back(TimedRun(CoreHlsCommand(input.target, copy_folder), kProcessLimit));
        input.complete.push_back(ours.complete);
        std::printf("; whole %s, bare ffmpeg copy %s, the core's ffmpeg command alone %s", Ms(ours.complete).c_str(),
                    Ms(input.copy.back()).c_str(), Ms(input.command.back()).c_str());
      }
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  std::filesystem::remove_all(copy_folder);
  for (const Input& input : inputs) {
    const auto ours = Present(input.ready), probe = Present(input.probe);
    if (ours.empty() || probe.empty()) {
      std::printf("%-40s failed (ours %zu, ffprobe %zu samples)\n", input.what, ours.size(), probe.size());
      continue;
    }
    std::printf("%-40s ours %6.0f ms  ffprobe %5.0f ms  ratio %.2f (context, no peer)  [%zu/%zu runs]\n",
                input.what, Median(ours) * 1e3, Median(probe) * 1e3, Median(ours) / Median(probe), ours.size(),
                probe.size());
  }
  for (const Input& input : inputs) {
    if (!input.hls) continue;
    const auto ours = Present(input.complete), copy = Present(input.copy);
    if (ours.empty() || copy.empty()) {
      std::printf("repackaging, %-27s failed (ours %zu, ffmpeg %zu samples)\n", input.what, ours.size(), copy.size());
      continue;
    }
    const double ours_factor = bench.duration / Median(ours), copy_factor = bench.duration / Median(copy);
    std::printf(
        "repackaging, %-27s ours %.1fx real time (%.1f s from the command)  ffmpeg copy %.1fx (%.1f s)  ratio %.2f"
        " (goal >= 0.9)  [%zu/%zu runs]\n",
        input.what, ours_factor, Median(ours), copy_factor, Median(copy), ours_factor / copy_factor, ours.size(),
        copy.size());
    if (const auto command = Present(input.command); !command.empty()) {
      std::printf("%-40s the core's ffmpeg command alone %.1fx (%.1f s)\n", "", bench.duration / Median(command),
                  Median(command));
    }
  }
  std::fflush(stdout);
}

// The finished preparation's folder in a core's data folder: the one whose raw playlist ended.
std::string PreparationFolder(const std::string& data) {
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(data, error);
       it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (error) break;
    if (it->path().filename() != "raw.m3u8") continue;
    std::ifstream in(it->path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find("#EXT-X-ENDLIST") != std::string::npos) return it->path().parent_path().string();
  }
  return {};
}

std::vector<std::string> SegmentNames(const std::string& playlist) {
  std::vector<std::string> names;
  std::size_t at = 0;
  while (at < playlist.size()) {
    std::size_t end = playlist.find('\n', at);
    if (end == std::string::npos) end = playlist.size();
    const std::string line = playlist.substr(at, end - at);
    if (!line.empty() && line[0] != '#') names.push_back(line);
    at = end + 1;
  }
  return names;
}

// What one server is asked for by the eight receivers.
struct Served {
  std::string playlists;  // the folder URL the three playlists and the segments are under
  std::string video;      // the direct MP4
};

// Each receiver reads the three playlists and every segment in order, with
// a 1 MiB range of the MP4 after each quarter of them, at places of its own.
std::vector<std::vector<ReceiverRequest>> Plan(const Served& served, const std::vector<std::string>& lists,
                                               const std::vector<std::int64_t>& list_sizes,
                                               const std::vector<std::string>& segments,
                                               const std::vector<std::int64_t>& segment_sizes,
                                               std::int64_t video_size) {
  std::vector<std::vector<ReceiverRequest>> plan(kReceivers);
  const std::size_t every = std::max<std::size_t>(1, segments.size() / kRangesPerReceiver);
  for (int r = 0; r < kReceivers; ++r) {
    for (std::size_t i = 0; i < lists.size(); ++i) plan[r].push_back({served.playlists + lists[i], "", list_sizes[i]});
    int ranges = 0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      plan[r].push_back({served.playlists + segments[i], "", segment_sizes[i]});
      if ((i + 1) % every == 0 && ranges < kRangesPerReceiver) {
        const int slot = (r * kRangesPerReceiver + ranges) * 13 % (kReceivers * kRangesPerReceiver);
        const std::int64_t offset =
            (video_size - kRangeBytes) / (kReceivers * kRangesPerReceiver) * slot / 4096 * 4096;
        plan[r].push_back(
            {served.video, std::to_string(offset) + "-" + std::to_string(offset + kRangeBytes - 1), kRangeBytes});
        ++ranges;
      }
    }
  }
  return plan;
}

double MiBs(const ReceiverLoad& load) { return load.seconds > 0 ? load.bytes / load.seconds / 1048576 : 0; }

void PrintLoad(const char* who, const ReceiverLoad& load) {
  std::printf("  %-6s %d requests, %d answered 503, %d failed, %.0f MiB in %.2f s = %.0f MiB/s, slowest %.0f ms (%s)\n",
              who, load.requests, load.refused, load.failed, load.bytes / 1048576.0, load.seconds, MiBs(load),
              load.slowest * 1e3, load.slowest_url.c_str());
  if (!load.first_failure.empty()) std::printf("         first failure: %s\n", load.first_failure.c_str());
}

void ReceiverMeasure(const Bench& bench, const tovali::testing::Nginx& nginx) {
  std::printf("\n-- %d receivers at once: playlists, every segment and %d ranges of the direct MP4 each --\n",
              kReceivers, kRangesPerReceiver);
  // One presentation per core at a time, so the HLS one and the direct one come from two cores.
  Core hls_core, direct_core;
  const Preparation hls = Prepare(hls_core, bench.mkv, true);
  const Preparation direct = Prepare(direct_core, bench.mp4, false);
  if (!hls.complete || !direct.ready || direct.mode != "direct") {
    std::printf("receivers: the presentations were not prepared (%s; %s)\n", hls.problem.c_str(),
                direct.problem.c_str());
    return;
  }
  const std::vector<std::string> lists = {"master.m3u8", "video.m3u8", "sub-0.m3u8"};
  std::vector<std::int64_t> list_sizes;
  const std::string copies = nginx.root() + "/lan";
  std::filesystem::remove_all(copies);
  std::filesystem::create_directories(copies);
  std::string video_list;
  for (const std::string& name : lists) {
    const std::string text = tovali::bench::FetchText(Beside(hls.url, name), 10s);
    if (name == "video.m3u8") video_list = text;
    std::ofstream(copies + "/" + name) << text;
    list_sizes.push_back(static_cast<std::int64_t>(text.size()));
  }
  const std::string folder = PreparationFolder(hls_core.data.path());
  const std::vector<std::string> segments = SegmentNames(video_list);
  if (folder.empty() || segments.empty() || list_sizes[0] == 0 || list_sizes[2] == 0) {
    std::printf("receivers: the finished presentation could not be read (folder '%s', %zu segments)\n",
                folder.c_str(), segments.size());
    return;
  }
  // nginx serves the very files the core serves.
  std::vector<std::int64_t> segment_sizes;
  std::int64_t segment_bytes = 0;
  for (const std::string& name : segments) {
    std::filesystem::create_symlink(folder + "/" + name, copies + "/" + name);
    segment_sizes.push_back(static_cast<std::int64_t>(std::filesystem::file_size(folder + "/" + name)));
    segment_bytes += segment_sizes.back();
  }
  const auto video_size = static_cast<std::int64_t>(std::filesystem::file_size(bench.mp4));
  const auto ours = Plan({Beside(hls.url, ""), direct.url}, lists, list_sizes, segments, segment_sizes, video_size);
  const auto theirs = Plan({nginx.url("/lan/"), nginx.url("/airplay.mp4")}, lists, list_sizes, segments,
                           segment_sizes, video_size);
  std::printf("presentation: %zu segments, %.0f MiB; each receiver makes %zu requests\n", segments.size(),
              segment_bytes / 1048576.0, ours[0].size());
  std::vector<double> ours_rate, nginx_rate, ours_slowest, nginx_slowest;
  int refused = 0, failed = 0, requests = 0;
  for (int rep = 0; rep < bench.reps; ++rep) {
    std::this_thread::sleep_for(kSettle);
    const ReceiverLoad a = tovali::bench::RunReceivers(ours, kRequestLimit);
    std::this_thread::sleep_for(kSettle);
    const ReceiverLoad b = tovali::bench::RunReceivers(theirs, kRequestLimit);
    std::printf("rep %d:\n", rep);
    PrintLoad("ours", a);
    PrintLoad("nginx", b);
    std::fflush(stdout);
    requests += a.requests;
    refused += a.refused;
    failed += a.failed;
    ours_rate.push_back(MiBs(a));
    nginx_rate.push_back(MiBs(b));
    ours_slowest.push_back(a.slowest);
    nginx_slowest.push_back(b.slowest);
  }
  std::printf("%-40s ours %.0f MiB/s  nginx %.0f MiB/s  ratio %.2f\n", "8 receivers, throughput", Median(ours_rate),
              Median(nginx_rate), Median(ours_rate) / Median(nginx_rate));
  std::printf("%-40s ours %.0f ms  nginx %.0f ms (slowest of all runs)\n", "8 receivers, slowest request",
              *std::max_element(ours_slowest.begin(), ours_slowest.end()) * 1e3,
              *std::max_element(nginx_slowest.begin(), nginx_slowest.end()) * 1e3);
  std::printf("%-40s %d requests to the LAN server, %d answered 503 (goal none), %d failed otherwise\n",
              "8 receivers, refusals", requests, refused, failed);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <cache folder> [repetitions] [measures]\n", argv[0]);
    return 2;
  }
  if (!EnterPrivateLan()) {
    std::fprintf(stderr,
                 "FATAL: the AirPlay benchmark must run in a private network namespace with a made-up link "
                 "(root or CAP_SYS_ADMIN, and the ip tool); refusing to serve on a real network\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  ::signal(SIGPIPE, SIG_IGN);
  const std::string cache = std::filesystem::absolute(argv[1]).string();
  const int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::string chosen = argc > 3 ? std::string(",") + argv[3] + "," : ",prepare,receivers,";
  auto wanted = [&chosen](const char* measure) {
    return chosen.find(std::string(",") + measure + ",") != std::string::npos;
  };
  std::filesystem::create_directories(cache);

  // Each video sits alone in its folder, so opening it makes one thumbnail.
  const std::string mp4 = cache + "/media/direct/airplay.mp4", mkv = cache + "/media/hls/airplay.mkv";
  std::filesystem::create_directories(cache + "/media/direct");
  std::filesystem::create_directories(cache + "/media/hls");
  if (!tovali::bench::MakeAirPlayVideos(cache, mp4, mkv)) {
    std::fprintf(stderr, "ffmpeg could not make the test videos\n");
    return 1;
  }
  const auto duration = tovali::bench::ProbeDuration(mkv);
  if (!duration) {
    std::fprintf(stderr, "ffprobe could not read the test videos\n");
    return 1;
  }

  tovali::testing::Nginx nginx;
  std::filesystem::create_symlink(mp4, nginx.root() + "/airplay.mp4");
  std::filesystem::create_symlink(mkv, nginx.root() + "/airplay.mkv");
  // Served as run-stream's nginx serves: from the page cache by sendfile, no access log.
  if (!nginx.start("    sendfile on;\n    tcp_nopush on;\n    access_log off;\n")) {
    std::fprintf(stderr, "nginx did not start\n%s", nginx.error_log().c_str());
    return 1;
  }
  WanLink link(nginx.port(), LinkShape{20, 200, ""});
  if (!link.port()) {
    std::fprintf(stderr, "the WAN proxy did not start\n");
    return 1;
  }
  std::printf(
      "videos: %.0f s 1080p25 H.264 3 Mbit/s + AAC, MP4 %.0f MB and MKV %.0f MB (+ SubRip); LAN address %s on a"
      " made-up veth link; %d repetitions; medians\n",
      *duration, std::filesystem::file_size(mp4) / 1e6, std::filesystem::file_size(mkv) / 1e6, kLanAddress, reps);
  TempDir scratch;
  // The files into the page cache, so the first run measured pays as the rest.
  (void)TimedRun({"cat", mp4, mkv}, kProcessLimit);

  Bench bench;
  bench.reps = reps;
  bench.mp4 = mp4;
  bench.mkv = mkv;
  bench.wan_mp4 = link.Url("/airplay.mp4");
  bench.wan_mkv = link.Url("/airplay.mkv");
  bench.scratch = scratch.path();
  bench.duration = *duration;
  if (wanted("prepare")) PrepareMeasure(bench);
  if (wanted("receivers")) ReceiverMeasure(bench, nginx);
  return 0;
}
