// OpenCode on Windows: finding the desktop application and the terminal CLI, and installing
// either from OpenCode's latest release.
#pragma once

#include <windows.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/http.h"
#include "tools/opencode/install_opencode.h"

namespace trovane {

// The desktop application; where it is missing, `Find` falls back to the CLI.
class WindowsOpenCode : public Tool {
 public:
  std::shared_ptr<http::Client> HTTP;  // empty: a download client of its own
  std::string ReleaseAPI;              // empty: the default latest-release address
  std::string Home;                    // the user's home folder

  std::string Name() override { return "OpenCode"; }
  std::optional<Installation> Find() override;
  ErrorOr<Installation> Install(const Context& ctx, Reporter& reporter) override;
  bool Running() override;
  CloseResult Close() override;
  Status Launch(const Installation& found) override;

  // The terminal CLI.
  std::optional<Installation> FindCLI();
  ErrorOr<Installation> InstallCLI(const Context& ctx, Reporter& reporter);
};

// The terminal CLI alone.
class WindowsOpenCodeCLI : public WindowsOpenCode {
 public:
  std::string Name() override { return "OpenCode для терминала"; }
  std::optional<Installation> Find() override { return FindCLI(); }
  ErrorOr<Installation> Install(const Context& ctx, Reporter& reporter) override {
    return InstallCLI(ctx, reporter);
  }
};

// A place where programs list their uninstall entries.
struct UninstallRoot {
  HKEY hive;
  std::string path;
};
// HKEY_CURRENT_USER's list, then HKEY_LOCAL_MACHINE's.
std::vector<UninstallRoot> uninstallRoots();

// The desktop application from the uninstall entries of `roots`, else from the usual folders
// under `localAppData`\Programs.
std::optional<std::string> findDesktopIn(std::span<const UninstallRoot> roots,
                                         const std::string& localAppData);
// The executables an uninstall entry may point at, most likely first.
std::vector<std::string> desktopCandidates(std::string_view location, std::string_view icon);
// OpenCode for the terminal: on PATH, else in its own folder under `home` or npm's.
std::optional<std::string> findCLI(const std::string& home);

bool hasAVX2();

// Closes every OpenCode process with the given taskkill program.
Status closeOpenCodeWith(const std::string& taskkill);
// Closes OpenCode with the given taskkill program and opens the installation again.
Status restartOpenCodeWith(const std::string& taskkill, InstallKind kind, const std::string& path);

}  // namespace trovane
