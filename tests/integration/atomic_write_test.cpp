// Crash safety of WriteFileAtomic: a writer killed at any moment leaves the whole old or the
// whole new content, and readers never see anything else.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <regex>

#include "os/files.h"
#include "subprocess.h"

namespace trovane::testing {
namespace {

TEST(AtomicWrite, KilledWriterLeavesWholeOldOrNewContent) {
  TempDir dir;
  std::string file = joinPath(dir.str(), "settings.json");
  // Sizes that take several write calls, so a kill can land inside a write.
  const std::string older = "{\"v\": \"" + std::string(150000, 'a') + "\"}\n";
  const std::string newer = "{\"v\": \"" + std::string(400000, 'b') + "\"}\n";
  auto whole = [&](const ErrorOr<std::string>& data) {
    return data.has_value() && (*data == older || *data == newer);
  };
  ASSERT_TRUE(WriteFileAtomic(file, older));

  std::mt19937 rng(std::random_device{}());
  int torn = 0;
  for (int round = 0; round < 150; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (unsigned i = 0;; ++i)
        if (!WriteFileAtomic(file, i % 2 ? newer : older)) _exit(3);
    }
    // Read while the child writes, then kill it after a random while.
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(rng() % 8000);
    while (std::chrono::steady_clock::now() < until)
      if (!whole(readFile(file))) ++torn;
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << status;
    if (!whole(readFile(file))) ++torn;
  }
  EXPECT_EQ(torn, 0);

  // A killed writer may leave its temporary file, never anything else.
  std::regex leftover(R"(\.settings\.json\.tmp-\d+)");
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "settings.json" || std::regex_match(name, leftover)) << name;
  }
}

}  // namespace
}  // namespace trovane::testing
