// OpenCode on this computer: its desktop application and its terminal CLI, as two tools. The
// desktop row sets up the application and, when asked, the CLI beside it; the CLI row only the
// CLI. Implemented once per platform.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"
#include "setup/contract.h"

namespace trovane {

// The installations' kinds.
inline const InstallKind kOpenCodeDesktop{"desktop"};
inline const InstallKind kOpenCodeCLI{"cli"};

// The desktop application (found first; where it does not exist, the CLI stands in for it) and
// the terminal CLI, for the user whose home folder is `home`. Without a client they make a
// download client of their own.
std::shared_ptr<Tool> NewOpenCodeTool(std::shared_ptr<http::Client> client,
                                      const std::string& home);
std::shared_ptr<Tool> NewOpenCodeCLITool(std::shared_ptr<http::Client> client,
                                         const std::string& home);

// The command the user installs OpenCode with where the program leaves that to them; empty
// where a configure installs it.
std::string_view OpenCodeInstallCommand();

// The OpenCode desktop application's executable, when it is installed.
std::optional<std::string> findDesktop();

}  // namespace trovane
