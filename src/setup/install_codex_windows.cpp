// Codex and ChatGPT on Windows: finding, installing and closing both. The Codex CLI comes from
// OpenAI's PowerShell script, fetched only from OpenAI's hosts; ChatGPT comes from the
// Microsoft Store, through winget when it can and through the Store page otherwise.
#include "setup/install_codex_windows.h"

#include <windows.h>

#include <fmt/format.h>

#include <thread>

#include "os/env.h"
#include "os/files.h"
#include "os/win32.h"
#include "setup/install_codex.h"
#include "setup/install_runner_windows.h"
#include "setup/install_windows.h"
#include "setup/userfolders.h"

namespace trovane {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPackagePrefix = "OpenAI.Codex_";
constexpr std::string_view kStoreProduct = "9PLM9XGG6VKS";
constexpr auto kStoreWait = 1200s;  // how long the user has to press "Получить"

// A family "OpenAI.Codex_abc" becomes "shell:AppsFolder\OpenAI.Codex_abc!App", which Explorer can
// open.
std::string chatGPTAddress(std::string_view family) {
  return "shell:AppsFolder\\" + std::string(family) + "!App";
}

// The family is looked up when the reopening happens, not when the app was closed. A package that
// is gone by then counts as success with nothing to open.
Status reopenChatGPT() {
  auto family = chatGPTFamily();
  if (!family) return {};
  return launchChatGPT(chatGPTAddress(*family));
}

std::string explorer() {
  return joinPath(win::windowsFolder(), "explorer.exe");
}

}  // namespace

std::optional<std::string> chatGPTFamily() {
  for (const std::string& name : storePackages()) {
    size_t publisher = name.rfind("__");
    if (!name.starts_with(kPackagePrefix) || publisher == std::string::npos || publisher == 0)
      continue;
    // The prefix already ends in an underscore, so both underscores before the publisher id are
    // skipped.
    return std::string(kPackagePrefix) + name.substr(publisher + 2);
  }
  return std::nullopt;
}

std::optional<OpenCodeApp> FindChatGPT() {
  auto family = chatGPTFamily();
  if (!family) return std::nullopt;
  return OpenCodeApp{.Kind = "chatgpt", .Path = chatGPTAddress(*family)};
}

// Shared by Find and by the PATH step of Install; the empty result without LOCALAPPDATA makes both
// skip the folder.
std::string codexBinDir() {
  auto local = envFolder("LOCALAPPDATA");
  if (!local) return {};
  return joinPath(joinPath(joinPath(joinPath(*local, "Programs"), "OpenAI"), "Codex"), "bin");
}

// The argument is ignored, so the empty home passed by the Close and Running methods gives the
// same list as a real one.
CodexProcs codexProcs(const std::string&) {
  return codexProcsOf(listProcs());
}

CloseResult closeCodex(const std::string& codexHome) {
  std::string taskkill = joinPath(win::systemFolder(), "taskkill.exe");
  // Has to be read before anything is closed; afterwards the app would be missing from the list
  // and would not be reopened.
  bool appWasOpen = !codexProcs(codexHome).app.empty();
  CodexCloser closer{
      .list = [&] { return codexProcs(codexHome); },
      .close =
          [&](const proc& p, bool force) {
            // The first form only asks the process to close, children included through /T; /F ends
            // it by force.
            Command cmd{.program = taskkill, .args = {"/PID", std::to_string(p.pid), "/T"}};
            if (force) cmd.args.push_back("/F");
            // Whether it closed is checked by looking again.
            runHelper(Context(), cmd).ignoreError();
          },
      .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
  };
  Status closed = closeCodexWith(closer);
  // Both branches give a callable function, also when closing failed, so a caller can run it
  // without testing for empty. If the app was not open, it does nothing and reports success.
  ReopenFn reopen = appWasOpen ? ReopenFn(reopenChatGPT) : ReopenFn([]() -> Status { return {}; });
  return {.reopen = std::move(reopen),
          .err = closed ? std::nullopt : std::optional(closed.error())};
}

CloseResult WindowsCodexInstaller::Close() {
  return closeCodex({});
}

// Makes the same check as WindowsChatGPTInstaller::Running, so a process found there counts for
// both installers.
bool WindowsCodexInstaller::Running() {
  return !codexProcs({}).empty();
}

std::optional<std::string> WindowsCodexInstaller::Find() {
  if (std::string dir = codexBinDir(); !dir.empty())
    if (std::string exe = joinPath(dir, "codex.exe"); isFile(exe)) return exe;
  if (auto onPath = findOnPath("codex")) return onPath;
  if (auto appData = envFolder("APPDATA"))
    if (std::string cmd = joinPath(joinPath(*appData, "npm"), "codex.cmd"); isFile(cmd)) return cmd;
  return std::nullopt;
}

ErrorOr<std::string> WindowsCodexInstaller::Install(const Context& ctx, Reporter& reporter) {
  auto client = HTTP ? HTTP : http::NewClient(http::DownloadClientOptions());
  std::string script = TRY(fetchCodexScript(ctx, *client, kCodexScriptAddress));
  TRY(runInstallScript(ctx, reporter, script,
                       ScriptRun{.tool = "Codex",
                                 .fileName = "codex-install.ps1",
                                 .step = "Скачиваю и устанавливаю Codex (это пара минут)…",
                                 .label = "Скачиваю Codex",
                                 .env = {{"CODEX_NON_INTERACTIVE", "1"}},
                                 .keep = 5,
                                 .onLine = [&](std::string_view line) {
                                   // Only lines with this marker are shown to the user, and the
                                   // four characters are cut off: "==> Done" is reported as
                                   // "Done".
                                   if (line.starts_with("==> "))
                                     reporter.OK("Установщик Codex: " +
                                                 std::string(line.substr(4)));
                                 }}));

  // The script stores the user's PATH itself; this program needs the folder now.
  std::string dir = codexBinDir();
  // A change to the stored PATH does not reach a process that is already running. Putting the
  // folder in front makes it visible to programs started from here, and the pathHas check keeps a
  // repeated install from adding it twice.
  if (std::string own = getEnv("PATH"); !dir.empty() && !pathHas(own, dir))
    SetEnvironmentVariableW(L"PATH", win::toWide(dir + ";" + own).c_str());
  if (auto found = Find()) return *found;
  return Fail(Error("Codex установлен, но программа не нашла codex.exe"));
}

CloseResult WindowsChatGPTInstaller::Close() {
  return closeCodex({});
}

bool WindowsChatGPTInstaller::Running() {
  return !codexProcs({}).empty();
}

std::optional<std::string> WindowsChatGPTInstaller::Find() {
  auto family = chatGPTFamily();
  if (!family) return std::nullopt;
  return chatGPTAddress(*family);
}

// Tries two routes, each judged by whether Find sees the package: winget if it is present, then
// the Store page with a wait for the user. A winget failure leads to the second route and does not
// end the install.
ErrorOr<std::string> WindowsChatGPTInstaller::Install(const Context& ctx, Reporter& reporter) {
  if (auto winget = findOnPath("winget")) {
    reporter.Step(
        "Устанавливаю ChatGPT из Microsoft Store… Если Windows спросит разрешение, нажмите «Да»");
    std::optional<Error> failed = runWinget(
        ctx, reporter, *winget,
        {"install", "--id", std::string(kStoreProduct), "--source", "msstore",
         "--accept-package-agreements", "--accept-source-agreements", "--disable-interactivity"},
        "Скачиваю ChatGPT");
    // winget may fail after the package got registered; what counts is the package.
    if (auto found = Find()) return *found;
    // Asked only after Find, so a package that did get registered is returned even if the run was
    // cancelled meanwhile. Without this check a cancelled run would go on to open the Store
    // window.
    if (auto err = ctx.err()) return Fail(*err);
    reporter.Warn(
        fmt::format("Microsoft Store не установил ChatGPT сам ({})",
                    failed ? failed->text() : "winget завершился, но приложение не появилось"));
  }

  reporter.Step(
      "Откройте Microsoft Store (окно уже открыто) и нажмите «Получить», программа подождёт "
      "установку…");
  // Without the Store window the user can still open the Store and install it by hand.
  startForUser(
      Command{.program = explorer(),
              .args = {fmt::format("ms-windows-store://pdp/?ProductId={}", kStoreProduct)}})
      .ignoreError();
  // The steady clock keeps a change of the system time from stretching or cutting the wait. At one
  // look every 3 seconds, 1200 seconds allow for about 400 looks.
  auto deadline = std::chrono::steady_clock::now() + kStoreWait;
  while (true) {
    // Looking comes before the deadline test, so an install that finishes during the last sleep is
    // still noticed.
    if (auto found = Find()) return *found;
    if (std::chrono::steady_clock::now() >= deadline) break;
    // Sleeping through the context lets a cancellation end the wait early.
    TRY(ctx.sleep(3s));
  }
  return Fail(UserError(
      "ChatGPT так и не установился, поставьте его из Microsoft Store и запустите настройку ещё "
      "раз"));
}

std::shared_ptr<CodexInstaller> NewCodexInstaller(std::shared_ptr<http::Client> client,
                                                  const std::string&) {
  auto installer = std::make_shared<WindowsCodexInstaller>();
  installer->HTTP = std::move(client);
  return installer;
}

// Takes no HTTP client, since winget or the Store does the downloading.
std::shared_ptr<CodexInstaller> NewChatGPTInstaller(const std::string&) {
  return std::make_shared<WindowsChatGPTInstaller>();
}

}  // namespace trovane
