#include "base/context.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tovali {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  auto ctx = Context::background();
  EXPECT_FALSE(ctx->done());
  EXPECT_TRUE(ctx->check());
  EXPECT_FALSE(ctx->deadline());
  EXPECT_FALSE(ctx->wait_for(10ms));
}

TEST(Context, CancelReachesChildrenButNotParents) {
  auto [parent, cancel_parent] = Context::with_cancel(Context::background());
  auto [child, cancel_child] = Context::with_cancel(parent);
  auto [grandchild, unused] = Context::with_cancel(child);
  auto [sibling, unused2] = Context::with_cancel(parent);

  cancel_child();
  EXPECT_TRUE(child->done());
  EXPECT_TRUE(grandchild->done());
  EXPECT_FALSE(parent->done());
  EXPECT_FALSE(sibling->done());

  cancel_parent();
  EXPECT_TRUE(sibling->done());
  EXPECT_TRUE(sibling->err().is_canceled());
  EXPECT_EQ(sibling->err().text(), "context canceled");
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = Context::with_cancel(Context::background());
  cancel();
  auto [child, unused] = Context::with_cancel(parent);
  EXPECT_TRUE(child->done());
  auto [timed, unused2] = Context::with_timeout(parent, 1h);
  EXPECT_TRUE(timed->done());
  EXPECT_TRUE(timed->err().is_canceled());
}

TEST(Context, DeadlineEndsWithDeadlineExceededAndReachesChildren) {
  auto [ctx, cancel] = Context::with_timeout(Context::background(), 30ms);
  auto [child, unused] = Context::with_cancel(ctx);
  EXPECT_FALSE(ctx->done());
  ASSERT_TRUE(child->wait_for(2s));
  EXPECT_TRUE(ctx->err().is_deadline_exceeded());
  EXPECT_TRUE(child->err().is_deadline_exceeded());
  EXPECT_EQ(ctx->err().text(), "context deadline exceeded");
  // Cancelling afterwards keeps the first reason.
  cancel();
  EXPECT_TRUE(ctx->err().is_deadline_exceeded());
}

TEST(Context, DeadlineIsTheEarlierOfParentAndOwn) {
  auto now = Clock::now();
  auto [parent, c1] = Context::with_deadline(Context::background(), now + 1h);
  auto [later, c2] = Context::with_deadline(parent, now + 2h);
  auto [sooner, c3] = Context::with_deadline(parent, now + 1min);
  EXPECT_EQ(*later->deadline(), now + 1h);
  EXPECT_EQ(*sooner->deadline(), now + 1min);
  auto [past, c4] = Context::with_deadline(Context::background(), now - 1s);
  EXPECT_TRUE(past->done());
  EXPECT_TRUE(past->err().is_deadline_exceeded());
}

TEST(Context, AfterDoneRunsOnceAndAtOnceWhenAlreadyEnded) {
  auto [ctx, cancel] = Context::with_cancel(Context::background());
  std::atomic<int> calls = 0;
  auto handle = ctx->after_done([&] { ++calls; });
  cancel();
  cancel();
  EXPECT_EQ(calls, 1);
  auto late = ctx->after_done([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(Context, AfterDoneHandleUnregisters) {
  auto [ctx, cancel] = Context::with_cancel(Context::background());
  int calls = 0;
  { auto handle = ctx->after_done([&] { ++calls; }); }
  cancel();
  EXPECT_EQ(calls, 0);
}

TEST(Context, FdBecomesReadableWhenEnded) {
  auto [ctx, cancel] = Context::with_timeout(Context::background(), 20ms);
  pollfd fd = {ctx->fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&fd, 1, 0), 0);
  EXPECT_EQ(::poll(&fd, 1, 2000), 1);
  EXPECT_TRUE(ctx->done());
}

TEST(Context, WaitersWakeWithinBoundWhenCancelled) {
  auto [ctx, cancel] = Context::with_cancel(Context::background());
  std::atomic<bool> woke = false;
  std::thread waiter([&, ctx = ctx] {
    ctx->wait();
    woke = true;
  });
  std::this_thread::sleep_for(10ms);
  auto start = Clock::now();
  cancel();
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_LT(Clock::now() - start, 500ms);  // generous: the bound is 100 ms, CI is busy
}

TEST(Context, ConcurrentCancelAndRegistration) {
  // Many threads cancel and register at once: every callback runs exactly once.
  for (int round = 0; round < 20; ++round) {
    auto [ctx, cancel] = Context::with_cancel(Context::background());
    std::atomic<int> calls = 0;
    std::vector<std::jthread> threads;
    std::vector<AfterDone> handles(8);
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i, ctx = ctx, cancel = cancel] {
        handles[i] = ctx->after_done([&] { ++calls; });
        auto [child, unused] = Context::with_timeout(ctx, 1ms);
        child->wait_for(50ms);
        if (i % 2 == 0) cancel();
      });
    }
    threads.clear();
    EXPECT_EQ(calls, 8);
  }
}

TEST(Context, SleepForStopsEarlyWhenEnded) {
  auto [ctx, cancel] = Context::with_timeout(Context::background(), 20ms);
  auto start = Clock::now();
  auto slept = sleep_for(ctx, 10s);
  ASSERT_FALSE(slept);
  EXPECT_TRUE(slept.error().is_deadline_exceeded());
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(sleep_for(Context::background(), 1ms));
}

}  // namespace
}  // namespace tovali
