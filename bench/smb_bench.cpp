// SMB benchmark: a file on smbd read cold through tovali-headless's loopback
// URL against Samba's own smbclient fetching it straight from the server, in
// the same run. Our source encrypts only where the server asks for it, as
// smbclient does by default, so the ratio is against smbclient's plain run;
// its encrypted run is printed beside it for the cost of encryption. The
// server's own list of sessions shows what our connections negotiated.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "headless.h"
#include "smbd.h"
#include "temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using tovali::testing::Smbd;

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

// smbclient's "get" of the file into /dev/null, with `options`.
double smbclient(const Smbd& server, const std::string& options) {
  const std::string command = "/usr/bin/smbclient -s /dev/null " + options + " -p " + std::to_string(server.port()) +
                              " -U " + Smbd::user() + "%" + Smbd::password() +
                              " //127.0.0.1/files -c 'get big.mp4 /dev/null' >/dev/null 2>&1";
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "smbclient failed: %s\n", command.c_str());
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t size = argc > 1 ? std::stoll(argv[1]) : (1LL << 30);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Smbd server;
  {
    std::ofstream out(server.folder("files") + "/big.mp4", std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 31 % 251);
    for (std::int64_t left = size; left > 0; left -= static_cast<std::int64_t>(chunk.size())) {
      out.write(chunk.data(), std::min<std::int64_t>(left, static_cast<std::int64_t>(chunk.size())));
    }
  }
  const double plain_seconds = smbclient(server, "");
  const double sealed_seconds = smbclient(server, "--client-protection=encrypt");

  tovali::TempDir dir;
  tovali::testing::Headless program({"-data-dir", dir.path()});
  program.send({{"action", "connect"},
                {"config", {{"protocol", "smb"}, {"host", "127.0.0.1"}, {"port", server.port()},
                            {"user", Smbd::user()}, {"password", Smbd::password()}, {"path", "/files"}}}});
  if (!program.until("listing", std::chrono::seconds(30))) return 1;
  program.send({{"action", "play"}, {"path", "/files/big.mp4"}});
  auto play = program.until("play", std::chrono::seconds(30));
  if (!play) return 1;
  const double tovali_seconds = fetch((*play)["url"]);
  std::printf("sessions as the server sees them (protocol, encryption, signing):\n");
  std::fflush(stdout);
  std::system(("/usr/bin/smbstatus -b -s " + server.config() + " | grep SMB").c_str());
  program.finish();
  const double mib = static_cast<double>(size) / 1048576.0;
  std::printf("cold SMB streaming %lld bytes: smbclient %.3f s (%.0f MiB/s), smbclient encrypted %.3f s (%.0f MiB/s), "
              "loopback %.3f s (%.0f MiB/s)\n",
              static_cast<long long>(size), plain_seconds, mib / plain_seconds, sealed_seconds,
              mib / sealed_seconds, tovali_seconds, mib / tovali_seconds);
  std::printf("ratio against smbclient %.2f (goal >= 0.80), against encrypted smbclient %.2f\n",
              plain_seconds / tovali_seconds, sealed_seconds / tovali_seconds);
  return 0;
}
