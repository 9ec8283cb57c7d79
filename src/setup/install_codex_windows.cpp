// Codex and ChatGPT on Windows: finding both, the processes of both, closed by taskkill, and
// ChatGPT's Store package found again to reopen it. Installing either is still to come: until
// then the user is told how to install it.
#include <windows.h>

#include <thread>

#include "os/env.h"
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

class WindowsCodexInstaller : public CodexInstaller {
 public:
  CloseResult Close() override { return closeCodex({}); }
  std::optional<std::string> Find() override {
    if (std::string exe = joinPath(codexBinDir(), "codex.exe"); isFile(exe)) return exe;
    if (auto onPath = findOnPath("codex")) return onPath;
    if (std::string appData = getEnv("APPDATA"); !appData.empty())
      if (std::string cmd = joinPath(joinPath(appData, "npm"), "codex.cmd"); isFile(cmd))
        return cmd;
    return std::nullopt;
  }
  ErrorOr<std::string> Install(const Context&, Reporter&) override {
    return Fail(UserError(
        "эта версия программы ещё не устанавливает Codex сама: установите Codex с сайта OpenAI "
        "и запустите настройку ещё раз"));
  }
  std::string Name() override { return "Codex"; }
  bool Running() override { return !codexProcs({}).empty(); }
};

class WindowsChatGPTInstaller : public CodexInstaller {
 public:
  CloseResult Close() override { return closeCodex({}); }
  std::optional<std::string> Find() override {
    auto family = chatGPTFamily();
    if (!family) return std::nullopt;
    return "shell:AppsFolder\\" + *family + "!App";
  }
  ErrorOr<std::string> Install(const Context&, Reporter&) override {
    return Fail(UserError(
        "эта версия программы ещё не устанавливает ChatGPT сама: установите его из Microsoft "
        "Store и запустите настройку ещё раз"));
  }
  std::string Name() override { return "ChatGPT"; }
  bool Running() override { return !codexProcs({}).empty(); }
};

Status reopenChatGPT() {
  auto family = chatGPTFamily();
  if (!family) return {};
  return launchChatGPT("shell:AppsFolder\\" + *family + "!App");
}

}  // namespace

std::string codexBinDir() {
  return joinPath(
      joinPath(joinPath(joinPath(getEnv("LOCALAPPDATA"), "Programs"), "OpenAI"), "Codex"), "bin");
}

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

std::shared_ptr<CodexInstaller> NewCodexInstaller(std::shared_ptr<http::Client>,
                                                  const std::string&) {
  return std::make_shared<WindowsCodexInstaller>();
}

std::shared_ptr<CodexInstaller> NewChatGPTInstaller(const std::string&) {
  return std::make_shared<WindowsChatGPTInstaller>();
}

}  // namespace trovane
