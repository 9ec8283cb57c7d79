// Claude Desktop on Windows, in either of its forms (its own installer under
// %LOCALAPPDATA%\AnthropicClaude, or a Store package): found, installed by winget, closed,
// opened, and asked where its data lives.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "os/process.h"
#include "setup/contract.h"

namespace trovane {

class WindowsClaudeDesktop : public ClaudeDesktopInstaller {
 public:
  Status Close() override;
  ClaudeDesktopDirs Dirs() override;
  std::optional<std::string> Find() override;
  ErrorOr<std::string> Install(const Context& ctx, Reporter& reporter) override;
  Status Launch() override;
  std::string Name() override { return "Claude Desktop"; }
  bool Running() override;
};

// %LOCALAPPDATA%\AnthropicClaude\claude.exe, the executable of the non-Store form; empty
// without LOCALAPPDATA.
std::string claudeDesktopExe();
// The package family of Claude Desktop's Store package, from the user's package repository.
std::optional<std::string> claudeStoreFamily();
// The running Claude Desktop processes.
std::vector<ProcessInfo> desktopProcs();

}  // namespace trovane
