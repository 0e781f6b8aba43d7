// Torrent streaming against plain clients, all fed by the same aria2c seeder
// on loopback with a generated H.264 video:
//   ours        tovali-headless opens the magnet link, prepares the video and
//               serves it through its loopback URL; the clock starts at the
//               "torrent" command and the bytes are read with HTTP ranges
//   libtorrent  tovali-bench-raw-torrent, a sequential download with the
//               engine's settings (TCP dialling) and nothing of the player
//               around it; once more with libtorrent's default of dialling
//               uTP first ("libtorrent uTP"), which costs the uTP connect
//               time-out on aria2c, a TCP-only peer
//   webtorrent  webtorrent-cli downloading into a folder, when it is installed
// Measured: the first 4 MiB, 4 MiB at 70 % asked for right after them (a
// seek into data nobody has asked for), the whole file, peak resident memory.
// Then a minute of playback of an 80 Mbit/s video from a seeder held to
// 150 Mbit/s: libmpv with the shell's options plays our loopback URL and
// counts the pauses to buffer after the first frame, with libmpv playing the
// same file from disk beside it (torrent_playback.h).
//
// Usage: tovali-bench-torrent <size> <cache folder> <webtorrent program or -> [runs]
//
// A torrent engine contacts DHT nodes and trackers on the internet by
// default, so the first thing this does is move into a network namespace of
// its own where only loopback exists; every child (the seeder, the engines)
// inherits it. It refuses to run when that fails.
#include <curl/curl.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libtorrent/torrent_info.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "headless.h"
#include "seeder.h"
#include "torrent_playback.h"
#include "private_network.h"
#include "temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
using tovali::bench::Shell;
using tovali::testing::peak_resident_bytes;
using tovali::testing::read_file;
using tovali::testing::SpawnLogged;

constexpr std::int64_t kRegion = 4 << 20;
constexpr int kPieceLog2 = 20;
constexpr auto kGiveUp = std::chrono::minutes(10);
// The high-bitrate playback: 80 Mbit/s for 75 s, of which a minute is
// played, from a seeder held to 150 Mbit/s (aria2c's K is 1024 bytes).
constexpr int kPlaybackMegabits = 80;
constexpr int kPlaybackVideoSeconds = 75;
constexpr double kPlaybackSeconds = 60;
constexpr int kPlaybackUploadMegabits = 150;
constexpr const char* kPlaybackUploadLimit = "18310K";

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::int64_t FileSize(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

// A video of about `size` bytes: ten seconds of lossless 720p encoded once,
// then repeated by stream copy until the size is reached, so that generating
// 600 MB takes seconds. The index goes first, as in files made for streaming.
bool MakeVideo(const std::string& cache, const std::string& path, std::int64_t size) {
  const std::string segment = cache + "/segment.mp4";
  if (FileSize(segment) <= 0 &&
      !Shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -t 10 -c:v libx264 "
             "-preset ultrafast -qp 0 -pix_fmt yuv420p '" + segment + "'")) {
    return false;
  }
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  return Shell("ffmpeg -nostdin -v error -y -stream_loop -1 -i '" + segment + "' -c copy -fs " +
               std::to_string(size) + " -movflags +faststart -f mp4 '" + path + ".part' && mv '" + path + ".part' '" +
               path + "'");
}

// The source, mapped, to check every byte each client delivers.
class Source {
 public:
  explicit Source(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    size_ = FileSize(path);
    void* map = ::mmap(nullptr, static_cast<std::size_t>(size_), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return;
    data_ = static_cast<const char*>(map);
    // Touching every page keeps the seeder's first reads off the disk, so the
    // first client measured pays the same as the others.
    unsigned sum = 0;
    for (std::int64_t at = 0; at < size_; at += 4096) sum += static_cast<unsigned char>(data_[at]);
    touched_ = sum;
  }
  ~Source() {
    if (data_ != nullptr) ::munmap(const_cast<char*>(data_), static_cast<std::size_t>(size_));
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  bool Ok() const { return data_ != nullptr; }
  std::int64_t Size() const { return size_; }
  bool Matches(std::int64_t offset, const char* bytes, std::int64_t length) const {
    return offset >= 0 && offset + length <= size_ &&
           std::memcmp(data_ + offset, bytes, static_cast<std::size_t>(length)) == 0;
  }

 private:
  const char* data_ = nullptr;
  std::int64_t size_ = 0;
  unsigned touched_ = 0;
};

struct Transfer {
  const Source* source;
  std::int64_t at;
  std::int64_t received = 0;
  bool matched = true;
};

std::size_t Check(char* bytes, std::size_t size, std::size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  const auto length = static_cast<std::int64_t>(size * count);
  if (!transfer->source->Matches(transfer->at, bytes, length)) transfer->matched = false;
  transfer->at += length;
  transfer->received += length;
  return size * count;
}

// Reads [offset, offset + length) of `url` (the whole of it when length is
// 0) and checks it against the source; false when anything differs.
bool Fetch(const std::string& url, const Source& source, std::int64_t offset, std::int64_t length) {
  CURL* easy = curl_easy_init();
  Transfer transfer{&source, offset};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Check);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(std::chrono::seconds(kGiveUp).count()));
  const std::string range = std::to_string(offset) + "-" + std::to_string(offset + length - 1);
  if (length > 0) curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
  const CURLcode code = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(easy);
  const std::int64_t expected = length > 0 ? length : source.Size();
  if (code != CURLE_OK || transfer.received != expected || !transfer.matched) {
    std::fprintf(stderr, "reading %s at %lld: %s, HTTP %ld, %lld of %lld bytes, %s\n", url.c_str(),
                 static_cast<long long>(offset), curl_easy_strerror(code), status,
                 static_cast<long long>(transfer.received), static_cast<long long>(expected),
                 transfer.matched ? "bytes match" : "BYTES DIFFER");
    return false;
  }
  return true;
}

// Seconds, or -1 when not measured.
struct Figures {
  double first = -1, seek = -1, whole = -1;
  std::int64_t peak_kib = -1;
  // Ours only: when the listing and the "play" event arrived.
  double listing = -1, play = -1;
};

std::optional<Figures> RunOurs(const std::string& magnet, const std::string& name, const Source& source,
                               std::int64_t seek_offset) {
  tovali::TempDir data;
  tovali::testing::Headless program({"-data-dir", data.path() + "/data"});
  // One answered command first, so the program's own start is not timed.
  program.send({{"action", "metrics"}});
  if (!program.next(std::chrono::seconds(30))) {
    std::fprintf(stderr, "tovali-headless did not answer\n%s", program.errors().c_str());
    return std::nullopt;
  }
  const pid_t pid = program.pid();
  Figures figures;
  const auto start = Clock::now();
  program.send({{"action", "torrent"}, {"path", magnet}});
  if (!program.until("listing", kGiveUp)) {
    std::fprintf(stderr, "no listing\n%s", program.errors().c_str());
    return std::nullopt;
  }
  figures.listing = Since(start);
  program.send({{"action", "play"}, {"path", "/" + name}});
  std::string url;
  while (url.empty()) {
    auto event = program.next(kGiveUp);
    if (!event) {
      std::fprintf(stderr, "no play event\n%s", program.errors().c_str());
      return std::nullopt;
    }
    const std::string type = (*event)["type"];
    if (type == "play") url = (*event)["url"];
    if (type == "prepare-error" || type == "error") {
      std::fprintf(stderr, "%s\n%s", event->dump().c_str(), program.errors().c_str());
      return std::nullopt;
    }
  }
  figures.play = Since(start);
  if (!Fetch(url, source, 0, kRegion)) return std::nullopt;
  figures.first = Since(start);
  const auto seek_start = Clock::now();
  if (!Fetch(url, source, seek_offset, kRegion)) return std::nullopt;
  figures.seek = Since(seek_start);
  if (!Fetch(url, source, 0, 0)) return std::nullopt;
  figures.whole = Since(start);
  if (const long long peak = peak_resident_bytes(pid); peak >= 0) figures.peak_kib = peak / 1024;
  program.finish();
  return figures;
}

std::optional<Figures> RunRaw(const std::string& program, const std::string& magnet, std::int64_t seek_offset,
                              bool utp_first) {
  tovali::TempDir folder;
  const std::string log = folder.path() + "/out.log";
  std::vector<std::string> args = {program, magnet, folder.path() + "/download", std::to_string(seek_offset)};
  if (utp_first) args.push_back("utp");
  const pid_t pid = SpawnLogged(args, log);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const std::string out = read_file(log);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "tovali-bench-raw-torrent failed:\n%s", out.c_str());
    return std::nullopt;
  }
  Figures figures;
  std::istringstream lines(out);
  std::string key;
  double value = 0;
  while (lines >> key >> value) {
    if (key == "first") figures.first = value;
    if (key == "seek") figures.seek = value;
    if (key == "whole") figures.whole = value;
    if (key == "peak") figures.peak_kib = static_cast<std::int64_t>(value);
  }
  return figures;
}

// Seconds from fork to the end of `webtorrent --version`: node's own start,
// part of every webtorrent figure.
double WebtorrentStart(const std::string& program) {
  tovali::TempDir folder;
  const auto start = Clock::now();
  const pid_t pid = SpawnLogged({program, "--version"}, folder.path() + "/log", folder.path());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Since(start) : -1;
}

std::optional<Figures> RunWebtorrent(const std::string& program, const std::string& magnet, const std::string& name,
                                     const Source& source) {
  tovali::TempDir folder;
  const std::string out = folder.path() + "/out", log = folder.path() + "/log", file = out + "/" + name;
  std::filesystem::create_directories(out);
  Figures figures;
  const auto start = Clock::now();
  // The upload limit is in kB/s (1024 bytes), the engine's 1 MiB/s.
  const pid_t pid =
      SpawnLogged({program, "download", magnet, "--out", out, "--upload-limit", "1024"}, log, folder.path());
  std::vector<char> head(static_cast<std::size_t>(kRegion));
  rusage usage{};
  int status = 0;
  bool exited = false;
  auto next_log_look = start;
  while (!exited && Clock::now() - start < kGiveUp) {
    exited = ::wait4(pid, &status, WNOHANG, &usage) == pid;
    const auto now = Clock::now();
    if (figures.first < 0) {
      int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        const auto got = ::pread(fd, head.data(), head.size(), 0);
        ::close(fd);
        if (got == kRegion && source.Matches(0, head.data(), kRegion)) figures.first = Since(start);
      }
    }
    // Its own report of the end; it exits about a second later.
    if (figures.whole < 0 && now >= next_log_look) {
      if (read_file(log).find("torrent downloaded") != std::string::npos) figures.whole = Since(start);
      next_log_look = now + std::chrono::milliseconds(50);
    }
    if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!exited) {
    ::kill(pid, SIGTERM);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    if (::wait4(pid, &status, WNOHANG, &usage) != pid) {
      ::kill(pid, SIGKILL);
      ::wait4(pid, &status, 0, &usage);
    }
  }
  if (figures.whole < 0 && exited && WIFEXITED(status) && WEXITSTATUS(status) == 0) figures.whole = Since(start);
  figures.peak_kib = usage.ru_maxrss;
  // The whole download, checked outside the clock.
  const std::string copy = read_file(file);
  if (figures.first < 0 || figures.whole < 0 || static_cast<std::int64_t>(copy.size()) != source.Size() ||
      !source.Matches(0, copy.data(), source.Size())) {
    std::fprintf(stderr, "webtorrent did not deliver the file (exit status %d); its output:\n%s\n", status,
                 read_file(log).substr(0, 4000).c_str());
    return std::nullopt;
  }
  return figures;
}

double Median(std::vector<double> values) {
  std::erase_if(values, [](double v) { return v < 0; });
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

Figures Medians(const std::vector<Figures>& runs) {
  auto of = [&runs](auto field) {
    std::vector<double> values;
    for (const auto& run : runs) values.push_back(static_cast<double>(run.*field));
    return Median(values);
  };
  Figures medians;
  medians.first = of(&Figures::first);
  medians.seek = of(&Figures::seek);
  medians.whole = of(&Figures::whole);
  medians.peak_kib = static_cast<std::int64_t>(of(&Figures::peak_kib));
  medians.listing = of(&Figures::listing);
  medians.play = of(&Figures::play);
  return medians;
}

std::string Seconds(double value) {
  if (value < 0) return "n/a";
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", value);
  return text;
}

std::string MiB(std::int64_t kib) {
  if (kib < 0) return "n/a";
  char text[32];
  std::snprintf(text, sizeof text, "%.0f MiB", static_cast<double>(kib) / 1024);
  return text;
}

std::string Ratio(double over, double under) {
  if (over < 0 || under <= 0) return "n/a";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", over / under);
  return text;
}

// A minute of a high-bitrate video played from a torrent whose only seeder
// uploads at less than twice the video's rate: through our loopback URL,
// every pause to buffer after the first frame is one a person sees. mpv
// playing the file from disk is the peer (libtorrent alone has no URL to
// play); it shows what the machine's decoding costs without the network.
bool HighBitratePlayback(const std::string& cache, const std::string& content) {
  const std::string name = "bench-" + std::to_string(kPlaybackMegabits) + "mbit.mp4";
  const std::string video = content + "/" + name, torrent = cache + "/" + name + ".torrent";
  if (FileSize(video) <= 0) {
    const auto start = Clock::now();
    if (!tovali::bench::MakeHighBitrateVideo(video, kPlaybackVideoSeconds, kPlaybackMegabits)) {
      std::fprintf(stderr, "ffmpeg could not make the high-bitrate video\n");
      return false;
    }
    std::printf("generated %s in %.1f s\n", video.c_str(), Since(start));
  }
  if (FileSize(torrent) <= 0 && tovali::testing::MakeTorrent(video, torrent, kPieceLog2).empty()) {
    std::fprintf(stderr, "mktorrent failed; see %s.log\n", torrent.c_str());
    return false;
  }
  const std::string hash = tovali::testing::InfoHash(torrent);
  tovali::TempDir seeder_folder;
  tovali::testing::Seeder seeder(content, {torrent}, seeder_folder.path() + "/aria2c.log",
                                 {"--max-upload-limit=" + std::string(kPlaybackUploadLimit)});
  if (hash.empty() || !seeder.Ready()) {
    std::fprintf(stderr, "aria2c did not start:\n%s", read_file(seeder_folder.path() + "/aria2c.log").c_str());
    return false;
  }
  const std::string magnet = "magnet:?xt=urn:btih:" + hash + "&dn=" + name + "&x.pe=" + seeder.Address();
  const auto ours = tovali::bench::PlayTorrent(magnet, name, kPlaybackSeconds);
  const auto disk = tovali::bench::PlayFile(video, kPlaybackSeconds);

  const auto bit_rate = tovali::bench::ProbeBitRate(video);
  const auto duration = tovali::bench::ProbeDuration(video);
  std::printf("high-bitrate playback: %lld bytes, %.1f Mbit/s and %.1f s by ffprobe, seeded at %d Mbit/s at most; "
              "libmpv with the shell's options, no output, %.0f s of video from the first frame\n",
              static_cast<long long>(FileSize(video)), bit_rate.value_or(0) / 1e6, duration.value_or(0),
              kPlaybackUploadMegabits, kPlaybackSeconds);
  auto row = [](const char* what, const std::string& a, const std::string& b) {
    std::printf("%-34s %-12s %-12s\n", what, a.c_str(), b.c_str());
  };
  auto count = [](const std::optional<tovali::bench::PlaybackFigures>& figures, auto field) {
    return figures ? std::to_string(static_cast<long long>(field(*figures))) : std::string("n/a");
  };
  row("", "ours", "file on disk");
  row("first frame, from the open", Seconds(ours ? ours->first_frame : -1), Seconds(disk ? disk->first_frame : -1));
  row("video played", Seconds(ours ? ours->played : -1), Seconds(disk ? disk->played : -1));
  row("underruns after the first frame", count(ours, [](const auto& f) { return f.stalls.underruns; }),
      count(disk, [](const auto& f) { return f.stalls.underruns; }));
  row("pauses after the first frame", count(ours, [](const auto& f) { return f.stalls.pauses; }),
      count(disk, [](const auto& f) { return f.stalls.pauses; }));
  row("time paused for the cache", Seconds(ours ? ours->stalls.paused_seconds : -1),
      Seconds(disk ? disk->stalls.paused_seconds : -1));
  row("frames dropped", count(ours, [](const auto& f) { return f.dropped; }),
      count(disk, [](const auto& f) { return f.dropped; }));
  if (ours) {
    std::printf("high-bitrate playback, ours     %d underruns, %d pauses (goal 0 underruns and 0 pauses after the "
                "first frame)\n",
                ours->stalls.underruns, ours->stalls.pauses);
  } else {
    std::printf("high-bitrate playback, ours     n/a (goal 0 underruns and 0 pauses after the first frame)\n");
  }
  return ours && disk;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <size> <cache folder> <webtorrent program or -> [runs]\n", argv[0]);
    return 2;
  }
  if (!tovali::testing::EnterLoopbackOnlyNetwork()) {
    std::fprintf(stderr,
                 "FATAL: the torrent benchmark must run in a private network namespace (root or "
                 "CAP_SYS_ADMIN); refusing to start a torrent engine on the real network\n");
    return 2;
  }
  const std::int64_t size = std::stoll(argv[1]);
  const std::string cache = std::filesystem::absolute(argv[2]).string();
  // Absolute, since webtorrent starts in a folder of its own.
  const std::string webtorrent = std::string_view(argv[3]) == "-" ? "-" : std::filesystem::absolute(argv[3]).string();
  const int runs = argc > 4 ? std::stoi(argv[4]) : 1;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  ::signal(SIGPIPE, SIG_IGN);

  const std::string name = "bench-" + std::to_string(size) + ".mp4";
  const std::string content = cache + "/content", video = content + "/" + name;
  const std::string torrent = cache + "/" + name + ".torrent";
  std::filesystem::create_directories(content);
  if (FileSize(video) <= 0) {
    const auto start = Clock::now();
    if (!MakeVideo(cache, video, size)) {
      std::fprintf(stderr, "ffmpeg could not make the video\n");
      return 1;
    }
    std::printf("generated %s in %.1f s\n", video.c_str(), Since(start));
  }
  if (FileSize(torrent) <= 0 && tovali::testing::MakeTorrent(video, torrent, kPieceLog2).empty()) {
    std::fprintf(stderr, "mktorrent failed; see %s.log\n", torrent.c_str());
    return 1;
  }
  std::string hash;
  try {
    lt::torrent_info info(torrent);
    std::ostringstream hex;
    hex << info.info_hashes().v1;
    hash = hex.str();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", torrent.c_str(), e.what());
    return 1;
  }
  const Source source(video);
  if (!source.Ok()) return 1;
  // 70 %, on a 64 KiB boundary as a demuxer's seek would roughly land.
  const std::int64_t seek_offset = source.Size() * 7 / 10 / 65536 * 65536;

  tovali::TempDir seeder_folder;
  tovali::testing::Seeder seeder(content, {torrent}, seeder_folder.path() + "/aria2c.log");
  if (!seeder.Ready()) {
    std::fprintf(stderr, "aria2c did not start:\n%s", read_file(seeder_folder.path() + "/aria2c.log").c_str());
    return 1;
  }
  const std::string magnet = "magnet:?xt=urn:btih:" + hash + "&dn=" + name + "&x.pe=" + seeder.Address();

  const bool with_webtorrent = webtorrent != "-";
  const double webtorrent_start = with_webtorrent ? WebtorrentStart(webtorrent) : -1;
  std::vector<Figures> ours, raw, raw_utp, web;
  bool failed = false;
  for (int run = 0; run < runs; ++run) {
    if (auto figures = RunRaw(TOVALI_RAW_TORRENT, magnet, seek_offset, false)) {
      raw.push_back(*figures);
    } else {
      failed = true;
    }
    if (auto figures = RunRaw(TOVALI_RAW_TORRENT, magnet, seek_offset, true)) {
      raw_utp.push_back(*figures);
    } else {
      failed = true;
    }
    if (auto figures = RunOurs(magnet, name, source, seek_offset)) {
      ours.push_back(*figures);
    } else {
      failed = true;
    }
    if (with_webtorrent) {
      if (auto figures = RunWebtorrent(webtorrent, magnet, name, source)) {
        web.push_back(*figures);
      } else {
        failed = true;
      }
    }
    std::fprintf(stderr, "run %d of %d done\n", run + 1, runs);
  }
  const Figures o = Medians(ours), r = Medians(raw), t = Medians(raw_utp), w = Medians(web);

  std::printf("torrent of %lld bytes in %lld pieces of %d KiB, seeded by aria2c on loopback; seek at %lld; "
              "%d run(s), medians\n",
              static_cast<long long>(source.Size()),
              static_cast<long long>((source.Size() + (1LL << kPieceLog2) - 1) >> kPieceLog2), (1 << kPieceLog2) / 1024,
              static_cast<long long>(seek_offset), runs);
  auto row = [](const char* what, const std::string& a, const std::string& b, const std::string& c,
                const std::string& d) {
    std::printf("%-34s %-12s %-12s %-16s %-12s\n", what, a.c_str(), b.c_str(), c.c_str(), d.c_str());
  };
  row("", "ours", "libtorrent", "libtorrent uTP", "webtorrent");
  row("first 4 MiB", Seconds(o.first), Seconds(r.first), Seconds(t.first), Seconds(w.first));
  row("4 MiB at 70 %, from its request", Seconds(o.seek), Seconds(r.seek), Seconds(t.seek), "n/a");
  row("whole file", Seconds(o.whole), Seconds(r.whole), Seconds(t.whole), Seconds(w.whole));
  row("peak resident memory", MiB(o.peak_kib), MiB(r.peak_kib), MiB(t.peak_kib), MiB(w.peak_kib));
  std::printf("ours: listing after %s, play event after %s\n", Seconds(o.listing).c_str(), Seconds(o.play).c_str());
  if (with_webtorrent) std::printf("webtorrent: node start-up alone (--version) %s\n", Seconds(webtorrent_start).c_str());
  std::printf("first 4 MiB, ours/libtorrent   %s (goal <= 1.1)\n", Ratio(o.first, r.first).c_str());
  std::printf("first 4 MiB, ours/libtorrent uTP %s\n", Ratio(o.first, t.first).c_str());
  std::printf("first 4 MiB, webtorrent/ours   %s (goal >= 2.5)\n", Ratio(w.first, o.first).c_str());
  std::printf("whole file, ours/libtorrent    %s\n", Ratio(o.whole, r.whole).c_str());
  std::printf("whole file, webtorrent/ours    %s\n", Ratio(w.whole, o.whole).c_str());
  std::printf("seek/first 4 MiB, ours         %s (goal <= 1.5)\n", Ratio(o.seek, o.first).c_str());
  std::printf("peak memory, ours              %s (goal < 200 MiB)\n", MiB(o.peak_kib).c_str());
  if (!with_webtorrent) std::printf("webtorrent: not installed, n/a\n");
  std::fflush(stdout);
  if (!HighBitratePlayback(cache, content)) failed = true;
  return failed ? 1 : 0;
}
