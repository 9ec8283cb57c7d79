// Claude Code on Windows: found in ~\.local\bin, on PATH or in npm's folder, and installed by
// Anthropic's PowerShell script.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "net/http.h"
#include "tools/claude/install_claude.h"

namespace trovane {

class WindowsClaude : public Tool {
 public:
  std::shared_ptr<http::Client> HTTP;  // empty: a download client of its own
  std::string Home;                    // the user's home folder

  std::string Name() override { return "Claude Code"; }
  std::optional<Installation> Find() override;
  ErrorOr<Installation> Install(const Context& ctx, Reporter& reporter) override;
  bool Running() override;
  // It runs in the user's console: closing it from outside would lose their session.
  CloseResult Close() override;
  Status Launch(const Installation& found) override;
};

// `home`\.local\bin, where Anthropic's script puts claude.exe; empty without a full home folder.
std::string claudeBinDir(const std::string& home);

}  // namespace trovane
