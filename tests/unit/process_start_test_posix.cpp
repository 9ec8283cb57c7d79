// What only POSIX has: programs to collect after they end.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "child.h"
#include "os/env.h"
#include "os/files.h"
#include "os/process.h"
#include "os/tempdir.h"

namespace trovane {
namespace {

using namespace std::chrono_literals;

TEST(ProcessPosix, ProgramForTheUserLeavesNothingToCollect) {
  auto temp = TempFolder::create("trovane-test-");
  ASSERT_TRUE(temp);
  std::string marker = pathToUTF8(temp->path() / "marker");
  ASSERT_TRUE(startForUser(
      Command{.program = testing::testChildPath(), .env = {{"TROVANE_TEST_MARKER", marker}}}));
  for (int i = 0; i < 200 && !isFile(marker); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(isFile(marker));
  // Neither the program nor the process that started it is a child of this one any more: no
  // thread has to wait for them and no zombie stays behind.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace trovane
