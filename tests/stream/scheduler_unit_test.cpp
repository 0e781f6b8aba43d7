// The scheduler on its own, over a cache in memory: the order and limits in
// which jobs are taken, and which jobs a waiter cancels or a cancelled
// requester drops.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include <chrono>
#include <thread>

#include "fake_cache.h"
#include "script_fs.h"
#include "stream/scheduler.h"

namespace tovali::stream {
namespace {

using enum Priority;

using namespace std::chrono_literals;
using test::BusyWorkers;
using test::eventually;
using test::FakeCache;
using test::ScriptFs;

class SchedulerUnitTest : public ::testing::Test {
 protected:
  void TearDown() override { scheduler.Close(); }

  static File add(const std::shared_ptr<ScriptFs>& fs, const std::string& path) {
    remote::Entry entry = fs->entry(path);
    return File{fs, entry, Store::Key(*fs, entry)};
  }

  FakeCache cache;
  Scheduler scheduler{cache};
  ContextPtr bg = Context::Background();
};

TEST_F(SchedulerUnitTest, ForegroundThenAheadThenWarmThenBackground) {
  auto fs = std::make_shared<ScriptFs>(kBlockSize);
  BusyWorkers busy(scheduler);
  ASSERT_TRUE(busy.ok());
  // Queued from the least urgent up, so age alone would give the reverse order.
  for (auto [path, prio] : {std::pair{"/background", kBackground}, std::pair{"/warm", kWarm},
                            std::pair{"/ahead", kAhead}, std::pair{"/foreground", kForeground}}) {
    fs->hold(path);
    scheduler.Enqueue(bg, add(fs, path), 0, 1, prio);
  }
  for (int i = 0; i < 4; ++i) {
    busy.ReleaseOne(i);
    ASSERT_TRUE(eventually([&] { return fs->reads().size() == static_cast<std::size_t>(i + 1); }));
  }
  fs->ReleaseAll();
  std::vector<std::string> order;
  for (const auto& event : fs->reads()) order.push_back(event.path);
  EXPECT_EQ(order, (std::vector<std::string>{"/foreground", "/ahead", "/warm", "/background"}));
}

TEST_F(SchedulerUnitTest, PerPriorityLimits) {
  struct Case {
    std::vector<Priority> queued;
    int running;  // jobs that start while every queued job is held
  };
  const std::vector<Case> cases = {
      {{kWarm, kWarm, kWarm}, 2},
      {{kBackground, kBackground}, 1},
      {{kAhead, kAhead, kAhead, kAhead, kAhead, kAhead, kAhead}, 6},
      // Seven non-foreground jobs at most: the warm one waits, the foreground one does not.
      {{kAhead, kAhead, kAhead, kAhead, kAhead, kAhead, kBackground, kWarm, kForeground}, 8},
      {std::vector<Priority>(9, kForeground), 8},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(n);
    auto fs = std::make_shared<ScriptFs>(kBlockSize, "limits" + std::to_string(n));
    for (std::size_t i = 0; i < c.queued.size(); ++i) {
      std::string path = "/f" + std::to_string(i);
      fs->hold(path);
      scheduler.Enqueue(bg, add(fs, path), 0, 1, c.queued[i]);
    }
    ASSERT_TRUE(eventually([&] { return fs->running() == c.running; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fs->running(), c.running);
    EXPECT_EQ(scheduler.Active(), c.running);
    EXPECT_EQ(scheduler.Queued().size(), c.queued.size() - static_cast<std::size_t>(c.running));
    fs->ReleaseAll();
    EXPECT_TRUE(eventually([&] { return fs->reads().size() == c.queued.size(); }));
    ASSERT_TRUE(eventually([&] { return scheduler.Active() == 0; }));
  }
}

TEST_F(SchedulerUnitTest, BlocksGoToMemoryBeforeWaitersWakeAndToDiskAfter) {
  auto fs = std::make_shared<ScriptFs>(3 * kBlockSize);
  File file = add(fs, "/a");
  cache.Put(file, 1, test::expected(kBlockSize, kBlockSize));
  scheduler.Enqueue(bg, file, 0, 3, kForeground);
  auto got = scheduler.Block(bg, file, 2, kForeground);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(**got, test::expected(2 * kBlockSize, kBlockSize));
  ASSERT_TRUE(eventually([&] { return cache.Log().size() == 4; }));
  // Block 1 was cached: never read, never handed back.
  EXPECT_EQ(cache.Log(), (std::vector<std::string>{"remember 0", "persist 0", "remember 2", "persist 2"}));
  EXPECT_EQ(fs->reads().size(), 2u);
  EXPECT_EQ(scheduler.Flights(), 0u);
}

TEST_F(SchedulerUnitTest, ForegroundWaiterTakesOverTheFarBlocksOfARunningJob) {
  struct Case {
    std::int64_t wanted;
    bool taken_over;  // read by a foreground job of its own, before the running job got there
  };
  for (const Case& c : {Case{40, true}, Case{1, false}}) {
    SCOPED_TRACE(c.wanted);
    auto fs = std::make_shared<ScriptFs>(64 * kBlockSize, "far" + std::to_string(c.wanted));
    File file = add(fs, "/a");
    fs->SetHook([](const test::ReadEvent&, int) {
      std::this_thread::sleep_for(10ms);
      return ScriptFs::Outcome{};
    });
    scheduler.Enqueue(bg, file, 0, 64, kBackground);
    // Running, a few blocks in at most: block 40 is far ahead of it, block 1
    // is next or already read, which ends the same way.
    ASSERT_TRUE(eventually([&] { return fs->reads().size() >= 1; }));
    auto got = scheduler.Block(bg, file, c.wanted, kForeground);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(**got, test::expected(c.wanted * kBlockSize, kBlockSize));
    ASSERT_TRUE(eventually([&] { return scheduler.Active() == 0; }, 10s));
    // Every block read once, whoever read it.
    std::vector<std::int64_t> order;
    for (const auto& read : fs->reads()) order.push_back(read.offset / kBlockSize);
    std::vector<std::int64_t> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::int64_t> all(64);
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(sorted, all);
    auto at = [&](std::int64_t index) { return std::find(order.begin(), order.end(), index) - order.begin(); };
    EXPECT_EQ(at(c.wanted) < at(c.wanted - 1), c.taken_over);
    EXPECT_EQ(scheduler.Flights(), 0u);
  }
}

TEST_F(SchedulerUnitTest, OtherJobsOfAFileWaitForItsForegroundWorkUnlessTheFileIsOnDisk) {
  struct Case {
    std::shared_ptr<ScriptFs> fs;
    bool ahead_waits;
  };
  for (const Case& c : {Case{std::make_shared<ScriptFs>(64 * kBlockSize, "linked"), true},
                        Case{std::make_shared<test::OnDiskScriptFs>(64 * kBlockSize, "on-disk"), false}}) {
    SCOPED_TRACE(c.ahead_waits);
    File file = add(c.fs, "/a");
    c.fs->hold("/a");
    scheduler.Enqueue(bg, file, 0, 1, kForeground);
    ASSERT_TRUE(eventually([&] { return c.fs->running() == 1; }));
    scheduler.Enqueue(bg, file, 32, 40, kAhead);
    // Another file's read-ahead is not held back.
    auto other = std::make_shared<ScriptFs>(8 * kBlockSize, c.ahead_waits ? "other1" : "other2");
    scheduler.Enqueue(bg, add(other, "/b"), 0, 8, kAhead);
    ASSERT_TRUE(eventually([&] { return other->reads().size() == 8; }));
    if (c.ahead_waits) {
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(c.fs->running(), 1);
      ASSERT_EQ(scheduler.Queued().size(), 1u);
      EXPECT_EQ(scheduler.Queued()[0].prio, kAhead);
    } else {
      EXPECT_TRUE(eventually([&] { return c.fs->running() == 2; }));
    }
    c.fs->ReleaseAll();
    // Every block of both jobs is read once the foreground block is done;
    // the job counts alone can read zero between one job and the next.
    EXPECT_TRUE(eventually([&] {
      return c.fs->reads().size() == 9u && scheduler.Active() == 0 && scheduler.Queued().empty();
    })) << c.fs->reads().size() << " reads";
  }
}

TEST_F(SchedulerUnitTest, CancelledRequesterDropsItsQueuedJob) {
  auto fs = std::make_shared<ScriptFs>(8 * kBlockSize);
  File file = add(fs, "/a");
  BusyWorkers busy(scheduler);
  ASSERT_TRUE(busy.ok());
  auto [requester, cancel] = Context::WithCancel(bg);
  const std::size_t busy_flights = scheduler.Flights();
  scheduler.Enqueue(requester, file, 0, 8, kBackground);
  ASSERT_EQ(scheduler.Queued().size(), 1u);
  EXPECT_EQ(scheduler.Flights(), busy_flights + 8);
  cancel();
  busy.release();
  ASSERT_TRUE(eventually([&] { return scheduler.Queued().empty() && scheduler.Flights() == 0; }));
  ASSERT_TRUE(eventually([&] { return scheduler.Active() == 0; }));
  EXPECT_TRUE(fs->ReadsOf("/a").empty());
  for (std::int64_t index = 0; index < 8; ++index) EXPECT_FALSE(cache.ReadCached(file, index));
}

TEST_F(SchedulerUnitTest, StopFailsWaitersAndLaterRequests) {
  auto fs = std::make_shared<ScriptFs>(2 * kBlockSize);
  File file = add(fs, "/a");
  fs->hold("/a");
  Result<BlockData> got;
  std::jthread waiter([&] { got = scheduler.Block(bg, file, 0, kForeground); });
  ASSERT_TRUE(eventually([&] { return fs->running() == 1; }));
  scheduler.Stop();
  waiter.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().IsCanceled());
  scheduler.Enqueue(bg, file, 1, 2, kForeground);
  EXPECT_TRUE(scheduler.Queued().empty());
  auto later = scheduler.Block(bg, file, 1, kForeground);
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().IsCanceled());
}

}  // namespace
}  // namespace tovali::stream
