/*
 * Connects the Claude Desktop tool to Windows: it looks for the executable or the Store package,
 * installs through winget, closes with taskkill and starts whichever form was found. Find puts
 * either a file path or a "shell:" address into the installation, and Launch chooses the way to
 * start by that prefix. Find and Dirs both prefer the non-Store executable, so the settings are
 * written for the same form that is opened.
 */
#include "tools/claudedesktop/install_claudedesktop_windows.h"

#include <fmt/format.h>

#include <thread>

#include "os/env.h"
#include "os/files.h"
#include "os/win32.h"
#include "setup/install_runner_windows.h"
#include "setup/install_windows.h"
#include "setup/installers.h"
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

std::optional<Installation> WindowsClaudeDesktop::Find() {
  Installation found{.Kind = kClaudeDesktopKind};
  if (std::string exe = claudeDesktopExe(); isFile(exe)) {
    found.Path = exe;
  } else if (auto family = claudeStoreFamily()) {
    found.Path = claudeStoreAddress(*family);
  } else {
    return std::nullopt;
  }
  return found;
}

ClaudeDesktopDirs WindowsClaudeDesktop::Dirs() {
  // Must follow the same preference as Find, or the settings would go to folders the opened app
  // does not read. The Store packages are listed only when the executable is absent.
  bool nonStore = isFile(claudeDesktopExe());
  return claudeDesktopDirsFor(getEnv("APPDATA"), getEnv("LOCALAPPDATA"), nonStore,
                              nonStore ? std::nullopt : claudeStoreFamily());
}

bool WindowsClaudeDesktop::Running() {
  return !desktopProcs().empty();
}

CloseResult WindowsClaudeDesktop::Close() {
  std::string taskkill = joinPath(win::systemFolder(), "taskkill.exe");
  Status closed = closeDesktopWith(DesktopCloser{
      .list = desktopProcs,
      .close =
          [&](const ProcessInfo& p, bool force) {
            // /T ends the child processes as well, so a process later in the list may be gone
            // before its turn; that failure is harmless. /F is added only in the forced rounds.
            Command cmd{.program = taskkill, .args = {"/PID", std::to_string(p.pid), "/T"}};
            if (force) cmd.args.push_back("/F");
            runHelper(Context(), cmd)
                .ignoreError();  // whether it closed is checked by looking again
          },
      .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
  });
  // The reopen holds a bare `this`, so the tool has to outlive the result. It is set even when
  // closing failed, with `err` telling the two cases apart.
  return {.reopen = [this] { return Open(); },
          .err = closed ? std::nullopt : std::optional(closed.error())};
}

// The Store form is known by its shell address and not by a program file, so it cannot be started
// as a command.
Status WindowsClaudeDesktop::Launch(const Installation& found) {
  if (found.Path.starts_with("shell:")) return openShellAddress(found.Path);
  return startForUser(Command{.program = found.Path});
}

ErrorOr<Installation> WindowsClaudeDesktop::Install(const Context& ctx, Reporter& reporter) {
  auto winget = findOnPath("winget");
  if (!winget)
    return Fail(UserError(fmt::format(
        "не найден winget, установите Claude Desktop с {} и запустите настройку ещё раз",
        kClaudeDownloadPage)));

  reporter.Step("Устанавливаю Claude Desktop…");
  // A winget failure does not end the installation yet: Find below decides, and the failure is
  // only attached to the final error.
  std::optional<Error> failed = runWinget(
      ctx, reporter, *winget,
      {"install", "--id", "Anthropic.Claude", "--source", "winget", "--silent",
       "--accept-package-agreements", "--accept-source-agreements", "--disable-interactivity"},
      "Скачиваю Claude Desktop");
  if (auto err = ctx.err()) return Fail(*err);  // winget was stopped with the run

  // The package may register a moment after winget ends, and it opens the app once installed.
  for (int attempt = 0; attempt < 20; ++attempt) {
    // Looks up to 20 times, a second apart. Once found, the app gets 3 seconds to open by itself,
    // so that the Close after it has something to close.
    if (auto found = Find()) {
      TRY(ctx.sleep(3s));
      (void)Close();  // an app left open is closed again by the configure
      return *found;
    }
    TRY(ctx.sleep(1s));
  }
  return Fail(UserError(fmt::format("не удалось установить Claude Desktop, установите его с {} и "
                                    "запустите настройку ещё раз",
                                    kClaudeDownloadPage),
                        failed));
}

bool ClaudeDesktopHere() {
  return true;
}

std::shared_ptr<ClaudeDesktopTool> NewClaudeDesktopTool() {
  return std::make_shared<WindowsClaudeDesktop>();
}

}  // namespace trovane
