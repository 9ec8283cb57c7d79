// The ChatGPT app on Windows, the Microsoft Store package with Codex inside: found by its
// package, installed through winget when it can and through the Store page otherwise.
#include "tools/chatgpt/install_chatgpt_windows.h"

#include <fmt/format.h>

#include <chrono>

#include "os/files.h"
#include "os/process.h"
#include "os/win32.h"
#include "setup/install_runner_windows.h"
#include "setup/install_windows.h"

namespace trovane {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPackagePrefix = "OpenAI.Codex_";
constexpr std::string_view kStoreProduct = "9PLM9XGG6VKS";
constexpr auto kStoreWait = 1200s;  // how long the user has to press "Получить"

std::string chatGPTAddress(std::string_view family) {
  return "shell:AppsFolder\\" + std::string(family) + "!App";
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
    return std::string(kPackagePrefix) + name.substr(publisher + 2);
  }
  return std::nullopt;
}

std::optional<Installation> FindChatGPT() {
  auto family = chatGPTFamily();
  if (!family) return std::nullopt;
  return Installation{.Kind = kChatGPTKind, .Path = chatGPTAddress(*family)};
}

bool ChatGPTAppHere() {
  return true;
}

Status ReopenChatGPT() {
  auto found = FindChatGPT();
  if (!found) return {};
  return openShellAddress(found->Path);
}

std::optional<Installation> WindowsChatGPT::Find() {
  return FindChatGPT();
}

Status WindowsChatGPT::Launch(const Installation& found) {
  return openShellAddress(found.Path);
}

ErrorOr<Installation> WindowsChatGPT::Install(const Context& ctx, Reporter& reporter) {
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
  auto deadline = std::chrono::steady_clock::now() + kStoreWait;
  while (true) {
    if (auto found = Find()) return *found;
    if (std::chrono::steady_clock::now() >= deadline) break;
    TRY(ctx.sleep(3s));
  }
  return Fail(UserError(
      "ChatGPT так и не установился, поставьте его из Microsoft Store и запустите настройку ещё "
      "раз"));
}

std::shared_ptr<Tool> NewChatGPTTool(std::shared_ptr<http::Client>, std::shared_ptr<Tool> codex) {
  auto app = std::make_shared<WindowsChatGPT>();
  app->codex = std::move(codex);
  return app;
}

}  // namespace trovane
