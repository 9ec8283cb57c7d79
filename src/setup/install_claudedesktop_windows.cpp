/*
 * Finds, installs, opens and closes Claude Desktop in both of its forms, preferring the executable
 * under LOCALAPPDATA to the Store package. Find returns a file path or the Store form's address,
 * and Launch picks the way to open it from the "shell:" prefix. Install goes by what Find sees
 * after winget has ended, then calls Close, which works from the same process list as Running.
 */
#include "setup/install_claudedesktop_windows.h"

#include <fmt/format.h>

#include <thread>

#include "os/env.h"
#include "os/files.h"
#include "os/win32.h"
#include "setup/claude_script.h"
#include "setup/install_claude.h"
#include "setup/install_runner_windows.h"
#include "setup/install_windows.h"
#include "setup/userfolders.h"

namespace trovane {

using namespace std::chrono_literals;

std::string claudeDesktopExe() {
  auto local = envFolder("LOCALAPPDATA");
  if (!local) return {};
  return joinPath(joinPath(*local, "AnthropicClaude"), "claude.exe");
}

std::optional<std::string> claudeStoreFamily() {
  return claudeStoreFamilyOf(storePackages());
}

std::vector<ProcessInfo> desktopProcs() {
  return desktopProcsOf(listProcesses(true));
}

std::optional<std::string> WindowsClaudeDesktop::Find() {
  if (std::string exe = claudeDesktopExe(); isFile(exe)) return exe;
  if (auto family = claudeStoreFamily()) return claudeStoreAddress(*family);
  return std::nullopt;
}

// Follows the precedence of Find: the Store package is looked up only when the executable is
// missing, so a family is never passed together with nonStore set to true.
ClaudeDesktopDirs WindowsClaudeDesktop::Dirs() {
  bool nonStore = isFile(claudeDesktopExe());
  return claudeDesktopDirsFor(getEnv("APPDATA"), getEnv("LOCALAPPDATA"), nonStore,
                              nonStore ? std::nullopt : claudeStoreFamily());
}

bool WindowsClaudeDesktop::Running() {
  return !desktopProcs().empty();
}

Status WindowsClaudeDesktop::Close() {
  std::string taskkill = joinPath(win::systemFolder(), "taskkill.exe");
  return closeDesktopWith(DesktopCloser{
      .list = desktopProcs,
      .close =
          [&](const ProcessInfo& p, bool force) {
            // Without /F taskkill only asks the process to close; /T extends the request to its
            // child processes.
            Command cmd{.program = taskkill, .args = {"/PID", std::to_string(p.pid), "/T"}};
            if (force) cmd.args.push_back("/F");
            runHelper(Context(), cmd)
                .ignoreError();  // whether it closed is checked by looking again
          },
      .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
  });
}

Status WindowsClaudeDesktop::Launch() {
  auto found = Find();
  if (!found) return Fail(Error("Claude Desktop не найден"));
  // A shell address is not a program that can be started by path, so Explorer is given it to open.
  if (found->starts_with("shell:"))
    return startForUser(
        Command{.program = joinPath(win::windowsFolder(), "explorer.exe"), .args = {*found}});
  return startForUser(Command{.program = *found});
}

ErrorOr<std::string> WindowsClaudeDesktop::Install(const Context& ctx, Reporter& reporter) {
  auto winget = findOnPath("winget");
  if (!winget)
    return Fail(UserError(fmt::format(
        "не найден winget, установите Claude Desktop с {} и запустите настройку ещё раз",
        kClaudeDownloadPage)));

  reporter.Step("Устанавливаю Claude Desktop…");
  // A failure is kept, not returned: the package may be there all the same, and the error serves
  // as the cause of the final message if it is not.
  std::optional<Error> failed = runWinget(
      ctx, reporter, *winget,
      {"install", "--id", "Anthropic.Claude", "--source", "winget", "--silent",
       "--accept-package-agreements", "--accept-source-agreements", "--disable-interactivity"},
      "Скачиваю Claude Desktop");
  if (auto err = ctx.err()) return Fail(*err);  // winget was stopped with the run

  // The package may register a moment after winget ends, and it opens the app once installed.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (auto found = Find()) {
      // Gives the app time to come up; closing at once could find no process and leave the window
      // to appear later.
      TRY(ctx.sleep(3s));
      Close().ignoreError();  // an app left open is closed again by the configure
      return *found;
    }
    // Twenty misses with a second after each give the package at least 20 seconds to show up.
    TRY(ctx.sleep(1s));
  }
  // The cause is empty when winget reported success but nothing was found.
  return Fail(UserError(fmt::format("не удалось установить Claude Desktop, установите его с {} и "
                                    "запустите настройку ещё раз",
                                    kClaudeDownloadPage),
                        failed));
}

std::shared_ptr<ClaudeDesktopInstaller> NewClaudeDesktopInstaller() {
  return std::make_shared<WindowsClaudeDesktop>();
}

}  // namespace trovane
