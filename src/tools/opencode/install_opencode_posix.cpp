/*
 * Looks for an existing OpenCode and opens it in a terminal; when it is absent, the user gets a
 * command to run, so nothing is downloaded or written here. Find takes PATH first and the home
 * folder second. Both factory functions build the same behaviour under different names, and Close
 * relies on Running to refuse instead of ending a process.
 */
#include "tools/opencode/install_opencode_posix.h"

#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>

#include "os/env.h"
#include "os/process.h"
#include "setup/installers.h"

namespace trovane {

namespace {

constexpr std::string_view kProcessPrefix = "opencode";

bool isExecutableFile(const std::string& path) {
  return isFile(path) && access(path.c_str(), X_OK) == 0;
}

// Close hands this out whether or not it refuses, so its result carries a callable reopen function
// in both cases.
ReopenFn nothingToReopen() {
  return []() -> Status { return {}; };
}

}  // namespace

std::string_view OpenCodeInstallCommand() {
  return kOpenCodeInstallCommand;
}

std::optional<std::string> findDesktop() {
  return std::nullopt;  // only OpenCode for the terminal is looked for here
}

std::optional<Installation> PosixOpenCode::Find() {
  Installation cli{.Kind = kOpenCodeCLI};
  if (auto onPath = findOnPath("opencode")) {
    cli.Path = *onPath;
    return cli;
  }
  // With an empty home the path would become the relative ".opencode/bin/opencode", and the result
  // would depend on the current folder.
  if (!Home.empty()) {
    std::string own = (std::filesystem::path(Home) / ".opencode" / "bin" / "opencode").string();
    if (isExecutableFile(own)) {
      cli.Path = own;
      return cli;
    }
  }
  return std::nullopt;
}

ErrorOr<Installation> PosixOpenCode::Install(const Context&, Reporter&) {
  return Fail(UserError(fmt::format(
      "OpenCode не установлен: установите его в терминале командой «{}» и запустите настройку "
      "ещё раз",
      kOpenCodeInstallCommand)));
}

std::string PosixOpenCode::InstallCommand() {
  return std::string(kOpenCodeInstallCommand);
}

bool PosixOpenCode::Running() {
  return !pidsWithPrefix(kProcessPrefix).empty();
}

CloseResult PosixOpenCode::Close() {
  if (Running())
    return {.reopen = nothingToReopen(),
            .err = UserError("OpenCode открыт в терминале, закройте его и запустите снова")};
  return {.reopen = nothingToReopen()};
}

Status PosixOpenCode::Launch(const Installation& found) {
  return openInTerminal(Home, found.Path);
}

std::shared_ptr<Tool> NewOpenCodeTool(std::shared_ptr<http::Client>, const std::string& home) {
  return std::make_shared<PosixOpenCode>(home);  // nothing is downloaded here
}

std::shared_ptr<Tool> NewOpenCodeCLITool(std::shared_ptr<http::Client>, const std::string& home) {
  return std::make_shared<PosixOpenCodeCLI>(home);
}

}  // namespace trovane
