/*
 * Runs the store's block scheduling on real worker threads against scripted sources, then checks
 * which reads reached the source, in what order, how many ran at once and what the waiters got. A
 * test sets gates or a hook on its source, queues jobs or waits for blocks, and compares the
 * source's read log with the store's counters and queue. Gates and hooks must be in place before
 * work is queued, because a read picks them up as it begins. Results from other threads are polled
 * with eventually, while a fixed sleep stands before checks that nothing further happens.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include <chrono>
#include <thread>

#include "script_fs.h"
#include "stream/reader.h"
#include "stream/store.h"

namespace tovali::stream {
namespace {

using enum Priority;

using namespace std::chrono_literals;
using test::BusyWorkers;
using test::eventually;
using test::ScriptFs;
using test::TempDir;

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = Store::Create(dir.blocks(), 4294967296);
    ASSERT_TRUE(made);
    store = std::move(*made);
  }
  void TearDown() override { store->Close(); }

  // Every path of one source gets an entry with the same size and time, so tests that need
  // separate files must use different paths.
  File add(const std::shared_ptr<ScriptFs>& fs, const std::string& path) {
    return store->Register(fs, fs->entry(path));
  }
  // Gives the blocks in the order their reads began, since the source logs a read before it waits
  // at its gate. The division rounds down, so a read that starts inside a block counts as that
  // block.
  std::vector<std::int64_t> BlocksRead(ScriptFs& fs, const std::string& path) {
    std::vector<std::int64_t> blocks;
    for (const auto& event : fs.ReadsOf(path)) blocks.push_back(event.offset / kBlockSize);
    return blocks;
  }

  // Declared before the store, so it is destroyed after it: the folder is removed only once the
  // store is gone.
  TempDir dir;
  std::unique_ptr<Store> store;
  ContextPtr bg = Context::Background();
};

TEST_F(SchedulerTest, TwoWaitersOfOneMissingBlockShareOneRead) {
  auto fs = std::make_shared<ScriptFs>(4 * kBlockSize);
  File file = add(fs, "/a");
  fs->hold("/a");
  Result<BlockData> first, second;
  std::jthread a([&] { first = store->Block(bg, file, 2, false); });
  // The first read must be at its gate before the second waiter asks, otherwise it is open which
  // of the two starts the read.
  ASSERT_TRUE(eventually([&] { return fs->running() == 1; }));
  std::jthread b([&] { second = store->Block(bg, file, 2, true); });
  // Time for the second waiter to join while the block is still missing. If it came after the
  // release, the shared wait would go untested.
  std::this_thread::sleep_for(50ms);
  fs->release("/a");
  // Both threads write their results without a lock, so they are joined before the results are
  // read.
  a.join();
  b.join();
  ASSERT_TRUE(first && second);
  // Compares addresses, not contents: both waiters must hold the same buffer.
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(**first, test::expected(2 * kBlockSize, kBlockSize));
  EXPECT_EQ(fs->reads().size(), 1u);
  EXPECT_EQ(store->Fetched(), kBlockSize);
}

TEST_F(SchedulerTest, PriorityThenAgeDecideWhichWaitingJobStarts) {
  auto fs = std::make_shared<ScriptFs>(kBlockSize);
  File back = add(fs, "/background"), front = add(fs, "/foreground");
  File warm_old = add(fs, "/warm-old"), warm_new = add(fs, "/warm-new");
  // A started job stays at its gate and keeps its worker, so each worker freed below can account
  // for one new read only.
  for (auto path : {"/background", "/foreground", "/warm-old", "/warm-new"}) fs->hold(path);
  // With all workers taken, the four jobs have to queue, and the scheduler rather than timing
  // decides their order.
  BusyWorkers busy(*store);
  ASSERT_TRUE(busy.ok());
  // Queued with the background job first and the foreground job last, so going by age alone would
  // give a different order. The two warm jobs share a priority, which leaves age to decide between
  // them.
  store->Enqueue(bg, back, 0, 1, kBackground);
  store->Enqueue(bg, warm_old, 0, 1, kWarm);
  store->Enqueue(bg, warm_new, 0, 1, kWarm);
  store->Enqueue(bg, front, 0, 1, kForeground);
  // Freeing one worker at a time shows the order in which jobs are taken.
  for (int i = 0; i < 4; ++i) {
    busy.ReleaseOne(i);
    // A read is logged before it waits at its gate, so the count rises although the job cannot
    // finish. The busy jobs read from a source of their own and do not show up here.
    ASSERT_TRUE(eventually([&] { return fs->reads().size() == static_cast<std::size_t>(i + 1); }))
        << "after freeing worker " << i << ": " << fs->reads().size() << " reads";
  }
  fs->ReleaseAll();
  auto reads = fs->reads();
  std::vector<std::string> order;
  for (const auto& event : reads) order.push_back(event.path);
  EXPECT_EQ(order, (std::vector<std::string>{"/foreground", "/warm-old", "/warm-new", "/background"}));
}

TEST_F(SchedulerTest, OneWorkerStaysFreeForForegroundWork) {
  auto fs = std::make_shared<ScriptFs>(kBlockSize);
  // Six ahead jobs and one background job take the seven non-foreground places.
  for (int i = 0; i < 6; ++i) {
    std::string path = "/ahead" + std::to_string(i);
    fs->hold(path);
    store->Enqueue(bg, add(fs, path), 0, 1, kAhead);
  }
  fs->hold("/background");
  store->Enqueue(bg, add(fs, "/background"), 0, 1, kBackground);
  // 6 ahead + 1 background = 7 running, which leaves one of the 8 workers idle.
  ASSERT_TRUE(eventually([&] { return fs->running() == 7; }));
  fs->hold("/late-ahead");
  // Queued before the foreground job while a worker is idle, so it would start first if the last
  // place were open to it. Six ahead jobs are running already, so the limit of its own class holds
  // it back as well.
  store->Enqueue(bg, add(fs, "/late-ahead"), 0, 1, kAhead);
  fs->hold("/front");
  store->Enqueue(bg, add(fs, "/front"), 0, 1, kForeground);
  ASSERT_TRUE(eventually([&] { return fs->running() == 8; }));
  // Gives the late job time to start wrongly; without the pause its empty log would prove little.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fs->ReadsOf("/front").size(), 1u);
  EXPECT_TRUE(fs->ReadsOf("/late-ahead").empty());
  EXPECT_EQ(store->Active(), 8);
  fs->ReleaseAll();
  // Once places are free the job does run: the limit delays it but does not drop it.
  EXPECT_TRUE(eventually([&] { return fs->ReadsOf("/late-ahead").size() == 1; }));
  EXPECT_TRUE(eventually([&] { return store->Active() == 0; }));
}

TEST_F(SchedulerTest, ClassLimits) {
  struct Case {
    Priority prio;
    int jobs;
    // Jobs expected to be reading at the same time while all of them are held; the rest must stay
    // queued.
    int running;
    int ahead_concurrency;  // 0: the source does not say
  };
  // In the last two cases the source's own figure is the tighter limit: of 4 ahead jobs on one
  // file only 3 run when it says 3, although the class alone would allow 6.
  const std::vector<Case> cases = {Case{kWarm, 3, 2, 0}, Case{kBackground, 2, 1, 0},
                                   Case{kAhead, 7, 6, 0}, Case{kAhead, 3, 1, 1}, Case{kAhead, 4, 3, 3}};
  // Has to be a reference into the vector: the path prefix below gets the case's index from the
  // address of c, which a copy would not give.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "priority " << static_cast<int>(c.prio) << " concurrency "
                                      << c.ahead_concurrency);
    std::shared_ptr<ScriptFs> fs;
    if (c.ahead_concurrency > 0) fs = std::make_shared<test::ScriptLimitedFs>(8 * kBlockSize, c.ahead_concurrency);
    else fs = std::make_shared<ScriptFs>(8 * kBlockSize);
    // With a per-file limit every job reads another block of one file.
    // Paths differ from case to case so that no case finds blocks of another cached.
    std::string prefix = "/case" + std::to_string(&c - cases.data());
    File shared = add(fs, prefix + "/shared");
    fs->hold(prefix + "/shared");
    for (int i = 0; i < c.jobs; ++i) {
      std::string path = prefix + "/f" + std::to_string(i);
      fs->hold(path);
      // Ranges are half-open, so job i asks for block i alone and each job makes exactly one read.
      if (c.ahead_concurrency > 0) store->Enqueue(bg, shared, i, i + 1, c.prio);
      else store->Enqueue(bg, add(fs, path), 0, 1, c.prio);
    }
    ASSERT_TRUE(eventually([&] { return fs->running() == c.running; }));
    // Reaching the number is not enough, as one job too many might start a moment later. The count
    // is checked again after a pause.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fs->running(), c.running);
    EXPECT_EQ(store->Active(), c.running);
    fs->ReleaseAll();
    EXPECT_TRUE(eventually([&] { return fs->reads().size() == static_cast<std::size_t>(c.jobs); }));
    // Jobs left over from this case would take places in the next one and spoil its counts.
    ASSERT_TRUE(eventually([&] { return store->Active() == 0; }));
  }
}

TEST_F(SchedulerTest, EnqueueOfACachedRangeQueuesNothing) {
  auto fs = std::make_shared<ScriptFs>(3 * kBlockSize);
  File file = add(fs, "/a");
  // Returns once the blocks are in the cache, so the enqueue below finds nothing missing.
  ASSERT_TRUE(store->Prefetch(bg, file, 0, 3 * kBlockSize));
  auto before = fs->reads().size();
  // No worker is free to take a job, so one queued by mistake would still be there when the queue
  // is inspected.
  BusyWorkers busy(*store);
  ASSERT_TRUE(busy.ok());
  store->Enqueue(bg, file, 0, 3, kForeground);
  EXPECT_TRUE(store->Fetches().Queued().empty());
  EXPECT_EQ(fs->reads().size(), before);
}

TEST_F(SchedulerTest, ForegroundEnqueueRaisesAWaitingJobAndItsStart) {
  auto fs = std::make_shared<ScriptFs>(8 * kBlockSize);
  File file = add(fs, "/a");
  BusyWorkers busy(*store);
  ASSERT_TRUE(busy.ok());
  store->Enqueue(bg, file, 0, 4, kBackground);
  // Block 2 already belongs to the waiting job, so no second job appears. The job takes the higher
  // priority and a new starting block, and keeps all four of its blocks.
  store->Enqueue(bg, file, 2, 3, kForeground);
  auto queued = store->Fetches().Queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].prio, kForeground);
  EXPECT_EQ(queued[0].first, 2);
  EXPECT_EQ(queued[0].blocks, (std::vector<std::int64_t>{0, 1, 2, 3}));
  busy.release();
  ASSERT_TRUE(eventually([&] { return fs->reads().size() == 4; }));
  // Starts at 2, runs to the end of the job, then wraps around to 0 and 1.
  EXPECT_EQ(BlocksRead(*fs, "/a"), (std::vector<std::int64_t>{2, 3, 0, 1}));
}

// Queues blocks 3..6 as one job that starts at block 5.
void QueueFrom5(Store& store, const File& file) {
  // Keeps the job queued until both calls are made. The destructor frees the workers on return, so
  // callers need not release anything; a job started earlier would begin at block 3.
  BusyWorkers busy(store);
  ASSERT_TRUE(busy.ok());
  store.Enqueue(Context::Background(), file, 3, 7, kBackground);
  store.Enqueue(Context::Background(), file, 5, 6, kForeground);
}

TEST_F(SchedulerTest, JobReadsFromItsFirstBlockThenWrapsAround) {
  auto plain = std::make_shared<ScriptFs>(10 * kBlockSize);
  File file = add(plain, "/plain");
  QueueFrom5(*store, file);
  ASSERT_TRUE(eventually([&] { return plain->reads().size() == 4; }));
  EXPECT_EQ(BlocksRead(*plain, "/plain"), (std::vector<std::int64_t>{5, 6, 3, 4}));
}

TEST_F(SchedulerTest, RangedSourcesReadConsecutiveBlocksThroughOneStream) {
  auto ranged = std::make_shared<test::ScriptRangeFs>(10 * kBlockSize);
  QueueFrom5(*store, add(ranged, "/ranged"));
  ASSERT_TRUE(eventually([&] { return ranged->reads().size() == 4 && store->Active() == 0; }));
  // The wrap from 6 back to 3 breaks the run, so the job opens two streams, one for 5 and 6 and
  // one for 3 and 4. The −1 marks an open without an end.
  EXPECT_EQ(ranged->opens(), (std::vector<std::pair<std::int64_t, std::int64_t>>{
                                 {5 * kBlockSize, -1}, {3 * kBlockSize, -1}}));

  auto bounded = std::make_shared<test::ScriptBoundedFs>(10 * kBlockSize);
  QueueFrom5(*store, add(bounded, "/bounded"));
  ASSERT_TRUE(eventually([&] { return bounded->reads().size() == 4 && store->Active() == 0; }));
  // With a bounded source each stream ends where its run does: 5 and 6 end at 7 × kBlockSize, 3
  // and 4 at 5 × kBlockSize.
  EXPECT_EQ(bounded->opens(), (std::vector<std::pair<std::int64_t, std::int64_t>>{
                                  {5 * kBlockSize, 7 * kBlockSize}, {3 * kBlockSize, 5 * kBlockSize}}));
}

TEST_F(SchedulerTest, BoundedRangesStopAtTheEndOfTheFile) {
  // Makes three blocks: 0 and 1 are full, and block 2 holds the last 7 bytes.
  auto bounded = std::make_shared<test::ScriptBoundedFs>(2 * kBlockSize + 7);
  File file = add(bounded, "/short");
  // Caches the middle block first, so that the job below has a gap between the two blocks it still
  // needs.
  auto got = store->Block(bg, file, 1, false);
  ASSERT_TRUE(got);
  store->Enqueue(bg, file, 0, 3, kForeground);
  ASSERT_TRUE(eventually([&] { return store->AllCached(file, {0, 1, 2}); }));
  // Blocks 0 and 2 are no run: each gets its own stream, the last one ending with the file.
  EXPECT_EQ(bounded->opens(), (std::vector<std::pair<std::int64_t, std::int64_t>>{
                                  {kBlockSize, 2 * kBlockSize},
                                  {0, kBlockSize},
                                  {2 * kBlockSize, 2 * kBlockSize + 7}}));
  auto last = store->ReadCached(file, 2);
  ASSERT_TRUE(last);
  // The last block is kept at its real length of 7 bytes, not padded to a full block.
  EXPECT_EQ(*last, test::expected(2 * kBlockSize, 7));
}

TEST_F(SchedulerTest, ShortReadsAreRetriedAfter100And200Milliseconds) {
  for (bool ranged : {false, true}) {
    SCOPED_TRACE(ranged ? "ranged" : "positional");
    std::shared_ptr<ScriptFs> fs = ranged ? std::make_shared<test::ScriptRangeFs>(kBlockSize)
                                          : std::make_shared<ScriptFs>(kBlockSize);
    // Calls are counted per source from 1, and each pass makes a new source. Reads 1 and 2 deliver
    // 1000 bytes and an end-of-file error; read 3 goes through normally.
    fs->SetHook([](const test::ReadEvent&, int call) {
      if (call <= 2) return ScriptFs::Outcome{true, 1000, Fail(errors::Eof())};
      return ScriptFs::Outcome{};
    });
    File file = add(fs, ranged ? "/r" : "/p");
    auto started = Clock::now();
    auto got = store->Block(bg, file, 0, false);
    auto took = Clock::now() - started;
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(**got, test::expected(0, kBlockSize));
    // The two pauses add up to 100 + 200 = 300 ms, which is the least the call can take. The upper
    // bound only leaves room for a slow machine.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
    // Two short reads and one full read. A ranged stream hands out its 1000 bytes first and
    // reports the error on the next call without logging a read, so both kinds of source count
    // three.
    EXPECT_EQ(fs->reads().size(), 3u);
  }
}

TEST_F(SchedulerTest, ThreeFailedAttemptsFailEveryBlockOfTheJob) {
  auto fs = std::make_shared<ScriptFs>(4 * kBlockSize);
  fs->SetHook([](const test::ReadEvent&, int) {
    return ScriptFs::Outcome{true, 0, Fail(Error("read /a: connection reset"))};
  });
  File file = add(fs, "/a");
  store->Enqueue(bg, file, 0, 4, kForeground);
  // Waits for the job's last block while the job is still retrying its first. The pauses between
  // attempts leave time to join; the error must reach this waiter although block 3 was never read.
  auto got = store->Block(bg, file, 3, false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "read /a: connection reset");
  EXPECT_EQ(fs->reads().size(), 3u);  // all on block 0; the rest failed with it
  EXPECT_EQ(store->Fetches().Flights(), 0u);
}

TEST_F(SchedulerTest, ShortReadWithoutAnErrorIsAnUnexpectedEnd) {
  auto fs = std::make_shared<ScriptFs>(kBlockSize);
  // Five bytes with a success status: the source itself reports no error, so the scheduler has to
  // notice that the block is incomplete.
  fs->SetHook([](const test::ReadEvent&, int) { return ScriptFs::Outcome{true, 5, {}}; });
  auto got = store->Block(bg, add(fs, "/a"), 0, false);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrorKind::kUnexpectedEof));
  // Three attempts of 5 bytes each: bytes from failed attempts count as fetched too.
  EXPECT_EQ(store->Fetched(), 15);
}

TEST_F(SchedulerTest, CancelledJobsDrainWithoutReading) {
  auto fs = std::make_shared<ScriptFs>(8 * kBlockSize);
  File file = add(fs, "/a");
  BusyWorkers busy(*store);
  ASSERT_TRUE(busy.ok());
  auto [requester, cancel] = Context::WithCancel(bg);
  store->Enqueue(requester, file, 0, 8, kBackground);
  // Another waiter of block 5, with its own scope, must still get the block.
  Result<BlockData> other;
  std::jthread waiter([&] { other = store->Block(bg, file, 5, false); });
  ASSERT_TRUE(eventually([&] { return store->Fetches().Queued().size() == 1; }));
  // Cancelled while all workers are still held, so no read of this job can have begun under a live
  // scope.
  cancel();
  busy.release();
  waiter.join();
  ASSERT_TRUE(other) << other.error().Text();
  EXPECT_EQ(**other, test::expected(5 * kBlockSize, kBlockSize));
  // Nothing before block 5 (the waiter's retry may ask for the rest of its span).
  auto read = BlocksRead(*fs, "/a");
  ASSERT_FALSE(read.empty());
  EXPECT_EQ(read.front(), 5);
  // Reads of 6 or 7 are allowed, but one of blocks 0 to 4 would mean that the cancelled request
  // was still being served.
  EXPECT_EQ(*std::min_element(read.begin(), read.end()), 5);
  EXPECT_TRUE(eventually([&] { return store->Fetches().Flights() == 0; }));
}

TEST_F(SchedulerTest, ForegroundWaiterTakesOverTheBlocksAJobWouldReachTooLate) {
  auto fs = std::make_shared<ScriptFs>(64 * kBlockSize);
  File file = add(fs, "/a");
  // Only the blocks before 40 are slow, so the time measured below is spent on waiting behind the
  // job and not on reading block 40 itself.
  fs->SetHook([](const test::ReadEvent& event, int) {
    if (event.offset < 40 * kBlockSize) std::this_thread::sleep_for(20ms);
    return ScriptFs::Outcome{};
  });
  store->Enqueue(bg, file, 0, 64, kBackground);
  // The job must be running by now; one still in the queue could simply be moved to start at block
  // 40.
  ASSERT_TRUE(eventually([&] { return fs->reads().size() >= 2; }));
  auto started = Clock::now();
  auto got = store->Block(bg, file, 40, false);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(**got, test::expected(40 * kBlockSize, kBlockSize));
  // Behind the background job it would have taken about 40 × 20 ms.
  EXPECT_LT(Clock::now() - started, 600ms);
  ASSERT_TRUE(eventually([&] { return store->Active() == 0; }, 10s));
  // The background job kept the blocks before 40; nothing was read twice.
  std::vector<std::int64_t> all(64);
  std::iota(all.begin(), all.end(), 0);
  auto read = BlocksRead(*fs, "/a");
  std::sort(read.begin(), read.end());
  // Equal lists mean that no block is missing and none was read twice: a second read of block 40
  // would make 65 entries.
  EXPECT_EQ(read, all);
}

TEST_F(SchedulerTest, ForegroundWaiterOfTheNextBlockWaitsForTheRunningJob) {
  auto fs = std::make_shared<ScriptFs>(8 * kBlockSize);
  File file = add(fs, "/a");
  fs->hold("/a");
  store->Enqueue(bg, file, 0, 8, kBackground);
  ASSERT_TRUE(eventually([&] { return fs->running() == 1; }));
  Result<BlockData> got;
  std::jthread waiter([&] { got = store->Block(bg, file, 1, false); });
  // Lets the waiter decide while block 0 is still held, when block 1 is the very next one the job
  // will read.
  std::this_thread::sleep_for(50ms);
  // Removes the gate as well as opening it, so the job's other seven reads do not stop.
  fs->release("/a");
  waiter.join();
  ASSERT_TRUE(got);
  ASSERT_TRUE(eventually([&] { return store->Active() == 0; }));
  EXPECT_EQ(fs->reads().size(), 8u);  // one job read every block once
}

TEST_F(SchedulerTest, WarmQueuesTheHeadAtForegroundAndTheTailAhead) {
  struct Case {
    std::int64_t blocks;
    std::vector<std::int64_t> head;
    std::vector<std::int64_t> tail;
  };
  // Head and tail are up to four blocks each and never overlap. With 6 blocks the head takes 0 to
  // 3, which leaves only 4 and 5 for the tail; with 3 blocks there is no tail and just one job.
  for (const Case& c : {Case{3, {0, 1, 2}, {}}, Case{6, {0, 1, 2, 3}, {4, 5}},
                        Case{100, {0, 1, 2, 3}, {96, 97, 98, 99}}}) {
    SCOPED_TRACE(c.blocks);
    auto fs = std::make_shared<ScriptFs>(c.blocks * kBlockSize);
    File file = add(fs, "/warm" + std::to_string(c.blocks));
    BusyWorkers busy(*store);
    ASSERT_TRUE(busy.ok());
    store->Warm(file);
    auto queued = store->Fetches().Queued();
    ASSERT_EQ(queued.size(), c.tail.empty() ? 1u : 2u);
    EXPECT_EQ(queued[0].prio, kForeground);
    EXPECT_EQ(queued[0].blocks, c.head);
    if (!c.tail.empty()) {
      EXPECT_EQ(queued[1].prio, kAhead);
      EXPECT_EQ(queued[1].blocks, c.tail);
    }
    busy.release();
    // The next pass calls Warm again, which cancels earlier warming, so this one has to finish
    // first.
    ASSERT_TRUE(eventually([&] { return store->Fetches().Queued().empty() && store->Active() == 0; }));
  }
}

TEST_F(SchedulerTest, TheNextWarmCancelsThePreviousOne) {
  auto fs = std::make_shared<ScriptFs>(100 * kBlockSize);
  File first = add(fs, "/first"), second = add(fs, "/second");
  {
    // The inner scope frees the workers only after both Warm calls, so the first file is cancelled
    // before any of its jobs can start.
    BusyWorkers busy(*store);
    ASSERT_TRUE(busy.ok());
    store->Warm(first);
    store->Warm(second);
  }
  // Four head blocks and four tail blocks of a file of 100.
  ASSERT_TRUE(eventually([&] { return fs->ReadsOf("/second").size() == 8; }));
  ASSERT_TRUE(eventually([&] { return store->Active() == 0; }));
  EXPECT_TRUE(fs->ReadsOf("/first").empty());
}

TEST_F(SchedulerTest, PrefetchFetchesTheRangeAtBackground) {
  auto fs = std::make_shared<ScriptFs>(100 * kBlockSize);
  File file = add(fs, "/a");
  // A range wholly past the end, like the empty one after it, succeeds without a read.
  EXPECT_TRUE(store->Prefetch(bg, file, 200 * kBlockSize, 300 * kBlockSize));
  EXPECT_TRUE(store->Prefetch(bg, file, 10, 10));
  EXPECT_TRUE(fs->reads().empty());
  // Byte kBlockSize − 1 is the last of block 0. The end is exclusive, so the final byte wanted is
  // 40 × kBlockSize, the first of block 40. Touching one byte fetches the whole block, which makes
  // 41.
  ASSERT_TRUE(store->Prefetch(bg, file, kBlockSize - 1, 40 * kBlockSize + 1));
  std::vector<std::int64_t> wanted;
  for (std::int64_t i = 0; i <= 40; ++i) wanted.push_back(i);
  EXPECT_TRUE(store->AllCached(file, wanted));
  EXPECT_EQ(fs->reads().size(), 41u);
  EXPECT_EQ(store->Fetched(), 41 * kBlockSize);
}

TEST_F(SchedulerTest, PlayingReaderQueuesItsSpanAndTheLookAheadWindow) {
  struct Case {
    bool resilient;
    std::int64_t last_ahead;  // last block of the read-ahead
  };
  for (const Case& c : {Case{false, 255}, Case{true, 767}}) {
    SCOPED_TRACE(c.resilient);
    store->SetResilient(c.resilient);
    auto fs = std::make_shared<ScriptFs>(1000 * kBlockSize);
    File file = add(fs, c.resilient ? "/192" : "/64");
    fs->hold(file.entry.path);
    BusyWorkers busy(*store);
    ASSERT_TRUE(busy.ok());
    auto [ctx, cancel] = Context::WithCancel(bg);
    Reader reader(*store, file, ctx);
    // Needs its own thread, because the read cannot return while every worker is held. One byte is
    // enough to set off the whole look-ahead.
    std::jthread read([&] {
      char byte;
      (void)reader.Read(std::span<char>(&byte, 1));
    });
    // One foreground span and one ahead job per further 8 MiB span.
    const std::size_t jobs = static_cast<std::size_t>((c.last_ahead + 1) / 32);
    ASSERT_TRUE(eventually([&] { return store->Fetches().Queued().size() >= jobs; }));
    // The wait above ends as soon as enough jobs are queued; this pause lets surplus ones show up
    // before the exact count.
    std::this_thread::sleep_for(20ms);
    auto queued = store->Fetches().Queued();
    ASSERT_EQ(queued.size(), jobs);
    EXPECT_EQ(queued[0].prio, kForeground);
    EXPECT_EQ(queued[0].blocks.front(), 0);
    EXPECT_EQ(queued[0].blocks.back(), 31);
    std::int64_t expected_start = 32;
    for (std::size_t i = 1; i < queued.size(); ++i) {
      EXPECT_EQ(queued[i].prio, kAhead);
      EXPECT_EQ(queued[i].blocks.front(), expected_start);
      EXPECT_EQ(queued[i].blocks.size(), 32u);
      expected_start += 32;
    }
    EXPECT_EQ(queued.back().blocks.back(), c.last_ahead);
    // Has to come before the join: the workers are still held, so only the end of its scope lets
    // the read return.
    cancel();
    read.join();
    fs->ReleaseAll();
    busy.release();
    ASSERT_TRUE(eventually([&] { return store->Fetches().Queued().empty() && store->Active() == 0; }));
  }
}

TEST_F(SchedulerTest, BlocksOutsideTheFileAreTheEnd) {
  auto fs = std::make_shared<ScriptFs>(2 * kBlockSize);
  File file = add(fs, "/a");
  // The file has blocks 0 and 1, so 2 is the first index past the end.
  for (std::int64_t index : {-1, 2, 100}) {
    auto got = store->Block(bg, file, index, false);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().IsEof());
  }
  EXPECT_TRUE(fs->reads().empty());
}

TEST_F(SchedulerTest, WaitersReturnTheCallersErrorWhenItsScopeEnds) {
  auto fs = std::make_shared<ScriptFs>(2 * kBlockSize);
  File file = add(fs, "/a");
  fs->hold("/a");
  // The gate stays shut longer than the 100 ms, so only the caller's own deadline can end the
  // wait.
  auto [ctx, cancel] = Context::WithTimeout(bg, 100ms);
  auto got = store->Block(ctx, file, 0, false);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().IsDeadlineExceeded());
  fs->ReleaseAll();
}

TEST_F(SchedulerTest, ClosingTheStoreEndsWaitersAndLaterRequests) {
  auto fs = std::make_shared<ScriptFs>(2 * kBlockSize);
  File file = add(fs, "/a");
  fs->hold("/a");
  Result<BlockData> got;
  std::jthread waiter([&] { got = store->Block(bg, file, 0, false); });
  ASSERT_TRUE(eventually([&] { return fs->running() == 1; }));
  auto started = Clock::now();
  // The gate is never opened, so the read can end only through its scope, which Close therefore
  // has to cancel.
  store->Close();
  waiter.join();
  EXPECT_LT(Clock::now() - started, 1s);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().IsCanceled());
  auto later = store->Block(bg, file, 1, false);
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().IsCanceled());
  // Still the one read from before: the cancelled read was not retried, and the later request did
  // not reach the source.
  EXPECT_EQ(fs->reads().size(), 1u);
}

}  // namespace
}  // namespace tovali::stream
