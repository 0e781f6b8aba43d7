// WebDAV benchmark: a file on Apache's mod_dav read cold through
// tovali-headless's loopback URL against curl fetching it straight from the
// same server, in the same run. Both log in with Basic authentication. Prints
// the ratio of throughputs (goal >= 0.8) and how many GET requests our run
// cost the server, from its access log (curl makes one).
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "fixtures/apache_dav.h"
#include "headless.h"
#include "temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using tovali::testing::ApacheDav;

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// Seconds to fetch `url` whole; `login` is "user:password", empty for none.
double fetch(const std::string& url, const std::string& login) {
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
  if (!login.empty()) {
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(easy, CURLOPT_USERPWD, login.c_str());
  }
  const auto start = Clock::now();
  CURLcode code = curl_easy_perform(easy);
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  curl_easy_cleanup(easy);
  if (code != CURLE_OK) std::fprintf(stderr, "fetch %s failed: %s\n", url.c_str(), curl_easy_strerror(code));
  return took;
}

// How many lines of the server's access log begin with `method`.
int requests(const ApacheDav& server, const std::string& method) {
  const std::string log = "\n" + server.access_log();
  const std::string what = "\n" + method + " ";
  int count = 0;
  for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + what.size())) ++count;
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t size = argc > 1 ? std::stoll(argv[1]) : (1LL << 30);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  ApacheDav server;
  {
    std::ofstream out(server.share() + "/big.mp4", std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 31 % 251);
    for (std::int64_t left = size; left > 0; left -= static_cast<std::int64_t>(chunk.size())) {
      out.write(chunk.data(), std::min<std::int64_t>(left, static_cast<std::int64_t>(chunk.size())));
    }
  }
  server.hand_over();

  const std::string login = std::string(ApacheDav::kUser) + ":" + ApacheDav::kPassword;
  const double curl_seconds = fetch(server.url("/basic/big.mp4"), login);
  const int gets_before = requests(server, "GET");

  tovali::TempDir dir;
  tovali::testing::Headless program({"-data-dir", dir.path()});
  program.send({{"action", "connect"},
                {"config", {{"protocol", "webdav"}, {"source", server.url("/basic/")},
                            {"user", ApacheDav::kUser}, {"password", ApacheDav::kPassword},
                            {"remember", false}}}});
  if (!program.until("listing", std::chrono::seconds(30))) {
    std::fprintf(stderr, "no listing from the WebDAV share\n%s", program.errors().c_str());
    return 1;
  }
  program.send({{"action", "play"}, {"path", "/big.mp4"}});
  auto play = program.until("play", std::chrono::seconds(30));
  if (!play) {
    std::fprintf(stderr, "the file did not play\n%s", program.errors().c_str());
    return 1;
  }
  const double tovali_seconds = fetch((*play)["url"], "");
  program.finish();
  const double mib = static_cast<double>(size) / 1048576.0;
  std::printf("cold WebDAV streaming %lld bytes: curl %.3f s (%.0f MiB/s), loopback %.3f s (%.0f MiB/s), "
              "ratio %.2f (goal >= 0.80)\n",
              static_cast<long long>(size), curl_seconds, mib / curl_seconds, tovali_seconds, mib / tovali_seconds,
              curl_seconds / tovali_seconds);
  std::printf("our run: %d GET requests (curl: 1)\n", requests(server, "GET") - gets_before);
  return 0;
}
