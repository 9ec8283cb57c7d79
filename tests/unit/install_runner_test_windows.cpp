// The outside installers' runners end to end under Wine. PowerShell at its system path, winget on
// PATH and explorer.exe in the Windows folder are played by a stand-in
// (tests/helpers/standin_windows.cpp) that acts out a scenario and records how it was started.
// The prefix's own programs are put back when each test ends.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "os/env.h"
#include "os/files.h"
#include "os/win32.h"
#include "recording_reporter.h"
#include "scoped_env.h"
#include "setup/install_runner_windows.h"
#include "setup/install_windows.h"
#include "tools/chatgpt/install_chatgpt_windows.h"
#include "tools/claude/install_claude_windows.h"
#include "tools/claudedesktop/install_claudedesktop_windows.h"
#include "tools/codex/install_codex_windows.h"
#include "user_path_guard.h"
#include "windows_profile.h"

namespace trovane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using Strings = std::vector<std::string>;

constexpr std::string_view kPackages =
    "Software\\Classes\\Local Settings\\Software\\Microsoft\\Windows\\CurrentVersion\\AppModel\\"
    "Repository\\Packages";
constexpr std::string_view kChatGPTPackage = "OpenAI.Codex_1.2.3.0_x64__abc123";

fs::path standinPath() {
  return pathFromUTF8(selfPath()).parent_path() / "trovane-standin.exe";
}

std::string powershellPath() {
  return joinPath(win::systemFolder(), "WindowsPowerShell\\v1.0\\powershell.exe");
}

std::string explorerPath() {
  return joinPath(win::windowsFolder(), "explorer.exe");
}

// Binary mode keeps "\r\n" as it is, which a byte-for-byte comparison of scripts needs. A file
// that cannot be opened reads as an empty string.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Windows paths ignore letter case and accept both kinds of slash, so both sides are normalized
// and lowercased. This works on the text alone: the files may be gone already.
bool samePath(std::string_view a, std::string_view b) {
  return win::lowerCase(pathToUTF8(pathFromUTF8(a).lexically_normal())) ==
         win::lowerCase(pathToUTF8(pathFromUTF8(b).lexically_normal()));
}

// A program of the system replaced by the stand-in (or taken away) for one test.
class ReplacedProgram {
 public:
  ReplacedProgram(std::string path, bool present = true)
      : path_(pathFromUTF8(path)), saved_(path_.native() + L".trovane-saved") {
    // The original has to move first, because copy_file refuses to overwrite an existing file. It
    // stays in the same folder under a longer name, so this is a plain rename.
    if (fs::exists(path_)) fs::rename(path_, saved_);
    if (present) fs::copy_file(standinPath(), path_);
  }
  ~ReplacedProgram() {
    std::error_code ec;  // clean-up: a failure here fails no test
    fs::remove(path_, ec);
    if (fs::exists(saved_)) fs::rename(saved_, path_, ec);
  }
  // A copy would put the original back a second time, and too early.
  ReplacedProgram(const ReplacedProgram&) = delete;
  ReplacedProgram& operator=(const ReplacedProgram&) = delete;

 private:
  // saved_ is built from path_, so path_ has to stay declared before it.
  fs::path path_, saved_;
};

// What a stand-in recorded: "key value" lines.
struct Record {
  // A list and not a map, because keys repeat and their order counts: each command line argument
  // is an "arg" line of its own.
  std::vector<std::pair<std::string, std::string>> facts;

  Strings all(std::string_view key) const {
    Strings out;
    for (const auto& [k, v] : facts)
      if (k == key) out.push_back(v);
    return out;
  }
  // A key that is missing and a key with an empty value both give an empty string; has() tells
  // them apart.
  std::string one(std::string_view key) const {
    Strings found = all(key);
    return found.empty() ? std::string() : found.front();
  }
  bool has(std::string_view key) const { return !all(key).empty(); }
};

// Opening a process can still succeed after it has ended, as long as someone holds a handle to it.
// The wait of 0 ms decides: a process handle is signalled once the process ends, so a timeout
// means that it still runs.
bool alive(DWORD pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!h) return false;
  bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
}

bool endsWithin(DWORD pid, std::chrono::milliseconds limit) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  // A process that can no longer be opened counts as ended.
  if (!h) return true;
  DWORD r = WaitForSingleObject(h, static_cast<DWORD>(limit.count()));
  CloseHandle(h);
  return r == WAIT_OBJECT_0;
}

// A vendor's site that serves `body` as the install script from whatever address is asked.
class ScriptSite : public http::Client {
 public:
  explicit ScriptSite(std::string body) : body_(std::move(body)) {}
  // The sink is driven as a download would drive it: headers first, then the body, here in one
  // chunk. finalURL repeats the address asked for, so to the caller it looks like a download
  // without a redirect.
  ErrorOr<http::Response> send(const Context&, const http::Request& req,
                               const http::Sink& sink) override {
    http::Response resp{
        .status = 200, .finalURL = req.url, .contentLength = static_cast<int64_t>(body_.size())};
    if (sink.onHeaders)
      if (auto ok = sink.onHeaders(resp); !ok) resp.bodyError = ok.error();
    if (!resp.bodyError && sink.onChunk)
      if (auto ok = sink.onChunk(body_); !ok) resp.bodyError = ok.error();
    return resp;
  }

 private:
  std::string body_;
};

// A fresh profile with its own temporary folder, a folder on PATH for winget, and the stand-ins'
// scenarios and records.
class InstallRunnerTest : public testing::WindowsProfile {
 protected:
  void SetUp() override {
    // The base class goes first, since the paths below start from the profile it sets up.
    WindowsProfile::SetUp();
    tmp = joinPath(profile, "AppData\\Local\\Temp");
    bin = joinPath(profile, "bin");
    standins = joinPath(profile, "stand-ins");
    for (const std::string& d : {tmp, bin, standins}) fs::create_directories(pathFromUTF8(d));
    // Both variables are set, as programs may look at either one for the temporary folder. An own
    // folder also makes it possible to check that nothing is left behind in it.
    env_.emplace_back(std::make_unique<ScopedEnv>("TMP", tmp));
    env_.emplace_back(std::make_unique<ScopedEnv>("TEMP", tmp));
    env_.emplace_back(std::make_unique<ScopedEnv>("TROVANE_STANDIN_DIR", standins));
    // The test's own folder comes first, so a winget.exe copied there is the one that is found.
    // The rest of the machine's PATH is left out.
    env_.emplace_back(std::make_unique<ScopedEnv>("PATH", bin + ";" + win::systemFolder()));
    auto site = std::make_shared<ScriptSite>("# install script\r\n");
    // Both tools get the fake site and the fresh home here, before a test can call Install on
    // them.
    codex.HTTP = claude.HTTP = site;
    codex.Home = claude.Home = profile;
  }
  void TearDown() override {
    win::deleteKeyTree(HKEY_CURRENT_USER,
                       std::string(kPackages) + "\\" + std::string(kChatGPTPackage))
        .ignoreError();  // clean-up: most tests register nothing
    WindowsProfile::TearDown();
  }

  void scenario(const std::string& program, const std::string& text) {
    // The stream is a temporary that closes at the end of the statement, so the scenario is
    // complete on disk before a program is started.
    std::ofstream(pathFromUTF8(joinPath(standins, program + ".txt")), std::ios::binary) << text;
  }
  // An absent log gives an empty record, which is how a test sees that a program was not started.
  Record record(const std::string& program) const {
    Record out;
    std::ifstream in(pathFromUTF8(joinPath(standins, program + ".log")), std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      // Just the first space splits a line, so values may contain spaces: "arg a b" gives the key
      // "arg" and the value "a b". A line without a space becomes a key with an empty value.
      size_t space = line.find(' ');
      out.facts.emplace_back(line.substr(0, space),
                             space == std::string::npos ? "" : line.substr(space + 1));
    }
    return out;
  }
  // The copy throws when winget.exe is already there, so a test that calls this again has to
  // remove the old one first.
  void wingetOnPath() { fs::copy_file(standinPath(), pathFromUTF8(joinPath(bin, "winget.exe"))); }

  // The reporter's messages without the progress reports, and those alone.
  Strings events() const {
    Strings out;
    for (const std::string& line : reporter->lines())
      if (!line.starts_with("progress: ")) out.push_back(line);
    return out;
  }
  Strings progress() const {
    Strings out;
    for (const std::string& line : reporter->lines())
      if (line.starts_with("progress: ")) out.push_back(line.substr(10));
    return out;
  }
  // winget's own figures: the progress reports other than the network watcher's.
  Strings bars(const std::string& label) const {
    Strings out;
    for (const std::string& p : progress())
      if (!p.starts_with(label + " · ")) out.push_back(p);
    return out;
  }
  // Whether the network watcher's speed reached the reporter under `label`.
  bool speedShown(const std::string& label) const {
    for (const std::string& p : progress())
      if (p.starts_with(label + " · ") && p.find(" МБ/с ") != std::string::npos &&
          p.ends_with("/0"))
        return true;
    return false;
  }
  bool tmpEmpty() const { return fs::is_empty(pathFromUTF8(tmp)); }

  std::string tmp, bin, standins;
  WindowsCodex codex;  // both with their scripts served by a fake site
  WindowsClaude claude;
  // Held by pointer so that a test with several cases can start each one with an empty list of
  // messages.
  std::unique_ptr<testing::RecordingReporter> reporter =
      std::make_unique<testing::RecordingReporter>();

 private:
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(InstallRunnerTest, RunInstallScriptStartsTheSystemPowerShellHidden) {
  ReplacedProgram powershell(powershellPath());
  // The scenario mixes both output streams, spaces around a line and an empty line, with an "env"
  // line between them that is recorded and not printed.
  scenario("powershell",
           "out   первая строка  \nout\nerr вторая\nenv TROVANE_RUNNER_TEST\nout третья\n"
           "out ==> четвёртая\n");
  // Cyrillic letters and "\r\n" show later on whether the script reached the disk unchanged.
  const std::string script = "Write-Output 'привет'\r\n";
  Strings seen;
  // `keep` limits just the returned lines. onLine sees all four lines, while the result holds the
  // last three.
  auto last = runInstallScript(
      Context(), *reporter, script,
      ScriptRun{.tool = "Тест",
                .fileName = "test-install.ps1",
                .step = "Ставлю тест…",
                .label = "Скачиваю тест",
                .env = {{"TROVANE_RUNNER_TEST", "да"}},
                .keep = 3,
                .onLine = [&](std::string_view line) { seen.emplace_back(line); }});
  ASSERT_TRUE(last) << last.error().text();
  // Both streams in one pipe, in order; lines trimmed, empty ones dropped.
  EXPECT_EQ(seen, (Strings{"первая строка", "вторая", "третья", "==> четвёртая"}));
  EXPECT_EQ(*last, (Strings{"вторая", "третья", "==> четвёртая"}));
  EXPECT_EQ(events(), (Strings{"step: Ставлю тест…"}));

  Record ps = record("powershell");
  // "done" in the record shows that the scenario ran to its end and was not cut short.
  EXPECT_TRUE(ps.has("done"));
  EXPECT_TRUE(samePath(ps.one("image"), powershellPath())) << ps.one("image");
  // The parent is this very process, so no shell or helper was put in between.
  EXPECT_EQ(ps.one("parent"), std::to_string(GetCurrentProcessId())) << "started directly";
  EXPECT_EQ(ps.one("show"), std::to_string(SW_HIDE));
  EXPECT_EQ(ps.all("env"), (Strings{"TROVANE_RUNNER_TEST=да"}));
  Strings args = ps.all("arg");
  // An ASSERT, because args[5] is read below.
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(Strings(args.begin(), args.begin() + 5),
            (Strings{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File"}));
  // The script alone, in a fresh folder of its own inside the user's own temporary folder,
  // which goes with the run.
  fs::path file = pathFromUTF8(args[5]);
  EXPECT_EQ(pathToUTF8(file.filename()), "test-install.ps1");
  EXPECT_TRUE(pathToUTF8(file.parent_path().filename()).starts_with("trovane-setup-")) << args[5];
  EXPECT_TRUE(samePath(pathToUTF8(file.parent_path().parent_path()), tmp)) << args[5];
  EXPECT_TRUE(samePath(ps.one("script-folder"), pathToUTF8(file.parent_path())));
  // The script is alone in its folder, so it cannot pick up other files lying next to it.
  EXPECT_EQ(ps.all("script-entry"), (Strings{"test-install.ps1"}));
  EXPECT_EQ(readFile(pathFromUTF8(joinPath(standins, "powershell.script"))), script);
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(InstallRunnerTest, ScriptInstallersReportLinesAndSpeedAndFindTheTool) {
  ReplacedProgram powershell(powershellPath());
  // Installing Claude Code changes the user's PATH in the registry, so this stands before the
  // first Install.
  testing::UserPathGuard userPath;
  // In both scenarios the 2500 ms sleep gives the network watcher time to measure and report a
  // speed, and "touch" creates the program that Install looks for afterwards. Codex reports just
  // the lines marked "==>", without the arrow, so "Распаковываю" is missing from its events.
  struct Case {
    Tool* tool;
    std::string scenario;
    Strings events;
    std::string path, label, codexEnv;
  } cases[] = {
      {&codex,
       "env CODEX_NON_INTERACTIVE\nout ==> Скачиваю Codex 1.2.3\nsleep 2500\nout Распаковываю\n"
       "touch %LOCALAPPDATA%\\Programs\\OpenAI\\Codex\\bin\\codex.exe\nout ==> Готово\n",
       {"step: Скачиваю и устанавливаю Codex (это пара минут)…",
        "ok: Установщик Codex: Скачиваю Codex 1.2.3", "ok: Установщик Codex: Готово"},
       joinPath(local, "Programs\\OpenAI\\Codex\\bin\\codex.exe"),
       "Скачиваю Codex",
       "1"},
      // Claude Code's script reports nothing line by line; its folder goes onto the user's PATH.
      {&claude,
       "env CODEX_NON_INTERACTIVE\nout ==> Setting up Claude Code\nsleep 2500\n"
       "touch %USERPROFILE%\\.local\\bin\\claude.exe\nout Claude Code installed\n",
       {"step: Скачиваю и устанавливаю Claude Code (это пара минут)…"},
       joinPath(profile, ".local\\bin\\claude.exe"),
       "Скачиваю Claude Code",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool->Name());
    reporter = std::make_unique<testing::RecordingReporter>();
    scenario("powershell", c.scenario);
    // The record of the case before would otherwise be mistaken for this one's.
    fs::remove(pathFromUTF8(joinPath(standins, "powershell.log")));
    auto found = c.tool->Install(Context(), *reporter);
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(found->Path, c.path);
    EXPECT_EQ(events(), c.events);
    EXPECT_TRUE(speedShown(c.label)) << ::testing::PrintToString(progress());
    // Codex's script is told through this variable to ask nothing. For Claude Code the value must
    // be empty, so the setting of the first case has not leaked into this process or the next
    // installer.
    EXPECT_EQ(record("powershell").all("env"), Strings{"CODEX_NON_INTERACTIVE=" + c.codexEnv});
    // The PATH of the running process must have the folder too: a change in the registry alone
    // does not reach programs that are already running.
    EXPECT_TRUE(pathHas(getEnv("PATH"), pathToUTF8(pathFromUTF8(c.path).parent_path())));
    EXPECT_TRUE(tmpEmpty());
  }
  std::string dir = claudeBinDir(profile);
  EXPECT_TRUE(pathHas(win::readStringOrEmpty(userPath.key(), "Path"), dir));
}

TEST_F(InstallRunnerTest, FailuresCarryTheLastLines) {
  // Ten lines, every other one on standard error.
  std::string tenLines;
  // Odd numbers go to standard output and even ones to standard error, so a tail in the right
  // order shows that both streams are kept together.
  for (int i = 1; i <= 10; ++i)
    tenLines += (i % 2 ? "out" : "err") + fmt::format(" строка {}\n", i);
  // joined(9) gives "строка 9 | строка 10". The tests use joined(5) for Claude Code, its last six
  // lines, and joined(6) for Codex, its last five.
  auto joined = [](int from) {
    std::string out;
    for (int i = from; i <= 10; ++i) out += fmt::format("{}строка {}", i > from ? " | " : "", i);
    return out;
  };
  struct Case {
    Tool* tool;
    std::string exit;
    // The full text carries the exit code and the last lines, and the short one drops them. In the
    // exit 0 case both are equal, because there the lines belong to the message itself.
    std::string text, shortText;
  } cases[] = {
      {&claude, "exit 3",
       "установщик Claude Code завершился с ошибкой, попробуйте ещё раз: программа завершилась с "
       "кодом 3: " +
           joined(5),
       "установщик Claude Code завершился с ошибкой, попробуйте ещё раз"},
      {&codex, "exit 3",
       "установщик Codex завершился с ошибкой, попробуйте ещё раз: программа завершилась с кодом "
       "3: " +
           joined(6),
       "установщик Codex завершился с ошибкой, попробуйте ещё раз"},
      // The script ended well but left no claude.exe behind.
      {&claude, "exit 0",
       "Claude Code установлен, но программа не нашла claude.exe (" + joined(5) + ")",
       "Claude Code установлен, но программа не нашла claude.exe (" + joined(5) + ")"},
  };
  {
    // The block ends this replacement and puts the original back before `missing` below takes the
    // same path away.
    ReplacedProgram powershell(powershellPath());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.tool->Name() + " " + c.exit);
      scenario("powershell", tenLines + c.exit + "\n");
      auto found = c.tool->Install(Context(), *reporter);
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().text(), c.text);
      EXPECT_EQ(Short(found.error()), c.shortText);
      EXPECT_TRUE(tmpEmpty());
    }
  }

  // No PowerShell at all.
  ReplacedProgram missing(powershellPath(), false);
  auto found = claude.Install(Context(), *reporter);
  ASSERT_FALSE(found);
  // Just the beginning is compared; what follows is the reason for the failed start.
  EXPECT_TRUE(found.error().text().starts_with("не удалось запустить установщик Claude Code: "))
      << found.error().text();
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(InstallRunnerTest, CancelKillsTheWholeTree) {
  ReplacedProgram powershell(powershellPath());
  wingetOnPath();
  WindowsClaudeDesktop desktop;
  struct Case {
    Tool* tool;
    std::string program;
  } cases[] = {{&claude, "powershell"}, {&desktop, "winget"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    scenario(c.program, "out начинаю\ngrandchild\nsleep 60000\n");
    fs::remove(pathFromUTF8(joinPath(standins, c.program + ".log")));
    Context ctx = Context().withCancel();
    // Atomic because the cancelling thread writes them while the test's own thread is inside
    // Install.
    std::atomic<DWORD> child = 0, grandchild = 0;
    std::atomic<bool> bothRan = false;
    // Cancels once the stand-in has started its own child.
    std::jthread canceller([&](std::stop_token stop) {
      // The poll lasts at most 600 × 50 ms = 30 seconds.
      for (int i = 0; i < 600 && !stop.stop_requested(); ++i) {
        Record r = record(c.program);
        // Waiting for this line matters: a cancel sent earlier would find no second process to
        // end, and the test would prove nothing about the tree.
        if (r.has("grandchild")) {
          child = std::stoul(r.one("pid"));
          grandchild = std::stoul(r.one("grandchild"));
          bothRan = alive(child) && alive(grandchild);
          break;
        }
        std::this_thread::sleep_for(50ms);
      }
      // The cancel also comes when the poll found nothing, so Install does not sit through the
      // whole sleep.
      ctx.cancel();
    });
    auto started = std::chrono::steady_clock::now();
    auto found = c.tool->Install(ctx, *reporter);
    // The join comes before the pids are read, so the thread has finished with them and with ctx.
    canceller.join();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().text(), ErrCancelled().text());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 40s);
    // Without this the checks below would pass for the wrong reason: a pid left at 0 cannot be
    // opened, and endsWithin counts that as ended.
    ASSERT_TRUE(bothRan) << "the stand-in and its child ran before the cancel";
    EXPECT_TRUE(endsWithin(child, 5s)) << "the stand-in";
    EXPECT_TRUE(endsWithin(grandchild, 5s)) << "the child it started";
    EXPECT_FALSE(record(c.program).has("done"));
    EXPECT_TRUE(tmpEmpty());
  }
}

// Winget's redrawn progress and its command line; the Store page when winget is missing or
// failed, with explorer.exe playing the Store that the user installs from.
TEST_F(InstallRunnerTest, ChatGPTThroughWingetOrTheStore) {
  ReplacedProgram explorer(explorerPath());
  const std::string registers = "package " + std::string(kChatGPTPackage) + "\n";
  const std::string viaWinget =
      "step: Устанавливаю ChatGPT из Microsoft Store… Если Windows спросит разрешение, нажмите "
      "«Да»";
  const std::string viaStore =
      "step: Откройте Microsoft Store (окно уже открыто) и нажмите «Получить», программа "
      "подождёт установку…";
  struct Case {
    std::string name;
    std::optional<std::string> winget;  // none: not on PATH
    Strings events, bars;
    bool storeOpened;
  } cases[] = {
      // Sizes as bytes, a percentage with the total -100, nothing from 250%.
      {"installs",
       "raw \\r  -  \\r  ██▌  12.5 MB / 100 MB\\r  ████  45%\\r  250%\\r\\n\n" + registers,
       {viaWinget},
       {"Скачиваю ChatGPT 13107200/104857600", "Скачиваю ChatGPT 45/-100"},
       false},
      // What counts is the package, not winget's exit code.
      {"fails after installing", registers + "exit 1\n", {viaWinget}, {}, false},
      {"fails",
       "out Ошибка установки\nexit 5\n",
       {viaWinget,
        "warn: Microsoft Store не установил ChatGPT сам (программа завершилась с кодом 5)",
        viaStore},
       {},
       true},
      {"is missing", std::nullopt, {viaStore}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reporter = std::make_unique<testing::RecordingReporter>();
    // A package left from the case before would be found at once, and this case would pass without
    // installing anything.
    win::deleteKeyTree(HKEY_CURRENT_USER,
                       std::string(kPackages) + "\\" + std::string(kChatGPTPackage))
        .ignoreError();
    // The "is missing" case needs an empty folder, and the other cases need room for a fresh copy.
    fs::remove(pathFromUTF8(joinPath(bin, "winget.exe")));
    for (const char* log : {"winget.log", "explorer.log"})
      fs::remove(pathFromUTF8(joinPath(standins, log)));
    if (c.winget) {
      wingetOnPath();
      scenario("winget", *c.winget);
    }
    // The package appears 300 ms after the Store page opens, so Install has to keep looking for a
    // while. This is written for each case; where explorer.exe is not started it has no effect.
    scenario("explorer", "sleep 300\n" + registers);

    WindowsChatGPT chatGPT;
    auto found = chatGPT.Install(Context(), *reporter);
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(found->Path, "shell:AppsFolder\\OpenAI.Codex_abc123!App");
    EXPECT_EQ(events(), c.events);
    EXPECT_EQ(bars("Скачиваю ChatGPT"), c.bars);
    if (c.winget) {
      Record w = record("winget");
      EXPECT_TRUE(samePath(w.one("image"), joinPath(bin, "winget.exe")));
      EXPECT_EQ(w.one("show"), std::to_string(SW_HIDE));
      // The whole list is compared, because the agreements and --disable-interactivity keep the
      // hidden winget from waiting for an answer that nobody could give.
      EXPECT_EQ(w.all("arg"), (Strings{"install", "--id", "9PLM9XGG6VKS", "--source", "msstore",
                                       "--accept-package-agreements", "--accept-source-agreements",
                                       "--disable-interactivity"}));
    }
    Record e = record("explorer");
    if (c.storeOpened) {
      EXPECT_EQ(e.all("arg"), Strings{"ms-windows-store://pdp/?ProductId=9PLM9XGG6VKS"});
      EXPECT_NE(e.one("show"), std::to_string(SW_HIDE)) << "the Store is for the user to see";
    } else {
      EXPECT_TRUE(e.facts.empty()) << "the Store page stays closed";
    }
  }
}

TEST_F(InstallRunnerTest, ClaudeDesktopThroughWinget) {
  wingetOnPath();
  // The executable is created between the two progress lines, and the 1500 ms sleep leaves time
  // for a speed report while the download seems to be running.
  scenario(
      "winget",
      "raw \\r  ██  1.0 MB / 4.0 MB\\r\nsleep 1500\n"
      "touch %LOCALAPPDATA%\\AnthropicClaude\\claude.exe\nraw \\r  ████  4.0 MB / 4.0 MB\\r\n");
  WindowsClaudeDesktop desktop;
  auto found = desktop.Install(Context(), *reporter);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->Path, joinPath(local, "AnthropicClaude\\claude.exe"));
  EXPECT_EQ(events(), Strings{"step: Устанавливаю Claude Desktop…"});
  // 1.0 MB is 1048576 bytes and 4.0 MB is 4194304. The last report has both figures equal and must
  // still come through.
  EXPECT_EQ(bars("Скачиваю Claude Desktop"), (Strings{"Скачиваю Claude Desktop 1048576/4194304",
                                                      "Скачиваю Claude Desktop 4194304/4194304"}));
  EXPECT_TRUE(speedShown("Скачиваю Claude Desktop")) << ::testing::PrintToString(progress());
  Record w = record("winget");
  EXPECT_EQ(w.one("show"), std::to_string(SW_HIDE));
  EXPECT_EQ(w.all("arg"), (Strings{"install", "--id", "Anthropic.Claude", "--source", "winget",
                                   "--silent", "--accept-package-agreements",
                                   "--accept-source-agreements", "--disable-interactivity"}));
}

}  // namespace
}  // namespace trovane
