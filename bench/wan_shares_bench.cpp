// What a person waits for when the video lies on a file share across a WAN
// link: smbd and Apache's WebDAV, each behind its own emulated link
// (tovali-wan-proxy), played by libmpv through Tovali's loopback URL, against
// libmpv playing the WebDAV URL straight through the same link, in the same run.
//   first frame:        from the "play" command of a file in a share already
//                       connected and listed, to playback start; for mpv, from
//                       its open command
//   cold seek to 70 %:  after a few seconds of play, an exact seek to a part never read
// mpv cannot play SMB itself and a kernel CIFS mount is not available here,
// so the WebDAV URL is the reference for both.
// Usage: tovali-bench-wan-shares [repetitions] [seconds played before the seek] [trace folder]
// A trace folder keeps the two proxies' connection logs.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "fixtures/apache_dav.h"
#include "headless.h"
#include "mpv_clock.h"
#include "smbd.h"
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
using tovali::bench::Seconds;
using tovali::bench::WanLink;
using tovali::testing::ApacheDav;
using tovali::testing::Smbd;

constexpr double kSeekPercent = 70;
// Between measurements, so that the previous one's transfers have drained from the link.
constexpr auto kSettle = std::chrono::milliseconds(1500);
constexpr const char* kVideoName = "wan.mp4";

struct Sample {
  std::optional<double> connect, first_frame, cold_seek;
};

std::string Show(const std::optional<double>& seconds) {
  return seconds ? std::to_string(static_cast<int>(*seconds * 1000 + 0.5)) + " ms" : "failed";
}

// Plays `url` from `since` and seeks after `play_seconds` of play.
void PlayAndSeek(MpvClock& player, const std::string& url, Clock::time_point since, double play_seconds,
                 Sample& sample, const char* who) {
  sample.first_frame = player.Load(url, since);
  if (!sample.first_frame) {
    std::fprintf(stderr, "%s: %s\n", who, player.Problem().c_str());
    return;
  }
  player.Play(play_seconds);
  sample.cold_seek = player.SeekPercent(kSeekPercent);
  if (!sample.cold_seek) std::fprintf(stderr, "%s: %s\n", who, player.Problem().c_str());
}

// mpv straight from Apache across the link, logging in with the URL's user and password.
Sample Direct(const std::string& url, double play_seconds) {
  Sample sample;
  MpvClock player;
  PlayAndSeek(player, url, Clock::now(), play_seconds, sample, "mpv direct");
  return sample;
}

// Connects to a share as the Connect dialog does, waits for its listing, then
// plays `path` in it through the loopback URL, the clock starting at "play".
Sample Ours(const nlohmann::json& config, const std::string& path, double play_seconds, const char* who) {
  Sample sample;
  tovali::TempDir data;
  tovali::testing::Headless program({"-data-dir", data.path()});
  program.send({{"action", "ready"}});
  program.until("hosts", std::chrono::seconds(10));
  const auto connect_start = Clock::now();
  program.send({{"action", "connect"}, {"config", config}});
  if (!program.until("listing", std::chrono::seconds(30))) {
    std::fprintf(stderr, "%s: no listing\n%s", who, program.errors().c_str());
    return sample;
  }
  sample.connect = Seconds(connect_start);
  {
    MpvClock player;
    const auto start = Clock::now();
    program.send({{"action", "play"}, {"path", path}});
    auto play = program.until("play", std::chrono::seconds(30));
    if (!play) {
      std::fprintf(stderr, "%s: no play event\n%s", who, program.errors().c_str());
      return sample;
    }
    PlayAndSeek(player, (*play)["url"], start, play_seconds, sample, who);
  }
  program.finish(std::chrono::seconds(10));
  return sample;
}

std::vector<double> Values(const std::vector<Sample>& samples, std::optional<double> Sample::*field) {
  std::vector<double> values;
  for (const auto& s : samples) if (s.*field) values.push_back(*(s.*field));
  return values;
}

void Report(const char* what, const std::vector<Sample>& smb, const std::vector<Sample>& webdav,
            const std::vector<Sample>& direct, std::optional<double> Sample::*field) {
  const auto a = Values(smb, field), b = Values(webdav, field), c = Values(direct, field);
  if (c.empty()) {
    std::printf("%-18s failed for mpv direct\n", what);
    return;
  }
  const double reference = Median(c);
  auto ours = [&](const std::vector<double>& values) {
    if (values.empty()) return std::string("failed");
    char text[64];
    std::snprintf(text, sizeof text, "%4.0f ms (%.2f)", Median(values) * 1e3, Median(values) / reference);
    return std::string(text);
  };
  std::printf("%-18s SMB %s  WebDAV %s  mpv direct WebDAV %4.0f ms  (goal <= 1.10)  [%zu/%zu/%zu runs]\n", what,
              ours(a).c_str(), ours(b).c_str(), reference * 1e3, a.size(), b.size(), c.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const double play_seconds = argc > 2 ? std::atof(argv[2]) : 1.0;
  const std::string trace = argc > 3 ? argv[3] : "";
  if (!trace.empty()) std::filesystem::create_directories(trace);

  Smbd smbd;
  ApacheDav apache;
  const std::string video = smbd.folder("files") + "/" + kVideoName;
  if (!MakeWanVideo(video)) {
    std::fprintf(stderr, "ffmpeg could not make the test video\n");
    return 1;
  }
  std::filesystem::copy_file(video, apache.share() + "/" + kVideoName);
  apache.hand_over();

  WanLink smb_link(smbd.port(), LinkShape{20, 200, trace.empty() ? "" : trace + "/smb-link.log"});
  const std::string apache_root = apache.url("");  // "http://127.0.0.1:<port>"
  WanLink dav_link(std::stoi(apache_root.substr(apache_root.rfind(':') + 1)),
                   LinkShape{20, 200, trace.empty() ? "" : trace + "/webdav-link.log"});
  if (!smb_link.port() || !dav_link.port()) {
    std::fprintf(stderr, "the WAN proxy did not start\n");
    return 1;
  }
  // ffmpeg decodes the URL's user information, so the space in the password is written as %20.
  std::string password = ApacheDav::kPassword;
  password.replace(password.find(' '), 1, "%20");
  const std::string direct_url = "http://" + std::string(ApacheDav::kUser) + ":" + password + "@" +
                                 dav_link.Url("/basic/" + std::string(kVideoName)).substr(7);
  const nlohmann::json smb_config = {{"protocol", "smb"},       {"host", "127.0.0.1"},
                                     {"port", smb_link.port()}, {"user", Smbd::user()},
                                     {"password", Smbd::password()}, {"path", "/files"},
                                     {"remember", false}};
  const nlohmann::json dav_config = {{"protocol", "webdav"}, {"source", dav_link.Url("/basic/")},
                                     {"user", ApacheDav::kUser}, {"password", ApacheDav::kPassword},
                                     {"remember", false}};

  std::printf("link: 20 ms each way (40 ms round trip), 200 Mbit/s per direction shared, one link per server;"
              " video %d s 720p, %.0f MB; seek after %.1f s of play\n",
              kWanVideoSeconds, std::filesystem::file_size(video) / 1e6, play_seconds);
  std::printf("reference: libmpv playing the WebDAV URL (Basic login) through the same link, its first request sent"
              " without the login and answered 401; mpv has no SMB of its own and a kernel CIFS mount is not"
              " available in this container\n");
  std::printf("ours: the clock starts at the \"play\" command, the share connected and listed before it\n");

  std::vector<Sample> smb, webdav, direct;
  for (int rep = 0; rep < reps; ++rep) {
    direct.push_back(Direct(direct_url, play_seconds));
    std::this_thread::sleep_for(kSettle);
    smb.push_back(Ours(smb_config, std::string("/files/") + kVideoName, play_seconds, "SMB"));
    std::this_thread::sleep_for(kSettle);
    webdav.push_back(Ours(dav_config, std::string("/") + kVideoName, play_seconds, "WebDAV"));
    std::this_thread::sleep_for(kSettle);
    std::printf("rep %d: first frame %s / %s / %s, cold seek %s / %s / %s (SMB / WebDAV / mpv direct);"
                " connect and list %s / %s\n",
                rep, Show(smb.back().first_frame).c_str(), Show(webdav.back().first_frame).c_str(),
                Show(direct.back().first_frame).c_str(), Show(smb.back().cold_seek).c_str(),
                Show(webdav.back().cold_seek).c_str(), Show(direct.back().cold_seek).c_str(),
                Show(smb.back().connect).c_str(), Show(webdav.back().connect).c_str());
    std::fflush(stdout);
  }
  std::printf("medians of %d runs (ours: time and ratio to mpv direct):\n", reps);
  Report("first frame", smb, webdav, direct, &Sample::first_frame);
  Report("cold seek to 70 %", smb, webdav, direct, &Sample::cold_seek);
  const auto smb_connect = Values(smb, &Sample::connect), dav_connect = Values(webdav, &Sample::connect);
  std::printf("%-18s SMB %4.0f ms  WebDAV %4.0f ms  (context: before the clock starts)\n", "connect and list",
              Median(smb_connect) * 1e3, Median(dav_connect) * 1e3);
  return 0;
}
