// OpenCode and Claude Code on Linux: found on PATH or in their own folders (~/.opencode/bin,
// ~/.local/bin). The program does not install them itself (that would mean running a script
// from the internet unseen); it tells the user the command instead.
#pragma once

#include <optional>
#include <string>

#include "setup/installers.h"

namespace trovane {

class PosixInstaller : public Installer {
 public:
  std::optional<OpenCodeApp> Find() override;
  std::optional<OpenCodeApp> FindCLI() override;
  ErrorOr<OpenCodeApp> Install(const Context& ctx, Reporter& reporter) override;
  ErrorOr<OpenCodeApp> InstallCLI(const Context& ctx, Reporter& reporter) override;
  bool Running() override;
};

class PosixClaudeInstaller : public ClaudeInstaller {
 public:
  std::optional<std::string> Find() override;
  ErrorOr<std::string> Install(const Context& ctx, Reporter& reporter) override;
  std::string Name() override { return "Claude Code"; }
  bool Running() override;
};

// The official command that installs Claude Code into ~/.local/bin.
inline constexpr std::string_view kClaudeInstallCommand =
    "curl -fsSL https://claude.ai/install.sh | bash";

// The command that installs OpenCode into ~/.opencode/bin.
inline constexpr std::string_view kOpenCodeInstallCommand =
    "curl -fsSL https://opencode.ai/install | bash";

}  // namespace trovane
