/*
 * Finds, installs and starts Claude Code on Windows. Install fetches the script, runs it, puts its
 * folder on the user's PATH and then calls Find, so the outcome is judged by the program being
 * there and not by the script alone. Close ends no process; it reports a running one as an error.
 */
#include "tools/claude/install_claude_windows.h"

#include <fmt/format.h>

#include "os/env.h"
#include "os/files.h"
#include "setup/install_runner_windows.h"
#include "setup/install_windows.h"
#include "setup/installers.h"
#include "setup/userfolders.h"
#include "tools/claude/claude_script.h"

namespace trovane {

// Callers have to test for the empty result before joining a file name to it or adding it to PATH.
std::string claudeBinDir(const std::string& home) {
  if (!checkUserFolder(home, "домашняя папка")) return {};
  return joinPath(joinPath(home, ".local"), "bin");
}

namespace {

// The script's own folder comes first, so a copy installed there wins over another one on PATH.
// npm's folder is looked at last and covers a PATH that does not list it.
std::optional<std::string> findClaude(const std::string& home) {
  if (std::string dir = claudeBinDir(home); !dir.empty())
    if (std::string exe = joinPath(dir, "claude.exe"); isFile(exe)) return exe;
  if (auto onPath = findOnPath("claude")) return onPath;
  if (auto appData = envFolder("APPDATA"))
    if (std::string cmd = joinPath(joinPath(*appData, "npm"), "claude.cmd"); isFile(cmd))
      return cmd;
  return std::nullopt;
}

}  // namespace

std::optional<Installation> WindowsClaude::Find() {
  auto path = findClaude(Home);
  if (!path) return std::nullopt;
  return Installation{.Kind = kClaudeKind, .Path = *path};
}

bool WindowsClaude::Running() {
  for (const ProcessInfo& p : listProcesses(true))
    if (isClaudeCodeProcess(p)) return true;
  return false;
}

CloseResult WindowsClaude::Close() {
  // Nothing gets closed, so reopening is a step that does nothing and succeeds.
  CloseResult out{.reopen = []() -> Status { return {}; }};
  if (Running()) out.err = UserError("Claude Code сейчас открыт, закройте его и запустите снова");
  return out;
}

Status WindowsClaude::Launch(const Installation& found) {
  return openInTerminal(Home, found.Path);
}

ErrorOr<Installation> WindowsClaude::Install(const Context& ctx, Reporter& reporter) {
  auto client = HTTP ? HTTP : http::NewClient(http::DownloadClientOptions());
  std::string script =
      TRY(fetchClaudeScript(ctx, *client, kClaudeScriptAddresses, kClaudeScriptHosts));
  // The returned output lines are kept for the error at the end, where they help to explain a
  // missing claude.exe.
  std::vector<std::string> last = TRY(
      runInstallScript(ctx, reporter, script,
                       ScriptRun{.tool = "Claude Code",
                                 .fileName = "claude-install.ps1",
                                 .step = "Скачиваю и устанавливаю Claude Code (это пара минут)…",
                                 .label = "Скачиваю Claude Code",
                                 .keep = 6}));

  // A failure here is only a warning, because Find looks into this folder directly and does not
  // need PATH for it.
  if (std::string dir = claudeBinDir(Home); !dir.empty())
    if (auto added = addToUserPath(dir); !added)
      reporter.Warn("не удалось добавить Claude Code в PATH: " + added.error().text());
  if (auto found = Find()) return *found;
  return Fail(Error(fmt::format("Claude Code установлен, но программа не нашла claude.exe ({})",
                                joinOutput(last))));
}

std::string_view ClaudeInstallCommand() {
  return {};  // a configure installs it
}

std::shared_ptr<Tool> NewClaudeTool(std::shared_ptr<http::Client> client, const std::string& home) {
  auto installer = std::make_shared<WindowsClaude>();
  installer->HTTP = std::move(client);
  installer->Home = home;
  return installer;
}

}  // namespace trovane
