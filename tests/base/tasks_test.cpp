/*
 * Tests the concurrency helpers with real threads: a counted slot queue, a wait group, a one-shot
 * signal and a pool that reuses its threads. Several tests hold a worker back on purpose, check
 * that it is still waiting, then release it and wait for it to finish. Results shared between
 * threads are atomic or read only after the task has been waited for.
 */
#include "base/tasks.h"
#include "base/reusable_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tovali {
namespace {

using namespace std::chrono_literals;

TEST(SlotQueue, BoundsConcurrencyAndHonoursContext) {
  SlotQueue slots(2);
  EXPECT_TRUE(slots.TryAcquire());
  EXPECT_TRUE(slots.Acquire(Context::Background()));
  EXPECT_FALSE(slots.TryAcquire());

  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30ms);
  // Both slots are taken, so only the 30 ms deadline can end this wait.
  auto waited = slots.Acquire(ctx);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().IsDeadlineExceeded());

  std::atomic<bool> got = false;
  std::thread waiter([&] {
    got = slots.Acquire(Context::Background()).has_value();
  });
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(got);
  { SlotQueue::Guard guard(&slots); }  // gives one slot back
  waiter.join();
  EXPECT_TRUE(got);
  // Two slots were held, the guard returned one and the waiter took it; the timed-out attempt must
  // not have counted.
  EXPECT_EQ(slots.InUse(), 2u);
}

TEST(SlotQueue, NeverMoreThanCapacityAtOnce) {
  SlotQueue slots(2);
  std::atomic<int> running = 0, peak = 0;
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j) {
        ASSERT_TRUE(slots.Acquire(Context::Background()));
        SlotQueue::Guard guard(&slots);
        int now = ++running;
        int seen = peak.load();
        // A failed exchange reloads `seen`, so the loop ends once the peak is at least `now`.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        --running;
      }
    });
  }
  // Destroying the jthreads joins them, so the values below are final.
  threads.clear();
  EXPECT_LE(peak, 2);
  EXPECT_EQ(slots.InUse(), 0u);
}

TEST(WaitGroupAndSignal, WaitForEveryTaskAndOneShotEvent) {
  WaitGroup group;
  Signal signal;
  std::atomic<int> finished = 0;
  // Counted before the threads start, or `Wait` could see zero too early.
  group.Add(3);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      signal.Wait();
      ++finished;
      group.Done();
    });
  }
  EXPECT_FALSE(group.WaitFor(20ms));
  EXPECT_FALSE(signal.Fired());
  signal.Fire();
  group.Wait();
  EXPECT_EQ(finished, 3);
  EXPECT_TRUE(signal.Fired());
  EXPECT_TRUE(signal.WaitFor(0ms));

  Signal never;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  EXPECT_FALSE(never.Wait(ctx));
}

TEST(ReusableThreads, ATaskAfterAnotherRunsOnTheSameThreadAndIdleThreadsEnd) {
  ReusableThreads threads(200ms);
  std::thread::id first, second;
  // Waiting here leaves the thread idle before the next `Run`, so it can be reused.
  threads.Run([&] { first = std::this_thread::get_id(); })->Wait();
  ASSERT_TRUE(threads.Run([&] { second = std::this_thread::get_id(); })->WaitFor(5s));
  EXPECT_EQ(first, second);
  EXPECT_EQ(threads.Threads(), 1);

  // Two tasks at once need two threads.
  Signal release;
  auto a = threads.Run([&] { release.WaitFor(5s); });
  auto b = threads.Run([&] { release.WaitFor(5s); });
  EXPECT_EQ(threads.Threads(), 2);
  release.Fire();
  EXPECT_TRUE(a->WaitFor(5s) && b->WaitFor(5s));

  bool ended = false;
  // Polls for about two seconds, ten times the pool's idle time of 200 ms.
  for (int i = 0; i < 200 && !ended; ++i) {
    std::this_thread::sleep_for(10ms);
    ended = threads.Threads() == 0;
  }
  EXPECT_TRUE(ended);
}

TEST(ReusableThreads, TheDestructorWaitsForARunningTask) {
  std::atomic<bool> finished{false};
  {
    ReusableThreads threads;
    threads.Run([&] {
      std::this_thread::sleep_for(100ms);
      finished = true;
    });
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace tovali
