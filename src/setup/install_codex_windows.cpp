// Codex and ChatGPT on Windows: the processes of both, closed by taskkill, and ChatGPT's Store
// package found again to reopen it.
#include <windows.h>

#include <thread>

#include "os/files.h"
#include "os/registry.h"
#include "os/win32.h"
#include "setup/install_codex.h"
#include "setup/install_windows.h"

namespace trovane {

namespace {

constexpr std::string_view kPackageRepository =
    "Software\\Classes\\Local Settings\\Software\\Microsoft\\Windows\\CurrentVersion\\AppModel\\"
    "Repository\\Packages";
constexpr std::string_view kPackagePrefix = "OpenAI.Codex_";

// ChatGPT's package family name, from the per-user package repository.
std::optional<std::string> chatGPTFamily() {
  auto key = win::openKey(HKEY_CURRENT_USER, kPackageRepository, KEY_ENUMERATE_SUB_KEYS);
  if (!key) return std::nullopt;
  auto names = win::subkeyNames(key->get());
  if (!names) return std::nullopt;
  for (const std::string& name : *names) {
    size_t publisher = name.rfind("__");
    if (!name.starts_with(kPackagePrefix) || publisher == std::string::npos) continue;
    return std::string(kPackagePrefix) + name.substr(publisher + 2);
  }
  return std::nullopt;
}

Status reopenChatGPT() {
  auto family = chatGPTFamily();
  if (!family) return {};
  return launchChatGPT("shell:AppsFolder\\" + *family + "!App");
}

}  // namespace

CodexProcs codexProcs(const std::string&) {
  return codexProcsOf(listProcs());
}

CloseResult closeCodex(const std::string& codexHome) {
  std::string taskkill = joinPath(win::systemFolder(), "taskkill.exe");
  bool appWasOpen = !codexProcs(codexHome).app.empty();
  CodexCloser closer{
      .list = [&] { return codexProcs(codexHome); },
      .close =
          [&](const proc& p, bool force) {
            Command cmd{.program = taskkill, .args = {"/PID", std::to_string(p.pid), "/T"}};
            if (force) cmd.args.push_back("/F");
            (void)runHelper(Context(), cmd);  // whether it closed is checked by looking again
          },
      .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
  };
  Status closed = closeCodexWith(closer);
  ReopenFn reopen = appWasOpen ? ReopenFn(reopenChatGPT) : ReopenFn([]() -> Status { return {}; });
  return {.reopen = std::move(reopen),
          .err = closed ? std::nullopt : std::optional(closed.error())};
}

}  // namespace trovane
