// The piece store stays within its capacity by removing whole torrent folders
// that are not open, least recently used first.
#include "swarm/storage.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "crafted.h"
#include "seeder.h"
#include "swarm/manager.h"
#include "temp_dir.h"

namespace tovali::swarm {
namespace {

namespace fs = std::filesystem;

// Folders a (oldest) to c (newest) of 1 MiB each, and a dot-named one.
void MakeStore(const std::string& pieces) {
  auto now = fs::file_time_type::clock::now();
  int age = 3;
  for (const std::string name : {"a", "b", "c", ".temp"}) {
    testing::WriteRandomFile(pieces + "/" + name + "/sub/data.bin", 1 << 20, static_cast<unsigned>(age));
    fs::last_write_time(pieces + "/" + name, now - std::chrono::hours(age--));
  }
}

TEST(StorageTest, TrimRemovesOldestFoldersThatAreNotOpen) {
  struct Case {
    std::int64_t capacity;
    std::set<std::string> open;
    std::set<std::string> left;
  };
  constexpr std::int64_t kMiB = 1 << 20;
  for (const Case& c : std::vector<Case>{
           {4 * kMiB, {}, {"a", "b", "c", ".temp"}},
           {2 * kMiB + kMiB / 2, {}, {"b", "c", ".temp"}},
           {kMiB + kMiB / 2, {"a"}, {"a", ".temp"}},
           {0, {"b"}, {"b", ".temp"}},
       }) {
    TempDir dir;
    MakeStore(dir.path());
    TrimPieces(dir.path(), c.capacity, c.open);
    std::set<std::string> left;
    for (const auto& item : fs::directory_iterator(dir.path())) left.insert(item.path().filename().string());
    EXPECT_EQ(left, c.left) << "capacity " << c.capacity;
  }
}

TEST(StorageTest, EngineStartTrimsTheStore) {
  TempDir dir;
  const std::string root = dir.path() + "/torrents";
  MakeStore(root + "/pieces");
  auto manager = Manager::Create(root, 1 << 20);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
  auto source = manager->Open(
      ctx, testing::WriteTorrent(dir.path() + "/t.torrent", testing::SingleFileTorrent("t.mkv", 10)));
  ASSERT_TRUE(source) << source.error().Text();
  EXPECT_FALSE(fs::exists(root + "/pieces/a"));
  EXPECT_FALSE(fs::exists(root + "/pieces/b"));
  EXPECT_TRUE(fs::exists(root + "/pieces/.temp"));
  EXPECT_LE(DiskUsage(root + "/pieces") - DiskUsage(root + "/pieces/.temp"), 1 << 20);
  (*source)->Close();
  manager->Close();
}

}  // namespace
}  // namespace tovali::swarm
