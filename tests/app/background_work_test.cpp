// The background work's queue order, preload arithmetic and the pruning of
// the small files kept beside the block cache.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/background_work.h"
#include "app/work_queue.h"
#include "temp_dir.h"

namespace tovali::app {
namespace {

remote::Entry Video(int i) {
  std::string name = "v" + std::to_string(i) + ".mp4";
  return {name, "/" + name, 1000, 0, false, true};
}

std::vector<std::string> Drain(WorkQueue& queue) {
  std::vector<std::string> paths;
  while (auto entry = queue.Next()) paths.push_back(entry->path);
  return paths;
}

TEST(WorkQueue, KeepsVideosInOrderAndPutsVisibleRowsFirstWithoutRepeats) {
  std::vector<remote::Entry> entries = {{"sub", "/sub", 0, 0, true, false}, {"notes.txt", "/notes.txt", 5, 0, false, false}};
  for (int i = 0; i < 50; ++i) entries.push_back(Video(i));
  WorkQueue queue(entries);
  EXPECT_EQ(queue.Next()->path, "/v0.mp4");
  EXPECT_EQ(queue.Next()->path, "/v1.mp4");
  // Rows 30 to 40 come into view, listed in any order; v1 was handed out already.
  std::vector<std::string> visible = {"/v1.mp4"};
  for (int i = 40; i >= 30; --i) visible.push_back("/v" + std::to_string(i) + ".mp4");
  queue.Prioritize(visible);
  auto rest = Drain(queue);
  ASSERT_EQ(rest.size(), 48u);
  for (int i = 0; i <= 10; ++i) EXPECT_EQ(rest[i], "/v" + std::to_string(30 + i) + ".mp4");
  EXPECT_EQ(rest[11], "/v2.mp4");
  EXPECT_EQ(rest.back(), "/v49.mp4");
  EXPECT_FALSE(queue.Next());

  WorkQueue nothing({{"sub", "/sub", 0, 0, true, false}});
  EXPECT_FALSE(nothing.Next());
}

TEST(PlanPreload, HeadTailAndCostInWholeBlocks) {
  struct Case {
    std::int64_t size, head, tail_start;
    bool tail;
    std::int64_t cost;
  };
  const Case cases[] = {
      {3000000, 3000000, 0, false, 3000000},
      {4194304, 4194304, 0, false, 4194304},
      {10485760, 4194304, 9437184, true, 4194304 + 1048576},
      // Tail start 998,951,424 counts from its block at 998,768,640.
      {1000000000, 4194304, 998951424, true, 4194304 + 1231360},
      // Just over the head: the tail starts where the head ends.
      {4500000, 4194304, 4194304, true, 4194304 + 305696},
  };
  for (const auto& c : cases) {
    PreloadPlan plan = PlanPreload(c.size);
    EXPECT_EQ(plan.head, c.head) << c.size;
    EXPECT_EQ(plan.has_tail, c.tail) << c.size;
    if (c.tail) {
      EXPECT_EQ(plan.tail_start, c.tail_start) << c.size;
    }
    EXPECT_EQ(plan.cost, c.cost) << c.size;
  }
  // Forty 1 GB videos: the budget covers 24 of them.
  std::int64_t total = 0;
  int preloaded = 0;
  for (int i = 0; i < 40; ++i) {
    total += PlanPreload(1000000000).cost;
    if (total > kPreloadBudget) break;
    ++preloaded;
  }
  EXPECT_EQ(preloaded, 24);
}

void WriteAged(const std::string& path, std::size_t size, int age_seconds) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << std::string(size, 'x');
  auto when = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(age_seconds);
  std::filesystem::last_write_time(path, when);
}

TEST(PruneAuxiliary, DeletesTheOldestUntilWithinBudgetAndNeverTemporaries) {
  TempDir dir;
  const std::string cache = dir.path();
  const std::size_t kib = 1024;
  WriteAged(cache + "/directory-old.json", 100 * kib, 500);
  WriteAged(cache + "/thumbnails/a.jpg", 100 * kib, 400);
  WriteAged(cache + "/seeks/b.json", 100 * kib, 300);
  WriteAged(cache + "/torrents/metadata/c.torrent", 100 * kib, 200);
  WriteAged(cache + "/thumbnails/d.jpg", 100 * kib, 100);
  // Not counted: temporaries, other files of the cache folder, blocks.
  WriteAged(cache + "/thumbnails/.part-oldest.jpg", 300 * kib, 900);
  WriteAged(cache + "/settings-like.json", 300 * kib, 900);
  WriteAged(cache + "/blocks/x.block", 300 * kib, 900);

  EXPECT_EQ(PruneAuxiliary(cache, 250 * kib), 200 * static_cast<std::int64_t>(kib));
  EXPECT_FALSE(std::filesystem::exists(cache + "/directory-old.json"));
  EXPECT_FALSE(std::filesystem::exists(cache + "/thumbnails/a.jpg"));
  EXPECT_FALSE(std::filesystem::exists(cache + "/seeks/b.json"));
  for (const char* kept : {"/torrents/metadata/c.torrent", "/thumbnails/d.jpg", "/thumbnails/.part-oldest.jpg",
                           "/settings-like.json", "/blocks/x.block"}) {
    EXPECT_TRUE(std::filesystem::exists(cache + kept)) << kept;
  }
  // Within budget: nothing more goes.
  EXPECT_EQ(PruneAuxiliary(cache, 250 * kib), 200 * static_cast<std::int64_t>(kib));
}

}  // namespace
}  // namespace tovali::app
