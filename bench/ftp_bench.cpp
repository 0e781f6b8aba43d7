// FTP benchmark: a file on vsftpd read cold through tovali-headless's
// loopback URL against curl fetching it straight from the server, in the
// same run. Prints the ratio of throughputs (goal >= 0.8), and how many
// logins and transfers our run cost the server, from its protocol log: once
// the pool holds its connections, a span costs a transfer and no login.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "headless.h"
#include "temp_dir.h"
#include "vsftpd.h"

namespace {

using Clock = std::chrono::steady_clock;

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

double fetch(const std::string& url) {
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
  const auto start = Clock::now();
  CURLcode code = curl_easy_perform(easy);
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  curl_easy_cleanup(easy);
  if (code != CURLE_OK) std::fprintf(stderr, "fetch failed: %s\n", curl_easy_strerror(code));
  return took;
}

// How often `what` occurs in the server's log.
int occurrences(const tovali::testing::Vsftpd& server, const std::string& what) {
  const std::string log = server.protocol_log();
  int count = 0;
  for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + what.size())) ++count;
  return count;
}

constexpr const char* kLogin = "] OK LOGIN:";
constexpr const char* kTransfer = "DOWNLOAD: Client";  // OK or FAIL, one per RETR

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t size = argc > 1 ? std::stoll(argv[1]) : (1LL << 30);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  tovali::testing::Vsftpd server;
  {
    std::ofstream out(server.root() + "/big.mp4", std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 31 % 251);
    for (std::int64_t left = size; left > 0; left -= static_cast<std::int64_t>(chunk.size())) {
      out.write(chunk.data(), std::min<std::int64_t>(left, static_cast<std::int64_t>(chunk.size())));
    }
  }
  server.share(server.root());

  const std::string direct = "ftp://" + tovali::testing::Vsftpd::user() + ":" +
                             tovali::testing::Vsftpd::password() + "@127.0.0.1:" +
                             std::to_string(server.port()) + "/%2F" + server.root().substr(1) +
                             "/big.mp4";
  const double curl_seconds = fetch(direct);
  const int logins_before = occurrences(server, kLogin);
  const int transfers_before = occurrences(server, kTransfer);

  tovali::TempDir dir;
  tovali::testing::Headless program({"-data-dir", dir.path()});
  program.send({{"action", "connect"},
                {"config", {{"protocol", "ftp"}, {"host", "127.0.0.1"}, {"port", server.port()},
                            {"user", tovali::testing::Vsftpd::user()},
                            {"password", tovali::testing::Vsftpd::password()},
                            {"path", server.root()}}}});
  if (!program.until("listing", std::chrono::seconds(30))) return 1;
  program.send({{"action", "play"}, {"path", server.root() + "/big.mp4"}});
  auto play = program.until("play", std::chrono::seconds(30));
  if (!play) return 1;
  const double tovali_seconds = fetch((*play)["url"]);
  program.finish();
  std::printf("cold FTP streaming %lld bytes: curl ftp:// %.3f s, loopback %.3f s, ratio %.2f (goal >= 0.80)\n",
              static_cast<long long>(size), curl_seconds, tovali_seconds, curl_seconds / tovali_seconds);
  std::printf("our run: %d logins for %d transfers (curl: 1 login, 1 transfer)\n",
              occurrences(server, kLogin) - logins_before, occurrences(server, kTransfer) - transfers_before);
  return 0;
}
