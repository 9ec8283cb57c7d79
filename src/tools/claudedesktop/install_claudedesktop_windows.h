// Claude Desktop on Windows, in either of its forms (its own installer under
// %LOCALAPPDATA%\AnthropicClaude, or a Store package): found, installed by winget, closed,
// opened, and asked where its data lives.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "os/process.h"
#include "tools/claudedesktop/install_claudedesktop.h"

namespace trovane {

class WindowsClaudeDesktop : public ClaudeDesktopTool {
 public:
  std::string Name() override { return "Claude Desktop"; }
  std::optional<Installation> Find() override;
  ErrorOr<Installation> Install(const Context& ctx, Reporter& reporter) override;
  bool Running() override;
  // Closes every process of the app; the reopen opens it again.
  CloseResult Close() override;
  Status Launch(const Installation& found) override;
  ClaudeDesktopDirs Dirs() override;
};

// %LOCALAPPDATA%\AnthropicClaude\claude.exe, the executable of the non-Store form; empty
// without LOCALAPPDATA.
std::string claudeDesktopExe();
// The package family of Claude Desktop's Store package, from the user's package repository.
std::optional<std::string> claudeStoreFamily();
// The running Claude Desktop processes.
std::vector<ProcessInfo> desktopProcs();

}  // namespace trovane
