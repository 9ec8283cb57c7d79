#include "os/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "child.h"
#include "os/env.h"
#include "os/files.h"
#include "os/tempdir.h"

namespace trovane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Command child(std::vector<std::string> args) {
  return Command{.program = testing::testChildPath(), .args = std::move(args)};
}

std::string readAll(Process& p) {
  std::string all;
  char buf[1000];
  for (;;) {
    auto n = p.read(buf);
    if (!n) {
      ADD_FAILURE() << n.error().text();
      break;
    }
    if (*n == 0) break;
    all.append(buf, *n);
  }
  return all;
}

bool alive(uint32_t pid) {
  auto procs = listProcesses(false);
  return std::ranges::any_of(procs, [&](const ProcessInfo& p) { return p.pid == pid; });
}

// Processes die a moment after the kill; this gives them a few seconds.
bool goneSoon(uint32_t pid) {
  for (int i = 0; i < 100 && alive(pid); ++i) std::this_thread::sleep_for(50ms);
  return !alive(pid);
}

TEST(Process, JoinsOutputAndReportsExitCode) {
  struct Case {
    std::string code;
    std::string error;  // empty: success
  } cases[] = {{"0", ""}, {"3", "программа завершилась с кодом 3"}};
  for (const auto& c : cases) {
    auto p = Process::start(Context(), child({"print", "на выход", "в ошибки", c.code}));
    ASSERT_TRUE(p) << p.error().text();
    std::string out = readAll(*p);
    EXPECT_NE(out.find("на выход"), std::string::npos) << out;
    EXPECT_NE(out.find("в ошибки"), std::string::npos) << out;
    Status done = p->wait();
    EXPECT_EQ(p->exitCode(), std::stoi(c.code));
    if (c.error.empty()) {
      EXPECT_TRUE(done) << done.error().text();
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().text(), c.error);
    }
  }
}

TEST(Process, PassesArgumentsExactly) {
  std::vector<std::string> args = {
      "plain",         "two words", "quote\"inside", "back\\slash",     "trail\\",
      "trail space\\", "",          "\\\\\"",        "Иван \"Пётр\"\\", "a\tb",
  };
  std::vector<std::string> cmd = {"args"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  auto p = Process::start(Context(), child(cmd));
  ASSERT_TRUE(p) << p.error().text();
  std::string want;
  for (const auto& a : args) want += a + "\n";
  EXPECT_EQ(readAll(*p), want);
  EXPECT_TRUE(p->wait());
}

TEST(Process, SetsEnvironmentAndWorkingFolder) {
  // PATH exists in every environment (as "Path" on Windows): replacing it must not leave two.
  Command env = child({"env", "PATH"});
  env.env = {{"PATH", "заменён"}, {"TROVANE_TEST_EXTRA", "x"}};
  auto p = Process::start(Context(), env);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(readAll(*p), "заменён");
  EXPECT_TRUE(p->wait());

  auto temp = TempFolder::create("trovane-тест-");
  ASSERT_TRUE(temp) << temp.error().text();
  Command cwd = child({"cwd"});
  cwd.dir = pathToUTF8(temp->path());
  p = Process::start(Context(), cwd);
  ASSERT_TRUE(p) << p.error().text();
  std::string printed = readAll(*p);
  EXPECT_TRUE(fs::equivalent(pathFromUTF8(printed), temp->path())) << printed;
  EXPECT_TRUE(p->wait());
}

TEST(Process, CancelKillsTheWholeTree) {
  Context ctx = Context().withCancel();
  auto p = Process::start(ctx, child({"tree"}));
  ASSERT_TRUE(p) << p.error().text();
  std::string line;
  char c;
  while (line.find('\n') == std::string::npos) {
    auto n = p->read(std::span(&c, 1));
    ASSERT_TRUE(n && *n == 1) << "the child ended before starting its own child";
    line += c;
  }
  ASSERT_TRUE(line.starts_with("child=")) << line;
  long grandchild = std::stol(line.substr(6));
  ASSERT_GT(grandchild, 0);

  auto started = Clock::now();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.cancel();
  });
  Status done = p->wait();
  ASSERT_FALSE(done);
  EXPECT_TRUE(Is(done.error(), ErrCancelled())) << done.error().text();
  EXPECT_LT(Clock::now() - started, 20s);
  EXPECT_TRUE(goneSoon(p->pid()));
  EXPECT_TRUE(goneSoon(static_cast<uint32_t>(grandchild)));
}

TEST(Process, DeadlineKillsTheHelper) {
  auto started = Clock::now();
  auto p = Process::start(Context().withTimeout(500ms), child({"sleep", "60"}));
  ASSERT_TRUE(p) << p.error().text();
  Status done = p->wait();
  ASSERT_FALSE(done);
  EXPECT_TRUE(Is(done.error(), ErrDeadlineExceeded())) << done.error().text();
  EXPECT_LT(Clock::now() - started, 20s);
}

TEST(Process, WaitDrainsOutputNobodyReads) {
  // Far more than a pipe holds: an undrained pipe would block the child forever.
  auto p = Process::start(Context(), child({"flood", std::to_string(4 << 20)}));
  ASSERT_TRUE(p) << p.error().text();
  Status done = p->wait();
  EXPECT_TRUE(done) << done.error().text();
}

TEST(Process, HelperDiesWithItsOwner) {
  uint32_t pid = 0;
  {
    auto p = Process::start(Context(), child({"sleep", "60"}));
    ASSERT_TRUE(p) << p.error().text();
    pid = p->pid();
    ASSERT_TRUE(alive(pid));
  }
  EXPECT_TRUE(goneSoon(pid));
}

TEST(Process, WindowProgramIsWatchedAndEnded) {
  // One that ends when asked, and one that has to be forced.
  for (const char* mode : {"sleep", "stubborn"}) {
    SCOPED_TRACE(mode);
    auto p = Process::startWindow(child({mode, "60"}));
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_TRUE(p->running());
    auto asked = Clock::now();
    p->kill();
    EXPECT_FALSE(p->running());
    EXPECT_LT(Clock::now() - asked, 20s);
    EXPECT_TRUE(goneSoon(p->pid()));
  }
}

TEST(Process, WindowProgramEndsWithItsHandle) {
  uint32_t pid = 0;
  {
    auto p = Process::startWindow(child({"sleep", "60"}));
    ASSERT_TRUE(p) << p.error().text();
    pid = p->pid();
  }
  EXPECT_TRUE(goneSoon(pid));
}

TEST(Process, WindowProgramThatEndedByItselfIsNotRunning) {
  auto p = Process::startWindow(child({"sleep", "0"}));
  ASSERT_TRUE(p) << p.error().text();
  for (int i = 0; i < 200 && p->running(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(p->running());
  p->kill();  // nothing left to end
  EXPECT_TRUE(p->wait());
}

TEST(Process, ProgramForTheUserRunsOnItsOwn) {
  auto temp = TempFolder::create("trovane-test-");
  ASSERT_TRUE(temp);
  std::string dir = pathToUTF8(temp->path() / "папка");
  fs::create_directory(pathFromUTF8(dir));
  std::string marker = pathToUTF8(temp->path() / "marker");
  Command cmd{
      .program = testing::testChildPath(), .env = {{"TROVANE_TEST_MARKER", marker}}, .dir = dir};
  ASSERT_TRUE(startForUser(cmd));
  // It writes the folder it runs in; started in ours it would write a different one.
  std::string written;
  for (int i = 0; i < 200 && written != dir; ++i) {
    std::this_thread::sleep_for(50ms);
    written = readFile(marker).value_or("");
  }
  EXPECT_EQ(written, dir);

  cmd.dir = pathToUTF8(temp->path() / "нет такой");
  EXPECT_FALSE(startForUser(cmd));
  EXPECT_FALSE(startForUser(Command{.program = marker}));  // not a program
}

TEST(Process, StartFailures) {
  auto temp = TempFolder::create("trovane-test-");
  ASSERT_TRUE(temp);
  auto missing = Process::start(Context(), Command{.program = pathToUTF8(temp->path() / "none")});
  EXPECT_FALSE(missing);

  Context cancelled = Context().withCancel();
  cancelled.cancel();
  auto early = Process::start(cancelled, child({"sleep", "60"}));
  ASSERT_FALSE(early);
  EXPECT_TRUE(Is(early.error(), ErrCancelled()));

  EXPECT_FALSE(findOnPath("trovane-no-such-command"));
  EXPECT_FALSE(Process::start(Context(), Command{.program = "trovane-no-such-command"}));
}

TEST(Process, ListsRunningProgramsWithTheirImage) {
  auto temp = TempFolder::create("trovane-test-");
  ASSERT_TRUE(temp);
  fs::path self = pathFromUTF8(testing::testChildPath());
  std::string name = "probe-" + std::to_string(std::random_device()()) + self.extension().string();
  fs::path copy = temp->path() / name;
  fs::copy_file(self, copy);

  auto p = Process::start(Context(), Command{.program = pathToUTF8(copy), .args = {"sleep", "60"}});
  ASSERT_TRUE(p) << p.error().text();
  auto procs = listProcesses(true);
  auto it = std::ranges::find_if(procs, [&](const ProcessInfo& i) { return i.pid == p->pid(); });
  ASSERT_NE(it, procs.end());
  EXPECT_EQ(it->name, name);
  EXPECT_TRUE(fs::equivalent(pathFromUTF8(it->path), copy)) << it->path;
  EXPECT_TRUE(std::ranges::none_of(procs, [&](const ProcessInfo& i) {
    return i.pid == currentProcessId();
  })) << "this program lists itself";
}

}  // namespace
}  // namespace trovane
