#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace trovane {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelWakesSleepAndReachesChildren) {
  Context root;
  Context parent = root.withCancel();
  Context child = parent.withTimeout(1h);
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    parent.cancel();
  });
  auto start = Context::Clock::now();
  Status slept = child.sleep(30s);
  EXPECT_LT(Context::Clock::now() - start, 5s);
  ASSERT_FALSE(slept.has_value());
  EXPECT_TRUE(Is(slept.error(), ErrCancelled()));
  EXPECT_TRUE(Is(*child.err(), ErrCancelled()));
  EXPECT_FALSE(root.done());
}

TEST(Context, DeadlineIsNotCancellation) {
  Context ctx = Context().withTimeout(20ms);
  Status slept = ctx.sleep(10s);
  ASSERT_FALSE(slept.has_value());
  EXPECT_TRUE(Is(slept.error(), ErrDeadlineExceeded()));
  EXPECT_FALSE(Is(*ctx.err(), ErrCancelled()));
  // A child cannot outlive its parent's deadline.
  Context child = ctx.withTimeout(1h);
  EXPECT_TRUE(child.done());
}

TEST(Context, ChildOfCancelledParentIsCancelled) {
  Context parent = Context().withCancel();
  parent.cancel();
  EXPECT_TRUE(Is(*parent.withCancel().err(), ErrCancelled()));
}

TEST(Context, OnCancelRunsOnceAndNotAfterRelease) {
  Context ctx = Context().withCancel();
  std::atomic<int> calls = 0, released = 0;
  auto reg = ctx.onCancel([&] { ++calls; });
  {
    auto gone = ctx.onCancel([&] { ++released; });
  }
  ctx.cancel();
  ctx.cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(released, 0);
  auto late = ctx.onCancel([&] { ++calls; });  // already cancelled: runs at once
  EXPECT_EQ(calls, 2);
}

TEST(Context, AssigningARegistrationDropsTheOldCallback) {
  Context ctx = Context().withCancel();
  std::atomic<int> first = 0, second = 0;
  auto reg = ctx.onCancel([&] { ++first; });
  reg = ctx.onCancel([&] { ++second; });
  ctx.cancel();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  // The cancelled context no longer holds the callback: replacing it must free it exactly once.
  reg = Context::Registration();
}

TEST(Context, SleepCompletesWhenNothingHappens) {
  EXPECT_TRUE(Context().withCancel().sleep(10ms).has_value());
}

}  // namespace
}  // namespace trovane
