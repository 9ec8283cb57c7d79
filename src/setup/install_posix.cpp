/*
 * Finds and starts the tools on a POSIX system but installs none of them: the install methods
 * return an error naming the command to run in a terminal. The OpenCode lookups share
 * FindOpenCodeCLI, and PosixInstaller::Running and RestartOpenCode test for the same process
 * prefix. RestartOpenCode closes nothing: it refuses while such a process exists and otherwise
 * hands over to Launch, which chooses between a terminal window and a direct start.
 */
#include "setup/install_posix.h"

#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>

#include "os/env.h"
#include "os/process.h"

namespace trovane {

namespace {

constexpr std::string_view kProcessPrefix = "opencode";

Error notInstalled() {
  return UserError(fmt::format(
      "OpenCode не установлен: установите его в терминале командой «{}» и запустите настройку "
      "ещё раз",
      kOpenCodeInstallCommand));
}

// Both tests are needed, as a directory can also pass the X_OK check.
bool isExecutableFile(const std::string& path) {
  return isFile(path) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> findDesktop() {
  return std::nullopt;  // only OpenCode for the terminal is looked for here
}

// PATH wins here; the folder under HOME catches an installation that this process's PATH does not
// include.
std::optional<OpenCodeApp> FindOpenCodeCLI() {
  if (auto onPath = findOnPath("opencode")) return OpenCodeApp{.Kind = "cli", .Path = *onPath};
  if (std::string home = getEnv("HOME"); !home.empty()) {
    std::string own = (std::filesystem::path(home) / ".opencode" / "bin" / "opencode").string();
    if (isExecutableFile(own)) return OpenCodeApp{.Kind = "cli", .Path = own};
  }
  return std::nullopt;
}

std::optional<OpenCodeApp> PosixInstaller::Find() {
  return FindOpenCodeCLI();
}

std::optional<OpenCodeApp> PosixInstaller::FindCLI() {
  return FindOpenCodeCLI();
}

ErrorOr<OpenCodeApp> PosixInstaller::Install(const Context&, Reporter&) {
  return Fail(notInstalled());
}

ErrorOr<OpenCodeApp> PosixInstaller::InstallCLI(const Context&, Reporter&) {
  return Fail(notInstalled());
}

bool PosixInstaller::Running() {
  return !pidsWithPrefix(kProcessPrefix).empty();
}

std::shared_ptr<Installer> NewOpenCodeInstaller(std::shared_ptr<http::Client>) {
  return std::make_shared<PosixInstaller>();  // nothing is downloaded here
}

// The order is the reverse of FindOpenCodeCLI: the copy under HOME is preferred to one on PATH.
std::optional<std::string> PosixClaudeInstaller::Find() {
  if (std::string home = getEnv("HOME"); !home.empty()) {
    std::string own = (std::filesystem::path(home) / ".local" / "bin" / "claude").string();
    if (isExecutableFile(own)) return own;
  }
  return findOnPath("claude");
}

ErrorOr<std::string> PosixClaudeInstaller::Install(const Context&, Reporter&) {
  return Fail(UserError(
      fmt::format("Claude Code не установлен: установите его в терминале командой «{}» и запустите "
                  "настройку ещё раз",
                  kClaudeInstallCommand)));
}

bool PosixClaudeInstaller::Running() {
  // The name must match in full, unlike the prefix test used for OpenCode, so "claude-helper"
  // would not count.
  for (const auto& p : listProcesses(false))
    if (p.name == "claude") return true;
  return false;
}

std::shared_ptr<ClaudeInstaller> NewClaudeInstaller(std::shared_ptr<http::Client>) {
  return std::make_shared<PosixClaudeInstaller>();
}

// Callers must be ready for a null pointer here.
std::shared_ptr<ClaudeDesktopInstaller> NewClaudeDesktopInstaller() {
  return nullptr;  // Claude Desktop is not made for Linux
}

Status RestartOpenCode(const std::string& kind, const std::string& path) {
  // OpenCode runs in the user's terminal here; closing it from outside would lose their session.
  if (!pidsWithPrefix(kProcessPrefix).empty())
    return Fail(UserError("OpenCode открыт в терминале, закройте его и запустите снова"));
  return Launch(kind, path);
}

// Kinds without a Linux form are turned away first, before a path is used. The console tools then
// get a terminal, and whatever kind remains is started directly.
Status Launch(const std::string& kind, const std::string& path) {
  if (kind == "chatgpt") return Fail(UserError("ChatGPT для компьютера есть только в Windows"));
  if (kind == "claudedesktop")
    return Fail(UserError("Claude Desktop в этой системе не поддерживается"));
  std::string home = getEnv("HOME");
  if (kind == "cli" || kind == "codex" || kind == "claude") {
    // Debian's choice of terminal; a console tool needs a window of its own.
    auto terminal = findOnPath("x-terminal-emulator");
    if (!terminal)
      return Fail(UserError(fmt::format(
          "не удалось открыть окно терминала, откройте терминал и запустите {}", path)));
    // The tool starts in the home folder instead of inheriting this program's working directory.
    return startForUser(Command{.program = *terminal, .args = {"-e", path}, .dir = home});
  }
  return startForUser(Command{.program = path, .dir = home});
}

}  // namespace trovane
