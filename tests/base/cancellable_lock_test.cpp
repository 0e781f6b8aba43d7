/*
 * Checks LockUnder, which waits for a CancellableMutex only as long as a Context lasts. Either the
 * caller gets a lock that it owns, or it gets the Context's error and the mutex stays with its
 * holder. A free mutex is handed over whatever state the Context is in.
 */
#include "base/cancellable_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tovali {
namespace {

using namespace std::chrono_literals;

TEST(CancellableLock, WaiterTakesTheLockOnceItIsFreed) {
  CancellableMutex mu;
  std::unique_lock holder(mu);
  // Starts as a failure, so success below can only come from the waiter. It is read after the
  // join, which orders the waiter's write before the read.
  Result<std::unique_lock<CancellableMutex>> got = Fail(errors::Canceled());
  std::jthread waiter([&] { got = LockUnder(mu, Context::Background()); });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(mu.try_lock());
  holder.unlock();
  waiter.join();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->owns_lock());
  EXPECT_FALSE(mu.try_lock());
  got->unlock();
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

TEST(CancellableLock, WaiterLeavesWithTheContextsError) {
  struct Case {
    const char* name;
    bool cancel;  // else a deadline ends the wait
  };
  for (const Case& c : {Case{"cancel", true}, Case{"deadline", false}}) {
    SCOPED_TRACE(c.name);
    CancellableMutex mu;
    std::unique_lock holder(mu);
    auto [ctx, cancel] = c.cancel ? Context::WithCancel(Context::Background())
                                  : Context::WithTimeout(Context::Background(), 50ms);
    // Declared outside the branch so that the thread outlives it and is joined at the end of the
    // round, not before the wait starts.
    std::jthread canceller;
    if (c.cancel) {
      canceller = std::jthread([cancel = cancel] {
        std::this_thread::sleep_for(50ms);
        cancel();
      });
    }
    auto started = Clock::now();
    auto got = LockUnder(mu, ctx);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().IsCanceled(), c.cancel);
    EXPECT_EQ(got.error().IsDeadlineExceeded(), !c.cancel);
    // Woken by the Context, not by the holder, which never lets go here.
    EXPECT_LT(Clock::now() - started, 2s);
    EXPECT_TRUE(holder.owns_lock());
  }
}

TEST(CancellableLock, AFreeLockIsTakenEvenAfterTheContextEnded) {
  CancellableMutex mu;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto got = LockUnder(mu, ctx);
  ASSERT_TRUE(got);
  EXPECT_FALSE(mu.try_lock());
}

}  // namespace
}  // namespace tovali
