// HTTP video benchmarks: a file served by nginx, read through tovali-headless's
// loopback URL against reading it straight from nginx, in the same run.
//   cold streaming: whole file, ratio of throughputs (goal >= 0.8)
//   cold random 256 KiB seeks: median and 95th percentile latency ratios
#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "fixtures/nginx.h"
#include "headless.h"
#include "temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// Seconds to fetch `url` (optionally one byte range) with a fresh connection.
double fetch(const std::string& url, const std::string& range = "") {
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
  if (!range.empty()) curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
  const auto start = Clock::now();
  CURLcode code = curl_easy_perform(easy);
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  curl_easy_cleanup(easy);
  if (code != CURLE_OK) std::fprintf(stderr, "fetch %s failed: %s\n", url.c_str(), curl_easy_strerror(code));
  return took;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * (values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t size = argc > 1 ? std::stoll(argv[1]) : (1LL << 30);
  const int seeks = argc > 2 ? std::stoi(argv[2]) : 100;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  tovali::testing::Nginx nginx;
  tovali::testing::write_pattern_file(nginx.root() + "/big.mp4", size, 5);
  if (!nginx.start("")) {
    std::fprintf(stderr, "nginx did not start\n%s", nginx.error_log().c_str());
    return 1;
  }
  const std::string direct = nginx.url("/big.mp4");

  auto open_loopback = [&](tovali::TempDir& dir) -> std::string {
    tovali::testing::Headless* program = new tovali::testing::Headless({"-data-dir", dir.path()});
    program->send({{"action", "local"}, {"path", direct}});
    auto play = program->until("play", std::chrono::seconds(30));
    static std::vector<std::unique_ptr<tovali::testing::Headless>> keep;
    keep.emplace_back(program);
    return play ? std::string((*play)["url"]) : "";
  };

  // Cold streaming: a fresh cache folder each time.
  const double curl_seconds = fetch(direct);
  tovali::TempDir stream_dir;
  const std::string loopback = open_loopback(stream_dir);
  if (loopback.empty()) return 1;
  const double tovali_seconds = fetch(loopback);
  std::printf("cold streaming %lld bytes: nginx %.3f s, loopback %.3f s, ratio %.2f (goal >= 0.80)\n",
              static_cast<long long>(size), curl_seconds, tovali_seconds, curl_seconds / tovali_seconds);

  // Cold random seeks at block boundaries never read before in this cache.
  tovali::TempDir seek_dir;
  const std::string seek_url = open_loopback(seek_dir);
  if (seek_url.empty()) return 1;
  std::mt19937_64 random(11);
  const std::int64_t blocks = size / 262144;
  std::vector<double> through, straight;
  for (int i = 0; i < seeks; ++i) {
    const std::int64_t offset = static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(blocks - 1)) * 262144;
    const std::string range = std::to_string(offset) + "-" + std::to_string(offset + 262143);
    straight.push_back(fetch(direct, range));
    through.push_back(fetch(seek_url, range));
  }
  std::printf("cold 256 KiB seeks x%d: median loopback/direct %.2f (%.2f ms / %.2f ms), p95 %.2f (%.2f ms / %.2f ms)\n",
              seeks, percentile(through, 0.5) / percentile(straight, 0.5), percentile(through, 0.5) * 1e3,
              percentile(straight, 0.5) * 1e3, percentile(through, 0.95) / percentile(straight, 0.95),
              percentile(through, 0.95) * 1e3, percentile(straight, 0.95) * 1e3);
  return 0;
}
