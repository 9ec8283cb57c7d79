#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "child.h"
#include "os/process.h"
#include "os/tempdir.h"
#include "scoped_env.h"
#include "setup/installers.h"
#include "tools/chatgpt/install_chatgpt.h"
#include "tools/claude/install_claude.h"
#include "tools/codex/install_codex.h"
#include "tools/opencode/install_opencode_posix.h"
#include "tools/opencode/opencode_run.h"

namespace trovane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Permissions are set after the temporary stream has closed the file, so a mode without write
// access would not get in the way of writing the text.
void writeFile(const fs::path& path, const std::string& text, fs::perms perms) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, perms);
}

constexpr auto kExecutable = fs::perms::owner_all;
constexpr auto kPlain = fs::perms::owner_read | fs::perms::owner_write;

// A home folder and a PATH of two folders of its own, so nothing installed on the machine
// is seen.
class LinuxInstaller : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = TempFolder::create("trovane-test-home-");
    ASSERT_TRUE(made) << made.error().text();
    temp_.emplace(std::move(*made));
    home_ = temp_->path() / "home";
    bin_ = temp_->path() / "bin";
    fs::create_directories(home_);
    fs::create_directories(bin_);
    homeEnv_.emplace("HOME", home_.string());
    // The second PATH entry is a folder that is not created, so lookups also have to pass over a
    // missing entry.
    pathEnv_.emplace("PATH", bin_.string() + ":" + (temp_->path() / "empty").string());
  }

  // Members are destroyed in reverse order, so both environment scopes end before the folder they
  // point into goes away.
  std::optional<TempFolder> temp_;
  fs::path home_, bin_;
  std::optional<testing::ScopedEnv> homeEnv_, pathEnv_;
};

TEST_F(LinuxInstaller, FindsOpenCodeOnPathFirstThenInItsOwnFolder) {
  PosixOpenCode installer{home_.string()};
  PosixOpenCodeCLI cli{home_.string()};
  EXPECT_FALSE(installer.Find());
  EXPECT_FALSE(cli.Find());

  fs::path own = home_ / ".opencode" / "bin" / "opencode";
  // The same path is tried first without and then with execute permission, so the mode is the only
  // thing that differs between the two lookups.
  writeFile(own, "#!/bin/sh\n", kPlain);
  EXPECT_FALSE(installer.Find()) << "a file that cannot run is no program";
  fs::permissions(own, kExecutable);
  EXPECT_EQ(installer.Find(), (Installation{.Kind = InstallKind("cli"), .Path = own.string()}));

  // Folders normally carry execute bits too, so a lookup that tested only the permissions would
  // take this one for the program.
  fs::create_directories(bin_ / "opencode");
  EXPECT_EQ(cli.Find()->Path, own.string()) << "a folder on PATH is skipped";
  fs::remove(bin_ / "opencode");
  // The copy in the home folder is still there, so this result shows that PATH takes precedence
  // over it.
  writeFile(bin_ / "opencode", "#!/bin/sh\n", kExecutable);
  EXPECT_EQ(installer.Find(),
            (Installation{.Kind = InstallKind("cli"), .Path = (bin_ / "opencode").string()}));
  EXPECT_EQ(PosixOpenCodeCLI(home_.string()).Find(), cli.Find());
  EXPECT_FALSE(findDesktop());
}

TEST_F(LinuxInstaller, InstallTellsTheCommandInsteadOfRunningIt) {
  PosixOpenCode installer{home_.string()};
  PosixOpenCodeCLI cli{home_.string()};
  struct Quiet : Reporter {
    int calls = 0;
    void OK(const std::string&) override { ++calls; }
    void Progress(int64_t, int64_t, const std::string&) override { ++calls; }
    void Step(const std::string&) override { ++calls; }
    void Warn(const std::string&) override { ++calls; }
  } reporter;
  const std::string want =
      "OpenCode не установлен: установите его в терминале командой «curl -fsSL "
      "https://opencode.ai/install | bash» и запустите настройку ещё раз";
  // Both installs have already run by the time the loop body starts; the short and the full error
  // text must be the same sentence.
  for (auto result : {installer.Install(Context(), reporter), cli.Install(Context(), reporter)}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(Short(result.error()), want);
    EXPECT_EQ(result.error().text(), want);
  }
  EXPECT_EQ(reporter.calls, 0);
  EXPECT_FALSE(installer.Find()) << "nothing was installed behind the user's back";
}

TEST_F(LinuxInstaller, SeesRunningOpenCodeByExecutableName) {
  // The random suffix keeps other processes out of the exact pid list below, while the "opencode"
  // start lets Running() match the process as well.
  std::string name = "opencode-probe-" + std::to_string(std::random_device()());
  fs::path copy = bin_ / name;
  // Processes are matched by executable name, so the child program has to run from a file that
  // bears the probe name.
  fs::copy_file(testing::testChildPath(), copy);
  EXPECT_TRUE(pidsWithPrefix(name).empty());

  auto p = Process::start(Context(), Command{.program = copy.string(), .args = {"sleep", "60"}});
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(pidsWithPrefix(name), std::vector<uint32_t>{p->pid()});
  EXPECT_TRUE(PosixOpenCode(home_.string()).Running());
  PosixOpenCode running{home_.string()};
  EXPECT_FALSE(RestartOpenCode(running, {InstallKind("cli"), copy.string()}))
      << "a terminal OpenCode is never closed from outside";
}

TEST_F(LinuxInstaller, LaunchOpensTerminalToolsInATerminalWindow) {
  fs::path log = temp_->path() / "terminal.log";
  // No terminal on PATH: the user is told what to run.
  // Every terminal tool opens the same way; the app that exists only for Windows does not.
  std::shared_ptr<Tool> codex = NewCodexTool(nullptr, home_.string());
  std::map<std::string, std::shared_ptr<Tool>> tools = {
      {"cli", NewOpenCodeCLITool(nullptr, home_.string())},
      {"codex", codex},
      {"claude", NewClaudeTool(nullptr, home_.string())}};
  // The kind serves both as the key into the map and as the kind of the installation handed to the
  // tool.
  auto Launch = [&](const std::string& kind, const std::string& path) {
    return tools.at(kind)->Launch({InstallKind(kind), path});
  };
  Status none = Launch("cli", "/opt/opencode");
  ASSERT_FALSE(none);
  EXPECT_EQ(Short(none.error()),
            "не удалось открыть окно терминала, откройте терминал и запустите /opt/opencode");
  EXPECT_FALSE(
      NewChatGPTTool(nullptr, codex)->Launch({InstallKind("chatgpt"), "shell:AppsFolder\\x"}));

  // The script prints each argument and then its working folder, each followed by "|". It writes
  // to a ".tmp" name and renames it, so the polling loop cannot read a half-written log. mv has a
  // full path because PATH holds only the test's folders.
  writeFile(bin_ / "x-terminal-emulator",
            "#!/bin/sh\nprintf '%s|' \"$@\" \"$(pwd)\" > " + log.string() + ".tmp && /bin/mv " +
                log.string() + ".tmp " + log.string() + "\n",
            kExecutable);
  for (const char* kind : {"cli", "codex", "claude"}) {
    // A log left by the previous tool would end the wait at once and be read as this tool's
    // result.
    fs::remove(log);
    Status ok = Launch(kind, "/opt/my tool");
    ASSERT_TRUE(ok) << ok.error().text();
    // The terminal runs on its own after Launch returns, so the log is polled for up to 100 × 50
    // ms, about 5 seconds.
    for (int i = 0; i < 100 && !fs::exists(log); ++i) std::this_thread::sleep_for(50ms);
    std::ifstream in(log);
    std::string line;
    std::getline(in, line);
    // The space in the path must not split it: "/opt/my tool" arrives as one argument after "-e",
    // and the window opens in the home folder.
    EXPECT_EQ(line, "-e|/opt/my tool|" + home_.string() + "|") << kind;
  }
}

}  // namespace
}  // namespace trovane
