#include "base/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tovali {
namespace {

using namespace std::chrono_literals;

TEST(SlotQueue, BoundsConcurrencyAndHonoursContext) {
  SlotQueue slots(2);
  EXPECT_TRUE(slots.try_acquire());
  EXPECT_TRUE(slots.acquire(Context::background()));
  EXPECT_FALSE(slots.try_acquire());

  auto [ctx, cancel] = Context::with_timeout(Context::background(), 30ms);
  auto waited = slots.acquire(ctx);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().is_deadline_exceeded());

  std::atomic<bool> got = false;
  std::thread waiter([&] {
    got = slots.acquire(Context::background()).has_value();
  });
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(got);
  { SlotQueue::Guard guard(&slots); }  // gives one slot back
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(slots.in_use(), 2u);
}

TEST(SlotQueue, NeverMoreThanCapacityAtOnce) {
  SlotQueue slots(2);
  std::atomic<int> running = 0, peak = 0;
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j) {
        ASSERT_TRUE(slots.acquire(Context::background()));
        SlotQueue::Guard guard(&slots);
        int now = ++running;
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        --running;
      }
    });
  }
  threads.clear();
  EXPECT_LE(peak, 2);
  EXPECT_EQ(slots.in_use(), 0u);
}

TEST(WaitGroupAndSignal, WaitForEveryTaskAndOneShotEvent) {
  WaitGroup group;
  Signal signal;
  std::atomic<int> finished = 0;
  group.add(3);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      signal.wait();
      ++finished;
      group.done();
    });
  }
  EXPECT_FALSE(group.wait_for(20ms));
  EXPECT_FALSE(signal.fired());
  signal.fire();
  group.wait();
  EXPECT_EQ(finished, 3);
  EXPECT_TRUE(signal.fired());
  EXPECT_TRUE(signal.wait_for(0ms));

  Signal never;
  auto [ctx, cancel] = Context::with_timeout(Context::background(), 20ms);
  EXPECT_FALSE(never.wait(ctx));
}

}  // namespace
}  // namespace tovali
