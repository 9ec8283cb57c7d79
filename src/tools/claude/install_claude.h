// Claude Code on this computer: found, installed and opened; implemented once per platform.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "net/http.h"
#include "os/process.h"
#include "setup/contract.h"

namespace trovane {

// The installation's kind.
inline const InstallKind kClaudeKind{"claude"};

// The command the user installs Claude Code with where the program leaves that to them; empty
// where a configure installs it.
std::string_view ClaudeInstallCommand();

// Claude Code for the user whose home folder is `home`; without a client it makes a download
// client of its own.
std::shared_ptr<Tool> NewClaudeTool(std::shared_ptr<http::Client> client, const std::string& home);

// Claude Code's own process on Windows: claude.exe in a ".local\bin" folder.
bool isClaudeCodeProcess(const ProcessInfo& p);

}  // namespace trovane
