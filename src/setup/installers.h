// What the front ends and the runs need from this platform's installers: the OpenCode
// installer, finding, opening and restarting the tools, and two small services the other
// installers share. Implemented once per platform (install_windows, install_posix).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/http.h"
#include "os/files.h"  // isFile, which the installers share
#include "setup/contract.h"

namespace trovane {

// The OpenCode installer; without a client it makes a download client of its own.
std::shared_ptr<Installer> NewOpenCodeInstaller(std::shared_ptr<http::Client> client);

// The Claude Code installer; without a client it makes a download client of its own.
std::shared_ptr<ClaudeInstaller> NewClaudeInstaller(std::shared_ptr<http::Client> client);
// The Claude Desktop installer, or null where Claude Desktop does not exist.
std::shared_ptr<ClaudeDesktopInstaller> NewClaudeDesktopInstaller();

// The OpenCode desktop application's executable, when it is installed.
std::optional<std::string> findDesktop();
// OpenCode for the terminal (kind "cli"), when it is installed.
std::optional<OpenCodeApp> FindOpenCodeCLI();

// Closes every OpenCode process and opens the installation of `kind` at `path` again.
Status RestartOpenCode(const std::string& kind, const std::string& path);
// Opens a tool for the user: "desktop", "cli", "codex", "chatgpt", "claude" or "claudedesktop".
Status Launch(const std::string& kind, const std::string& path);

// Running processes (not this one) whose lower-cased executable name starts with `prefix`.
std::vector<uint32_t> pidsWithPrefix(std::string_view prefix);

}  // namespace trovane
