// Claude Code on Windows: found in ~\.local\bin, on PATH or in npm's folder, and installed by
// Anthropic's PowerShell script.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "net/http.h"
#include "setup/contract.h"

namespace trovane {

class WindowsClaudeInstaller : public ClaudeInstaller {
 public:
  std::shared_ptr<http::Client> HTTP;  // empty: a download client of its own

  std::optional<std::string> Find() override;
  ErrorOr<std::string> Install(const Context& ctx, Reporter& reporter) override;
  std::string Name() override { return "Claude Code"; }
  bool Running() override;
};

// %USERPROFILE%\.local\bin, where Anthropic's script puts claude.exe; empty without a profile.
std::string claudeBinDir();

}  // namespace trovane
