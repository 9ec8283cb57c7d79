#include "base/tasks.h"

#include <gtest/gtest.h>

#include <atomic>

namespace trovane {
namespace {

using namespace std::chrono_literals;

TEST(Tasks, JoinStopsAndWaitsForEveryTask) {
  std::atomic<int> stopped{0}, finished{0};
  {
    Tasks tasks;
    for (int i = 0; i < 3; ++i)
      tasks.spawn([&](std::stop_token stop) {
        if (!sleepFor(stop, 60s)) ++stopped;  // a minute, unless asked to stop
      });
    tasks.spawn([&](std::stop_token) { ++finished; });
    tasks.join();
    EXPECT_EQ(stopped, 3);
    EXPECT_EQ(finished, 1);
    tasks.spawn([&](std::stop_token) { ++finished; });  // after join nothing starts
  }
  EXPECT_EQ(finished, 1);
}

TEST(Tasks, FinishedTasksAreReapedAsNewOnesStart) {
  Tasks tasks;
  std::atomic<int> ran{0};
  for (int i = 0; i < 200; ++i) tasks.spawn([&](std::stop_token) { ++ran; });
  tasks.join();
  EXPECT_EQ(ran, 200);
  EXPECT_TRUE(sleepFor(std::stop_token(), 1ms));
}

}  // namespace
}  // namespace trovane
