// The helper behind bench/run-sftp.
//
//   serve <cache-dir> <host> <port> <user> <known-hosts> <path>
//       Connects to the SFTP server (password in TOVALI_BENCH_PASSWORD),
//       accepting its host key on first use, registers the file with a block
//       store and its loopback server and prints "url <URL>". Serves until
//       standard input closes.
//   read <host> <port> <user> <known-hosts> <path>
//       Reads the whole file through the SFTP source alone, without the
//       block cache: as many parallel readers as the cache's ahead fetches,
//       each taking the next 8 MiB span. Prints "seconds <s>".
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "remote/connect.h"
#include "remote/errors.h"
#include "stream/store.h"

using namespace tovali;

namespace {

constexpr std::int64_t kSpan = 8 * 1024 * 1024;
constexpr int kReaders = 7;

// Connects, accepting the benchmark server's key on first use, and finds the file.
Result<std::pair<remote::FsPtr, remote::Entry>> Reach(char** args) {
  remote::Config config;
  config.protocol = "sftp";
  config.host = args[0];
  config.port = std::atoi(args[1]);
  config.user = args[2];
  if (const char* password = std::getenv("TOVALI_BENCH_PASSWORD")) config.password = password;
  const std::string known_hosts = args[3];
  const std::string path = args[4];
  auto ctx = Context::Background();
  auto fs = remote::Connect(ctx, known_hosts, config);
  if (!fs) {
    if (const auto* trust = fs.error().As<remote::TrustError>()) {
      config.trust = trust->fingerprint;
      fs = remote::Connect(ctx, known_hosts, config);
    }
  }
  if (!fs) return Fail(fs.error());
  auto listing = (*fs)->List(ctx, path.substr(0, path.rfind('/')));
  if (!listing) return Fail(listing.error());
  auto found = std::find_if(listing->begin(), listing->end(),
                            [&](const remote::Entry& e) { return e.path == path; });
  if (found == listing->end()) return Fail("no such file: " + path);
  return std::pair{*fs, *found};
}

int ReadAll(const remote::FsPtr& fs, const remote::Entry& entry) {
  auto* bounded = dynamic_cast<remote::BoundedRangeFs*>(fs.get());
  if (!bounded) {
    std::cerr << "the source cannot read ranges\n";
    return 1;
  }
  std::atomic<std::int64_t> next_span = 0;
  std::atomic<bool> failed = false;
  const auto started = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> readers;
    for (int i = 0; i < kReaders; ++i) {
      readers.emplace_back([&] {
        std::string block(262144, '\0');
        for (;;) {
          const std::int64_t offset = next_span.fetch_add(1) * kSpan;
          if (offset >= entry.size || failed) return;
          const std::int64_t end = std::min(entry.size, offset + kSpan);
          auto range = bounded->OpenRangeTo(Context::Background(), entry.path, offset, end);
          if (!range) {
            std::cerr << range.error().Text() << "\n";
            failed = true;
            return;
          }
          for (std::int64_t at = offset; at < end; at += static_cast<std::int64_t>(block.size())) {
            const auto want = static_cast<std::size_t>(std::min<std::int64_t>(end - at, block.size()));
            auto read = remote::ReadFull(**range, std::span(block.data(), want));
            if (read.count != want) {
              std::cerr << "short read at " << at << "\n";
              failed = true;
              return;
            }
          }
        }
      });
    }
  }
  if (failed) return 1;
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  std::cout << "seconds " << took.count() << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "read") {
    auto reached = Reach(argv + 2);
    if (!reached) {
      std::cerr << reached.error().Text() << "\n";
      return 1;
    }
    int status = ReadAll(reached->first, reached->second);
    reached->first->Close();
    return status;
  }
  if (argc != 8 || std::string(argv[1]) != "serve") {
    std::cerr << "usage: tovali-bench-sftp serve <cache-dir> <host> <port> <user> <known-hosts> <path>\n"
                 "       tovali-bench-sftp read <host> <port> <user> <known-hosts> <path>\n";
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
  auto store = stream::Store::Create(argv[2], 4294967296);
  if (!store) {
    std::cerr << store.error().Text() << "\n";
    return 1;
  }
  if (auto started = (*store)->Start(); !started) {
    std::cerr << started.error().Text() << "\n";
    return 1;
  }
  auto file = (*store)->Register(*fs, *found);
  std::cout << "url " << (*store)->Url(file, false) << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  (*store)->Close();
  (*fs)->Close();
  return 0;
}
