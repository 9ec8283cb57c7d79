/*
 * Installs Claude Code on Windows by running a PowerShell script and then searching the disk for
 * the result. Install fetches the script, saves it in a temporary folder, runs it while a watcher
 * reports on the download, and leaves it to Find to say whether a usable program appeared. Both
 * rely on claudeBinDir, so the folder added to the user's PATH is also the one searched first.
 */
#include "setup/install_claude_windows.h"

#include <fmt/format.h>

#include <deque>

#include "base/text.h"
#include "os/env.h"
#include "os/files.h"
#include "os/tempdir.h"
#include "os/win32.h"
#include "setup/claude_script.h"
#include "setup/install_claude.h"
#include "setup/install_windows.h"
#include "setup/installer_output.h"
#include "setup/netwatch.h"

namespace trovane {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxLine = 64 * 1024;
// Caps what is remembered of the script's output, so a failure text carries only its last few
// lines.
constexpr size_t kKeptLines = 6;

// The separator goes in only once there is text before it: "a" and "b" with " | " give "a | b",
// and an empty list gives an empty string.
std::string join(const std::deque<std::string>& lines, std::string_view sep) {
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out += sep;
    out += line;
  }
  return out;
}

// Stops the network watcher on every way out.
struct WatchGuard {
  // Set to null after a stop by hand, which turns the destructor into a no-op.
  std::function<void()> stop;
  ~WatchGuard() {
    if (stop) stop();
  }
};

std::string systemProgram(std::string_view relative) {
  return joinPath(win::systemFolder(), relative);
}

}  // namespace

std::string claudeBinDir() {
  std::string home = getEnv("USERPROFILE");
  if (home.empty()) return {};
  return joinPath(joinPath(home, ".local"), "bin");
}

// The script's own folder is checked before PATH, so a copy there wins over another installation.
std::optional<std::string> WindowsClaudeInstaller::Find() {
  if (std::string dir = claudeBinDir(); !dir.empty())
    if (std::string exe = joinPath(dir, "claude.exe"); isFile(exe)) return exe;
  if (auto onPath = findOnPath("claude")) return onPath;
  if (std::string appData = getEnv("APPDATA"); !appData.empty())
    if (std::string cmd = joinPath(joinPath(appData, "npm"), "claude.cmd"); isFile(cmd)) return cmd;
  return std::nullopt;
}

bool WindowsClaudeInstaller::Running() {
  for (const ProcessInfo& p : listProcesses(true))
    if (isClaudeCodeProcess(p)) return true;
  return false;
}

ErrorOr<std::string> WindowsClaudeInstaller::Install(const Context& ctx, Reporter& reporter) {
  auto client = HTTP ? HTTP : http::NewClient(http::DownloadClientOptions());
  std::string script =
      TRY(fetchClaudeScript(ctx, *client, kClaudeScriptAddresses, kClaudeScriptHosts));

  TempFolder folder = TRY(TempFolder::create("trovane-setup-"));
  std::string path = joinPath(pathToUTF8(folder.path()), "claude-install.ps1");
  TRY(writeNewFile(path, script, 0600));

  reporter.Step("Скачиваю и устанавливаю Claude Code (это пара минут)…");
  // Bypass applies to this one process and leaves the user's saved policy alone; -NonInteractive
  // makes a prompt fail, as nobody could answer it here.
  auto ps = Process::start(
      ctx, Command{.program = systemProgram("WindowsPowerShell\\v1.0\\powershell.exe"),
                   .args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File",
                            path}});
  if (!ps)
    return Fail(
        Wrapped(fmt::format("не удалось запустить установщик Claude Code: {}", ps.error().text()),
                ps.error()));
  WatchGuard watch{watchDownload(reporter, "Скачиваю Claude Code")};

  std::deque<std::string> last;
  Status read = readLines([&](std::span<char> buf) { return ps->read(buf); }, kMaxLine,
                          [&](std::string_view line) {
                            std::string_view text = trimSpace(line);
                            if (text.empty()) return;
                            last.emplace_back(text);
                            // Blank lines were dropped above, so the seventh line with text pushes
                            // out the first.
                            if (last.size() > kKeptLines) last.pop_front();
                          });
  // A broken pipe only loses output; the exit code below says how the script ended.
  read.ignoreError();
  // Waiting comes after the output has been read: a child blocked on a full pipe would not exit.
  if (Status waited = ps->wait(); !waited) {
    // A cancelled run is reported as such, not as a failed installer to be tried again.
    if (auto err = ctx.err()) return Fail(*err);
    Error detail =
        Wrapped(fmt::format("{}: {}", waited.error().text(), join(last, " | ")), waited.error());
    return Fail(
        UserError("установщик Claude Code завершился с ошибкой, попробуйте ещё раз", detail));
  }
  // Stopped before the PATH step, which may print a warning of its own.
  watch.stop();
  watch.stop = nullptr;

  // Only a warning, because Find looks into this folder without the help of PATH.
  if (std::string dir = claudeBinDir(); !dir.empty())
    if (auto added = addToUserPath(dir); !added)
      reporter.Warn("не удалось добавить Claude Code в PATH: " + added.error().text());
  if (auto found = Find()) return *found;
  return Fail(Error(fmt::format("Claude Code установлен, но программа не нашла claude.exe ({})",
                                join(last, " | "))));
}

std::shared_ptr<ClaudeInstaller> NewClaudeInstaller(std::shared_ptr<http::Client> client) {
  auto installer = std::make_shared<WindowsClaudeInstaller>();
  installer->HTTP = std::move(client);
  return installer;
}

}  // namespace trovane
