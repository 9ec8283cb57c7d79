// OpenCode on Linux: found on PATH or in its own folder (~/.opencode/bin). The program does not
// install it itself (that would mean running a script from the internet unseen); it tells the
// user the command instead.
#pragma once

#include <optional>
#include <string>

#include "tools/opencode/install_opencode.h"

namespace trovane {

// Only the terminal form exists here, so the desktop tool finds the CLI.
class PosixOpenCode : public Tool {
 public:
  explicit PosixOpenCode(std::string home) : Home(std::move(home)) {}
  std::string Home;  // the user's home folder

  std::string Name() override { return "OpenCode"; }
  std::optional<Installation> Find() override;
  ErrorOr<Installation> Install(const Context& ctx, Reporter& reporter) override;
  bool Running() override;
  // Refuses while OpenCode runs: it runs in the user's terminal, and closing it from outside
  // would lose their session.
  CloseResult Close() override;
  Status Launch(const Installation& found) override;
  std::string InstallCommand() override;
};

class PosixOpenCodeCLI : public PosixOpenCode {
 public:
  using PosixOpenCode::PosixOpenCode;
  std::string Name() override { return "OpenCode для терминала"; }
};

// The command that installs OpenCode into ~/.opencode/bin.
inline constexpr std::string_view kOpenCodeInstallCommand =
    "curl -fsSL https://opencode.ai/install | bash";

}  // namespace trovane
