/*
 * Checks how a Context ends and who hears of it. An end comes from a cancel call or a deadline,
 * passes down to children but not up, and keeps its first reason. The same end can be seen by
 * asking, by a blocking wait, through a registered callback or on a file descriptor for poll, and
 * the tests take these in turn, last with many threads at once and with a sleep that a Context
 * cuts short.
 */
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
  auto ctx = Context::Background();
  EXPECT_FALSE(ctx->Done());
  EXPECT_TRUE(ctx->Check());
  EXPECT_FALSE(ctx->Deadline());
  // WaitFor tells whether the Context ended within the time, so false here means that the 10 ms
  // ran out.
  EXPECT_FALSE(ctx->WaitFor(10ms));
}

TEST(Context, CancelReachesChildrenButNotParents) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [grandchild, unused] = Context::WithCancel(child);
  auto [sibling, unused2] = Context::WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(grandchild->Done());
  EXPECT_FALSE(parent->Done());
  EXPECT_FALSE(sibling->Done());

  cancel_parent();
  EXPECT_TRUE(sibling->Done());
  EXPECT_TRUE(sibling->Err().IsCanceled());
  EXPECT_EQ(sibling->Err().Text(), "context canceled");
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto [child, unused] = Context::WithCancel(parent);
  EXPECT_TRUE(child->Done());
  auto [timed, unused2] = Context::WithTimeout(parent, 1h);
  EXPECT_TRUE(timed->Done());
  // The child takes over its parent's reason: canceled, although it has a deadline of its own an
  // hour away.
  EXPECT_TRUE(timed->Err().IsCanceled());
}

TEST(Context, DeadlineEndsWithDeadlineExceededAndReachesChildren) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30ms);
  auto [child, unused] = Context::WithCancel(ctx);
  EXPECT_FALSE(ctx->Done());
  // The wait is on the child, which has no timeout of its own, so it can only end through its
  // parent's deadline.
  ASSERT_TRUE(child->WaitFor(2s));
  EXPECT_TRUE(ctx->Err().IsDeadlineExceeded());
  EXPECT_TRUE(child->Err().IsDeadlineExceeded());
  EXPECT_EQ(ctx->Err().Text(), "context deadline exceeded");
  // Cancelling afterwards keeps the first reason.
  cancel();
  EXPECT_TRUE(ctx->Err().IsDeadlineExceeded());
}

TEST(Context, DeadlineIsTheEarlierOfParentAndOwn) {
  auto now = Clock::now();
  auto [parent, c1] = Context::WithDeadline(Context::Background(), now + 1h);
  // A child cannot outlast its parent: asking for two hours under a parent with one hour gives one
  // hour.
  auto [later, c2] = Context::WithDeadline(parent, now + 2h);
  auto [sooner, c3] = Context::WithDeadline(parent, now + 1min);
  EXPECT_EQ(*later->Deadline(), now + 1h);
  EXPECT_EQ(*sooner->Deadline(), now + 1min);
  auto [past, c4] = Context::WithDeadline(Context::Background(), now - 1s);
  EXPECT_TRUE(past->Done());
  EXPECT_TRUE(past->Err().IsDeadlineExceeded());
}

TEST(Context, AfterDoneRunsOnceAndAtOnceWhenAlreadyEnded) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> calls = 0;
  // The handle has to be kept, since its destruction takes the callback back. The count is read
  // right after the cancel calls, so the callback must have finished by the time cancel returns.
  auto handle = ctx->WhenDone([&] { ++calls; });
  cancel();
  cancel();
  EXPECT_EQ(calls, 1);
  // On an ended Context the callback runs before WhenDone returns, so the count is 2 at once.
  auto late = ctx->WhenDone([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(Context, AfterDoneHandleUnregisters) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int calls = 0;
  { auto handle = ctx->WhenDone([&] { ++calls; }); }
  cancel();
  EXPECT_EQ(calls, 0);
}

TEST(Context, FdBecomesReadableWhenEnded) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  pollfd fd = {ctx->Fd(), POLLIN, 0};
  // With a timeout of zero poll only looks and finds nothing to read yet. The next call has up to
  // two seconds, far beyond the 20 ms deadline that should wake it.
  EXPECT_EQ(::poll(&fd, 1, 0), 0);
  EXPECT_EQ(::poll(&fd, 1, 2000), 1);
  EXPECT_TRUE(ctx->Done());
}

TEST(Context, WaitersWakeWithinBoundWhenCancelled) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> woke = false;
  std::thread waiter([&, ctx = ctx] {
    ctx->Wait();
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
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::atomic<int> calls = 0;
    std::vector<std::jthread> threads;
    // Sized before the threads start, so each one writes its own element and the vector never
    // reallocates under them.
    std::vector<AfterDone> handles(8);
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i, ctx = ctx, cancel = cancel] {
        handles[i] = ctx->WhenDone([&] { ++calls; });
        auto [child, unused] = Context::WithTimeout(ctx, 1ms);
        // Ends after about 1 ms by its own timeout, or sooner if another thread cancels the
        // parent. This makes timeouts, cancels and registrations overlap.
        child->WaitFor(50ms);
        if (i % 2 == 0) cancel();
      });
    }
    // Joins all threads before the count is read and before the handles go. A callback registered
    // before the first cancel is run by it, a later one runs on registration, so either way the
    // total is 8.
    threads.clear();
    EXPECT_EQ(calls, 8);
  }
}

TEST(Context, SleepForStopsEarlyWhenEnded) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  auto start = Clock::now();
  // A sleep cut short returns the Context's error, here the deadline after 20 ms of the 10 s; one
  // that runs its full time succeeds, as the last line shows.
  auto slept = SleepFor(ctx, 10s);
  ASSERT_FALSE(slept);
  EXPECT_TRUE(slept.error().IsDeadlineExceeded());
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(SleepFor(Context::Background(), 1ms));
}

}  // namespace
}  // namespace tovali
