#include <gtest/gtest.h>

#include <thread>

#include "setup/netwatch.h"

namespace trovane {
namespace {

// The adapter query works on this system and its sum only grows while adapters stay up.
TEST(NetwatchWindows, ReceivedBytesIsACounter) {
  uint64_t first = receivedBytes();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE(receivedBytes(), first);
}

}  // namespace
}  // namespace trovane
