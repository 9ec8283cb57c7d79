// OpenCode on Linux: found on PATH or in ~/.opencode/bin. The program does not install it
// itself (that would mean running a script from the internet unseen); it tells the user the
// command instead.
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

// The command that installs OpenCode into ~/.opencode/bin.
inline constexpr std::string_view kOpenCodeInstallCommand =
    "curl -fsSL https://opencode.ai/install | bash";

}  // namespace trovane
