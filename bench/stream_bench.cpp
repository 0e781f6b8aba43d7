// The helper behind bench/run-stream.
//
//   serve <cache-dir> <file> [--warm] [--as-remote] [--disk-limit BYTES]
//   serve <cache-dir> --synthetic BYTES [--disk-limit BYTES]
//       Runs a store with its loopback server, registers the file (or a
//       generated source of that size) and prints "url <URL>". With --warm the
//       whole file is fetched into the block cache first; --as-remote reads
//       the file as a remote source, whose blocks go to block files. Serves until
//       standard input closes, then prints "peak_rss_kib <N>".
//   ranges <url> <size> <count>
//       Sends <count> GETs of random 256 KiB ranges over one keep-alive
//       connection and prints "median_us <N>" and "p95_us <N>".
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "remote/local/local.h"
#include "stream/store.h"

using namespace tovali;

namespace {

// A source that makes its bytes up, so a large stream needs no file behind it.
class SyntheticFs final : public remote::Fs, public remote::RangeFs {
 public:
  explicit SyntheticFs(std::int64_t size) : size_(size) {}
  void Close() override {}
  std::string Id() override { return "synthetic"; }
  Result<std::vector<remote::Entry>> List(const ContextPtr&, const std::string&) override {
    return std::vector<remote::Entry>{};
  }
  Status Rename(const ContextPtr&, const std::string&, const std::string&) override { return {}; }
  remote::ReadResult ReadAt(const ContextPtr&, const std::string&, std::span<char> buffer,
                            std::int64_t offset) override {
    auto count = static_cast<std::size_t>(
        std::max<std::int64_t>(0, std::min<std::int64_t>(buffer.size(), size_ - offset)));
    std::memset(buffer.data(), static_cast<int>(offset & 0xff), count);
    if (count < buffer.size()) return {count, Fail(errors::Eof())};
    return {count, {}};
  }
  Result<std::unique_ptr<remote::RangeReader>> OpenRange(const ContextPtr& ctx, const std::string& path,
                                                         std::int64_t offset) override {
    struct Stream final : remote::RangeReader {
      SyntheticFs* fs;
      ContextPtr ctx;
      std::int64_t offset;
      Result<std::size_t> Read(std::span<char> buffer) override {
        auto got = fs->ReadAt(ctx, "", buffer, offset);
        offset += static_cast<std::int64_t>(got.count);
        if (got.count > 0) return got.count;
        return Fail(errors::Eof());
      }
    };
    auto stream = std::make_unique<Stream>();
    stream->fs = this;
    stream->ctx = ctx;
    stream->offset = offset;
    return std::unique_ptr<remote::RangeReader>(std::move(stream));
  }

 private:
  std::int64_t size_;
};

// A local file read as if it were remote: its blocks are kept as block
// files, so the cached measures read the cache folder, not the file.
class RemoteLikeFs final : public remote::Fs, public remote::RangeFs {
 public:
  void Close() override {}
  std::string Id() override { return "remote-like"; }
  Result<std::vector<remote::Entry>> List(const ContextPtr& ctx, const std::string& path) override {
    return local_.List(ctx, path);
  }
  Status Rename(const ContextPtr& ctx, const std::string& from, const std::string& to) override {
    return local_.Rename(ctx, from, to);
  }
  remote::ReadResult ReadAt(const ContextPtr& ctx, const std::string& path, std::span<char> buffer,
                            std::int64_t offset) override {
    return local_.ReadAt(ctx, path, buffer, offset);
  }
  Result<std::unique_ptr<remote::RangeReader>> OpenRange(const ContextPtr& ctx, const std::string& path,
                                                         std::int64_t offset) override {
    return local_.OpenRange(ctx, path, offset);
  }

 private:
  remote::Local local_;
};

long PeakRssKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

int serve(int argc, char** argv) {
  if (argc < 4) return 2;
  std::string cache_dir = argv[2];
  std::string path = argv[3];
  bool warm = false;
  bool remote_like = false;
  std::int64_t synthetic = 0;
  std::int64_t disk_limit = 4294967296;
  for (int i = 3; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--warm") warm = true;
    if (arg == "--as-remote") remote_like = true;
    if (arg == "--synthetic" && i + 1 < argc) synthetic = std::stoll(argv[++i]);
    if (arg == "--disk-limit" && i + 1 < argc) disk_limit = std::stoll(argv[++i]);
  }
  auto store = stream::Store::Create(cache_dir, disk_limit);
  if (!store) {
    std::cerr << store.error().Text() << "\n";
    return 1;
  }
  if (auto started = (*store)->Start(); !started) {
    std::cerr << started.error().Text() << "\n";
    return 1;
  }
  stream::File file;
  if (synthetic > 0) {
    auto fs = std::make_shared<SyntheticFs>(synthetic);
    file = (*store)->Register(fs, remote::Entry{"synthetic.bin", "/synthetic.bin", synthetic, 1, false, false});
  } else {
    remote::FsPtr local = std::make_shared<remote::Local>();
    if (remote_like) local = std::make_shared<RemoteLikeFs>();
    auto slash = path.rfind('/');
    auto listing = local->List(Context::Background(), path.substr(0, slash));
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
    file = (*store)->Register(local, *found);
  }
  if (warm) {
    if (auto fetched = (*store)->Prefetch(Context::Background(), file, 0, file.Size()); !fetched) {
      std::cerr << fetched.error().Text() << "\n";
      return 1;
    }
  }
  std::cout << "url " << (*store)->Url(file, false) << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  std::cerr << "fetched_bytes " << (*store)->Fetched() << "\n";
  (*store)->Close();
  std::cout << "peak_rss_kib " << PeakRssKib() << std::endl;
  return 0;
}

// One keep-alive connection; reads each response by its Content-Length.
class Client {
 public:
  Client(const std::string& host, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fd_ = -1;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // Returns the body length received, or −1.
  long get(const std::string& path, std::int64_t first, std::int64_t last) {
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=" +
                          std::to_string(first) + "-" + std::to_string(last) + "\r\n\r\n";
    if (::send(fd_, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) return -1;
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!fill()) return -1;
      head += buffer_;
      buffer_.clear();
    }
    auto split = head.find("\r\n\r\n");
    std::string rest = head.substr(split + 4);
    head.resize(split);
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto at = lower.find("content-length:");
    if (at == std::string::npos) return -1;
    long length = std::stol(head.substr(at + 15));
    long have = static_cast<long>(rest.size());
    while (have < length) {
      if (!fill()) return -1;
      have += static_cast<long>(buffer_.size());
      if (have > length) {
        // Keep bytes of the next response (none are expected).
        buffer_ = buffer_.substr(buffer_.size() - static_cast<std::size_t>(have - length));
        return length;
      }
      buffer_.clear();
    }
    return length;
  }

 private:
  bool fill() {
    char chunk[1 << 16];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buffer_;
};

int ranges(int argc, char** argv) {
  if (argc < 5) return 2;
  std::string url = argv[2];
  std::int64_t size = std::stoll(argv[3]);
  int count = std::stoi(argv[4]);
  // url: http://host:port/path
  std::string rest = url.substr(7);
  std::string host_port = rest.substr(0, rest.find('/'));
  std::string path = rest.substr(rest.find('/'));
  std::string host = host_port.substr(0, host_port.find(':'));
  int port = std::stoi(host_port.substr(host_port.find(':') + 1));
  Client client(host, port);
  if (!client.ok()) return 1;
  std::mt19937_64 random(42);
  std::uniform_int_distribution<std::int64_t> pick(0, size - 262144);
  std::vector<double> micros;
  for (int i = 0; i < count; ++i) {
    std::int64_t first = pick(random);
    auto started = std::chrono::steady_clock::now();
    long got = client.get(path, first, first + 262143);
    auto took = std::chrono::steady_clock::now() - started;
    if (got != 262144) {
      std::cerr << "short range response\n";
      return 1;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(took).count());
  }
  std::sort(micros.begin(), micros.end());
  std::cout << "median_us " << micros[micros.size() / 2] << "\n";
  std::cout << "p95_us " << micros[micros.size() * 95 / 100] << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The same allocator settings as the program's entry, so blocks are reused.
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
  // Blocks are allocated by fetch workers and freed by other threads; with an
  // arena per thread the freed memory piles up where nobody reuses it.
  ::mallopt(M_ARENA_MAX, 2);
  if (argc >= 2 && std::string(argv[1]) == "serve") return serve(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == "ranges") return ranges(argc, argv);
  std::cerr << "usage: tovali-bench-stream serve|ranges ...\n";
  return 2;
}
