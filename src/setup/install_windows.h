// OpenCode on Windows: finding the desktop application and the terminal CLI, installing either
// from OpenCode's latest release, and the services the other Windows installers share (the
// user's PATH, the process finder, opening tools for the user).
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
#include "setup/installers.h"

namespace trovane {

class WindowsInstaller : public Installer {
 public:
  std::shared_ptr<http::Client> HTTP;  // empty: a download client of its own
  std::string ReleaseAPI;              // empty: the default latest-release address

  std::optional<OpenCodeApp> Find() override;
  std::optional<OpenCodeApp> FindCLI() override;
  ErrorOr<OpenCodeApp> Install(const Context& ctx, Reporter& reporter) override;
  ErrorOr<OpenCodeApp> InstallCLI(const Context& ctx, Reporter& reporter) override;
  bool Running() override;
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
// OpenCode for the terminal: on PATH, else in its own folder or npm's.
std::optional<std::string> findCLI();

bool hasAVX2();

// Adds `folder` to the user's stored PATH (HKEY_CURRENT_USER\Environment) and announces the
// change, and to this program's own PATH.
Status addToUserPath(const std::string& folder);
// The stored part of `addToUserPath` under any key; true when the value was changed.
ErrorOr<bool> addToPathValue(HKEY root, std::string_view key, const std::string& folder);
// Whether the ";"-separated `list` holds `folder`, with %VARIABLES% expanded, trailing slashes
// and letter case ignored.
bool pathHas(std::string_view list, std::string_view folder);

// `RestartOpenCode` with the given taskkill program.
Status restartOpenCodeWith(const std::string& taskkill, const std::string& kind,
                           const std::string& path);

// The full names of the current user's Store packages, in registry order; empty when the
// package repository cannot be read.
std::vector<std::string> storePackages();

// Opens a ChatGPT start address ("shell:AppsFolder\…").
Status launchChatGPT(const std::string& address);

}  // namespace trovane
