// The helper behind bench/run-sftp.
//
//   serve <cache-dir> <host> <port> <user> <known-hosts> <path>
//       Connects to the SFTP server (password in TOVALI_BENCH_PASSWORD),
//       accepting its host key on first use, registers the file with a block
//       store and its loopback server and prints "url <URL>". Serves until
//       standard input closes.
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>

#include "remote/connect.h"
#include "remote/errors.h"
#include "stream/store.h"

using namespace tovali;

int main(int argc, char** argv) {
  if (argc != 8 || std::string(argv[1]) != "serve") {
    std::cerr << "usage: tovali-bench-sftp serve <cache-dir> <host> <port> <user> <known-hosts> <path>\n";
    return 2;
  }
  const std::string path = argv[7];
  remote::Config config;
  config.protocol = "sftp";
  config.host = argv[3];
  config.port = std::atoi(argv[4]);
  config.user = argv[5];
  if (const char* password = std::getenv("TOVALI_BENCH_PASSWORD")) config.password = password;
  auto ctx = Context::Background();
  auto fs = remote::Connect(ctx, argv[6], config);
  if (!fs) {
    // The benchmark's own loopback server: its key is taken on first use.
    if (const auto* trust = fs.error().As<remote::TrustError>()) {
      config.trust = trust->fingerprint;
      fs = remote::Connect(ctx, argv[6], config);
    }
  }
  if (!fs) {
    std::cerr << fs.error().Text() << "\n";
    return 1;
  }
  auto listing = (*fs)->List(ctx, path.substr(0, path.rfind('/')));
  if (!listing) {
    std::cerr << listing.error().Text() << "\n";
    return 1;
  }
  auto found = std::find_if(listing->begin(), listing->end(),
                            [&](const remote::Entry& e) { return e.path == path; });
  if (found == listing->end()) {
    std::cerr << "no such file: " << path << "\n";
    return 1;
  }
  auto store = stream::Store::New(argv[2], 4294967296);
  if (!store) {
    std::cerr << store.error().Text() << "\n";
    return 1;
  }
  if (auto started = (*store)->Start(); !started) {
    std::cerr << started.error().Text() << "\n";
    return 1;
  }
  auto file = (*store)->Register(*fs, *found);
  std::cout << "url " << (*store)->URL(file, false) << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  (*store)->Close();
  (*fs)->Close();
  return 0;
}
