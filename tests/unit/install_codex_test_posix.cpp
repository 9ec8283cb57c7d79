// Codex on Linux: found on PATH or in ~/.local/bin, never installed behind the user's back, and
// only the Codex processes that work in our Codex home count as running. Real child processes
// stand in for Codex; nothing outside this test is ever signalled.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "child.h"
#include "os/files.h"
#include "os/process.h"
#include "scoped_env.h"
#include "subprocess.h"
#include "tools/chatgpt/install_chatgpt.h"
#include "tools/codex/install_codex.h"

namespace trovane {
namespace {

namespace fs = std::filesystem;

// Copies of a small test program named "codex" are put into temporary folders and started with
// chosen environments, then searched for, counted and closed by the real code. PATH holds a single
// temporary folder, so a Codex installed on the machine is not found through it. HOME and
// CODEX_HOME decide which child belongs to which Codex home. The closing test uses real signals
// and waits, which is why it first makes sure that its children are ready.
class LinuxCodex : public ::testing::Test {
 protected:
  // Order matters here: members are built from top to bottom, and the folders and PATH below are
  // made from this one.
  testing::TempDir temp;
  std::string home = joinPath(temp.str(), "home");
  std::string bin = joinPath(temp.str(), "bin");
  testing::ScopedEnv path{"PATH", bin};

  void SetUp() override {
    ASSERT_TRUE(makeDirAll(home, 0755));
    ASSERT_TRUE(makeDirAll(bin, 0755));
  }
  // A stand-in for Codex: the test child under the name "codex".
  std::string fakeCodex(const std::string& dir) {
    // The file name is what makes it Codex, since the process takes its name from the program
    // file.
    std::string copy = joinPath(dir, "codex");
    fs::create_directories(pathFromUTF8(dir));
    // This throws when the target already exists, so a test may call it once for each folder.
    fs::copy_file(testing::testChildPath(), pathFromUTF8(copy));
    return copy;
  }
  Process start(const std::string& program, std::string mode,
                std::vector<std::pair<std::string, std::string>> env) {
    auto p =
        Process::start(Context(), Command{.program = program, .args = {mode, "60"}, .env = env});
    // ASSERT cannot be used in a function that returns a value, so a failed start is recorded here
    // and does not stop the test.
    EXPECT_TRUE(p.has_value()) << p.error().text();
    return std::move(*p);
  }
};

TEST_F(LinuxCodex, FindsCodexOnPathThenInLocalBin) {
  auto codex = NewCodexTool(nullptr, home);
  EXPECT_EQ(codex->Name(), "Codex");
  EXPECT_FALSE(codex->Find());
  std::string local = fakeCodex(joinPath(joinPath(home, ".local"), "bin"));
  // PATH's folder is still empty, so the answer comes from the home folder.
  EXPECT_EQ(codex->Find()->Path, local);
  std::string onPath = fakeCodex(bin);
  // Both copies exist now, and the one on PATH wins.
  EXPECT_EQ(codex->Find()->Path, onPath);

  struct : Reporter {
    void OK(const std::string&) override {}
    void Progress(int64_t, int64_t, const std::string&) override {}
    void Step(const std::string&) override {}
    void Warn(const std::string&) override {}
  } reporter;
  auto installed = codex->Install(Context(), reporter);
  // Installing must fail even though the reporter is there and Codex has been found twice; the
  // user is given the command to run instead.
  ASSERT_FALSE(installed);
  EXPECT_EQ(Short(installed.error()),
            "Codex не установлен: установите его в терминале командой «npm install -g "
            "@openai/codex» и запустите настройку ещё раз");

  auto chatGPT = NewChatGPTTool(nullptr, codex);
  EXPECT_EQ(chatGPT->Name(), "ChatGPT");
  EXPECT_FALSE(chatGPT->Find());
  installed = chatGPT->Install(Context(), reporter);
  ASSERT_FALSE(installed);
  EXPECT_EQ(Short(installed.error()),
            "приложение ChatGPT с Codex есть только для Windows, здесь выберите Codex для "
            "терминала");
}

TEST_F(LinuxCodex, OnlyCodexOfThisHomeCounts) {
  std::string codex = fakeCodex(bin);
  std::string otherHome = joinPath(temp.str(), "other");
  std::string ownHome = joinPath(temp.str(), "own-codex-home");
  // An empty CODEX_HOME counts as unset, so this child works in ".codex" under its HOME.
  Process mine = start(codex, "sleep", {{"HOME", home}, {"CODEX_HOME", ""}});
  Process theirs = start(codex, "sleep", {{"HOME", otherHome}, {"CODEX_HOME", ""}});
  // The trailing space is deliberate: the value has to be trimmed before it is compared with the
  // folder asked for. HOME is the same as for `mine`, so CODEX_HOME must also take precedence over
  // it.
  Process own = start(codex, "sleep", {{"HOME", home}, {"CODEX_HOME", ownHome + " "}});
  auto pids = [](const CodexProcs& procs) {
    std::vector<uint32_t> out;
    for (const proc& p : procs.cli) out.push_back(p.pid);
    // The order of the process list is not part of what is tested.
    std::ranges::sort(out);
    return out;
  };
  // The environment is read from /proc: give the children a moment to exist.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(pids(codexProcs(joinPath(home, ".codex"))), std::vector<uint32_t>{mine.pid()});
  // A slash at the end of the folder must not make it a different home.
  EXPECT_EQ(pids(codexProcs(joinPath(home, ".codex/"))), std::vector<uint32_t>{mine.pid()});
  EXPECT_EQ(pids(codexProcs(ownHome)), std::vector<uint32_t>{own.pid()});
  // The tool is given the home folder and works out the Codex home below it, which matches
  // `theirs`.
  EXPECT_TRUE(NewCodexTool(nullptr, otherHome)->Running());
  EXPECT_FALSE(NewCodexTool(nullptr, joinPath(temp.str(), "nobody"))->Running());
}

TEST_F(LinuxCodex, ClosesWithSigtermThenSigkill) {
  std::string codex = fakeCodex(bin);
  Process polite = start(codex, "sleep", {{"HOME", home}, {"CODEX_HOME", ""}});
  Process stubborn = start(codex, "stubborn", {{"HOME", home}, {"CODEX_HOME", ""}});
  // A SIGTERM that comes before the stubborn child ignores it would end it early: wait until
  // /proc shows SIGTERM (bit 15) among its ignored signals.
  auto ignoresTerm = [&] {
    std::ifstream status("/proc/" + std::to_string(stubborn.pid()) + "/status");
    // The mask is written in hex, and signal n has bit n - 1. SIGTERM is 15, so a mask of 4000
    // shifted right by 14 leaves 1.
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("SigIgn:"))
        return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1) & 1) != 0;
    return false;
  };
  // At most 200 × 50 ms = 10 seconds are spent waiting, and the ASSERT below then stops the test
  // instead of letting it close a child that is not ready.
  for (int i = 0; i < 200 && !ignoresTerm(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(ignoresTerm());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<uint32_t> ours = {polite.pid(), stubborn.pid()};
  std::vector<std::string> log;
  CodexCloser closer{
      .list =
          [&] {
            CodexProcs procs = codexProcs(joinPath(home, ".codex"));
            // Processes that this test did not start are taken out of the list, so the signals
            // sent below can reach its two children and no others.
            std::erase_if(procs.cli, [&](const proc& p) {
              return std::ranges::find(ours, p.pid) == ours.end();
            });
            return procs;
          },
      .close =
          [&](const proc& p, bool force) {
            log.push_back(std::string(force ? "KILL " : "TERM ") +
                          (p.pid == polite.pid() ? "polite" : "stubborn"));
            ::kill(static_cast<pid_t>(p.pid), force ? SIGKILL : SIGTERM);
          },
      .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
      .askCLI = true,
  };
  // The stubborn child makes this use up the whole polite wait in real time, about five seconds,
  // before SIGKILL is sent.
  ASSERT_TRUE(closeCodexWith(closer));
  // The two SIGTERMs may go out in either order, so just these two entries are sorted. The third
  // stays where it is, because the forced request has to come last.
  std::ranges::sort(log.begin(), log.begin() + 2);
  EXPECT_EQ(log, (std::vector<std::string>{"TERM polite", "TERM stubborn", "KILL stubborn"}));
  // A child ended by a signal did not finish successfully, so wait() must report failure for both
  // of them.
  EXPECT_FALSE(polite.wait());
  EXPECT_FALSE(stubborn.wait());
}

}  // namespace
}  // namespace trovane
