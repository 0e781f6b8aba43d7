// Damaged block files against the whole program: tovali-headless streaming
// an HTTP video from a real nginx through its loopback server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "fixtures/nginx.h"
#include "integration/headless.h"
#include "temp_dir.h"

namespace tovali::testing {
namespace {

// Twelve whole blocks and a short last one.
constexpr std::int64_t kSize = 12 * 262144 + 17;

// The SHA-256 of what `command` writes on its standard output.
std::string Sha256Of(const std::string& command) {
  FILE* pipe = ::popen((command + " | sha256sum").c_str(), "r");
  if (!pipe) return {};
  char digest[65] = {};
  std::size_t got = std::fread(digest, 1, 64, pipe);
  ::pclose(pipe);
  return std::string(digest, got);
}

// The block files in `folder` by block index (the number after the last '-').
std::map<int, std::string> BlockFiles(const std::string& folder) {
  std::map<int, std::string> files;
  std::error_code error;
  for (const auto& item : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = item.path().filename().string();
    if (name.starts_with(".")) continue;
    files[std::stoi(name.substr(name.rfind('-') + 1))] = item.path().string();
  }
  return files;
}

void Replace(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string RandomBytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::ifstream("/dev/urandom", std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(size));
  return bytes;
}

// Plays the video and returns the SHA-256 of the whole file through the loopback URL.
std::string StreamedDigest(Headless& program, const std::string& url) {
  program.send({{"action", "local"}, {"path", url}});
  auto play = program.until("play");
  if (!play) return {};
  return Sha256Of("curl -sSf '" + std::string((*play)["url"]) + "'");
}

// Block files filled with other bytes of the same size, or cut short, are
// never served: the second run serves the file exactly, fetches those
// blocks again, counts them in its metrics and leaves good block files.
TEST(DamagedBlocks, AreFetchedAgainServedExactlyAndCounted) {
  Nginx nginx;
  write_pattern_file(nginx.root() + "/movie.mp4", kSize, 11);
  ASSERT_TRUE(nginx.start("")) << nginx.error_log();
  const std::string url = nginx.url("/movie.mp4");
  const std::string original = Sha256Of("cat '" + nginx.root() + "/movie.mp4'");
  ASSERT_EQ(original.size(), 64u);
  TempDir dir;
  const std::string data = dir.path() + "/data";
  const std::string blocks = data + "/Tovali/blocks";

  {
    Headless first({"-data-dir", data});
    EXPECT_EQ(StreamedDigest(first, url), original);
    EXPECT_EQ(first.finish(), 0);  // writes every block file
  }
  auto files = BlockFiles(blocks);
  ASSERT_EQ(files.size(), 13u);
  std::map<int, std::string> good;
  for (const auto& [index, path] : files) good[index] = read_whole_file(path);

  Replace(files[3], RandomBytes(good[3].size()));
  Replace(files[12], RandomBytes(good[12].size()));  // the short last block
  Replace(files[7], good[7].substr(0, good[7].size() / 2));

  Headless second({"-data-dir", data});
  EXPECT_EQ(StreamedDigest(second, url), original) << second.errors();
  second.send({{"action", "metrics"}});
  auto transfer = second.until("transfer");
  ASSERT_TRUE(transfer);
  EXPECT_EQ(transfer->value("damaged_blocks", 0), 3) << *transfer;
  EXPECT_EQ(second.finish(), 0);

  files = BlockFiles(blocks);
  ASSERT_EQ(files.size(), 13u);
  for (const auto& [index, path] : files) EXPECT_TRUE(read_whole_file(path) == good[index]) << index;
}

}  // namespace
}  // namespace tovali::testing
