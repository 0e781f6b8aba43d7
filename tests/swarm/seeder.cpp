#include "seeder.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <openssl/evp.h>

#include "ports.h"
#include "spawn_logged.h"

namespace tovali::testing {
std::string WriteRandomFile(const std::string& path, std::size_t size, unsigned seed) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::mt19937 random(seed);
  std::string data(size, '\0');
  for (auto& c : data) c = static_cast<char>(random());
  std::ofstream(path, std::ios::binary) << data;
  return data;
}

std::string MakeTorrent(const std::string& content, const std::string& torrent, int piece_log2) {
  pid_t pid = SpawnLogged({"/usr/bin/mktorrent", "-l", std::to_string(piece_log2), "-o", torrent, content},
                          torrent + ".log");
  int status = 0;
  if (!WaitExit(pid, std::chrono::seconds(60), &status)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return "";
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? torrent : "";
}

Seeder::Seeder(const std::string& data, const std::vector<std::string>& torrents, const std::string& log,
               const std::vector<std::string>& options) {
  port_ = free_port();
  std::vector<std::string> args = {"/usr/bin/aria2c",
                                   "--enable-dht=false",
                                   "--enable-dht6=false",
                                   "--bt-enable-lpd=false",
                                   "--enable-peer-exchange=false",
                                   "--bt-seed-unverified=true",
                                   "--check-integrity=false",
                                   "--seed-ratio=0.0",
                                   "--disable-ipv6=true",
                                   "--summary-interval=0",
                                   "--console-log-level=warn",
                                   "--listen-port=" + std::to_string(port_),
                                   "--dir=" + data,
                                   "-Z"};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), torrents.begin(), torrents.end());
  pid_ = SpawnLogged(args, log);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (accepts(port_)) {
      ready_ = true;
      break;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Seeder::~Seeder() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  if (!WaitExit(pid_, std::chrono::seconds(5), &status)) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
}

std::string InfoHash(const std::string& torrent_path) {
  std::ifstream in(torrent_path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  // mktorrent writes the info dictionary as the last key of the outer one.
  const auto at = text.find("4:infod");
  if (at == std::string::npos) return "";
  const std::string info = text.substr(at + 6, text.size() - (at + 6) - 1);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(info.data(), info.size(), digest, &size, EVP_sha1(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < size; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

}  // namespace tovali::testing
