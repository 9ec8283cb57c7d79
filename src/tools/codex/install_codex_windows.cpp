// Codex on Windows: finding, installing and closing it. The Codex CLI comes from OpenAI's
// PowerShell script, fetched only from OpenAI's hosts.
#include "tools/codex/install_codex_windows.h"

#include <windows.h>

#include <fmt/format.h>

#include <thread>

#include "os/env.h"
#include "os/files.h"
#include "os/win32.h"
#include "setup/install_runner_windows.h"
#include "setup/install_windows.h"
#include "setup/installers.h"
#include "setup/userfolders.h"
#include "tools/codex/install_codex.h"

namespace trovane {

namespace {

// Looks in the installer's own folder first, so a Codex installed by the script wins over another
// copy on PATH; npm's codex.cmd is the last resort.
std::optional<std::string> findCodex() {
  if (std::string dir = codexBinDir(); !dir.empty())
    if (std::string exe = joinPath(dir, "codex.exe"); isFile(exe)) return exe;
  if (auto onPath = findOnPath("codex")) return onPath;
  if (auto appData = envFolder("APPDATA"))
    if (std::string cmd = joinPath(joinPath(*appData, "npm"), "codex.cmd"); isFile(cmd)) return cmd;
  return std::nullopt;
}

}  // namespace

std::string codexBinDir() {
  auto local = envFolder("LOCALAPPDATA");
  if (!local) return {};
  return joinPath(joinPath(joinPath(joinPath(*local, "Programs"), "OpenAI"), "Codex"), "bin");
}

// The home is ignored here: Codex processes count whichever home they work in, so callers may pass
// an empty one.
CodexProcs codexProcs(const std::string&) {
  return codexProcsOf(listProcs());
}

CloseResult closeCodex(const std::string& codexHome, const ReopenFn& reopenApp) {
  std::string taskkill = joinPath(win::systemFolder(), "taskkill.exe");
  // Must be read before closing, because afterwards the app is gone from the list and nothing
  // would tell that it needs reopening.
  bool appWasOpen = !codexProcs(codexHome).app.empty();
  // askCLI stays false, so CLI processes get no polite request and are not waited for; they are
  // closed only in the forced rounds.
  CodexCloser closer{
      .list = [&] { return codexProcs(codexHome); },
      .close =
          [&](const proc& p, bool force) {
            // /T ends the process's children as well. Without /F taskkill only asks, which leaves
            // the app a chance to shut down by itself.
            Command cmd{.program = taskkill, .args = {"/PID", std::to_string(p.pid), "/T"}};
            if (force) cmd.args.push_back("/F");
            // Whether it closed is checked by looking again.
            runHelper(Context(), cmd).ignoreError();
          },
      .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
  };
  Status closed = closeCodexWith(closer);
  // The result always holds a callable function: it does nothing when the app was not open or no
  // reopenApp was given. It is returned even when closing failed, as some processes may have
  // closed by then.
  ReopenFn reopen = appWasOpen && reopenApp ? reopenApp : ReopenFn([]() -> Status { return {}; });
  return {.reopen = std::move(reopen),
          .err = closed ? std::nullopt : std::optional(closed.error())};
}

CloseResult WindowsCodex::Close() {
  return closeCodex({}, reopenApp);
}

bool WindowsCodex::Running() {
  return !codexProcs({}).empty();
}

std::optional<Installation> WindowsCodex::Find() {
  auto path = findCodex();
  if (!path) return std::nullopt;
  return Installation{.Kind = kCodexKind, .Path = *path};
}

Status WindowsCodex::Launch(const Installation& found) {
  return openInTerminal(Home, found.Path);
}

ErrorOr<Installation> WindowsCodex::Install(const Context& ctx, Reporter& reporter) {
  auto client = HTTP ? HTTP : http::NewClient(http::DownloadClientOptions());
  // A failed or refused download returns here, before anything is run.
  std::string script = TRY(fetchCodexScript(ctx, *client, kCodexScriptAddress));
  TRY(runInstallScript(ctx, reporter, script,
                       ScriptRun{.tool = "Codex",
                                 .fileName = "codex-install.ps1",
                                 .step = "Скачиваю и устанавливаю Codex (это пара минут)…",
                                 .label = "Скачиваю Codex",
                                 .env = {{"CODEX_NON_INTERACTIVE", "1"}},
                                 .keep = 5,
                                 .onLine = [&](std::string_view line) {
                                   // The script's own progress lines are passed on without their
                                   // four-character mark: "==> Done" is reported as "Done".
                                   if (line.starts_with("==> "))
                                     reporter.OK("Установщик Codex: " +
                                                 std::string(line.substr(4)));
                                 }}));

  // The script stores the user's PATH itself; this program needs the folder now.
  std::string dir = codexBinDir();
  // Changes only this process's PATH, which programs it starts later inherit. The folder goes in
  // front, and the pathHas check keeps a repeated install from adding it twice.
  if (std::string own = getEnv("PATH"); !dir.empty() && !pathHas(own, dir))
    SetEnvironmentVariableW(L"PATH", win::toWide(dir + ";" + own).c_str());
  // A script that ran without error is not taken as proof: the install counts only once Codex is
  // found.
  if (auto found = Find()) return *found;
  return Fail(Error("Codex установлен, но программа не нашла codex.exe"));
}

std::string_view CodexInstallCommand() {
  return {};  // a configure installs it
}

std::shared_ptr<Tool> NewCodexTool(std::shared_ptr<http::Client> client, const std::string& home,
                                   ReopenFn reopenApp) {
  // An empty client is fine: Install then makes its own.
  auto installer = std::make_shared<WindowsCodex>();
  installer->Home = home;
  installer->HTTP = std::move(client);
  installer->reopenApp = std::move(reopenApp);
  return installer;
}

}  // namespace trovane
