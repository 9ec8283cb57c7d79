// The Codex CLI on Windows, installed by OpenAI's PowerShell script.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "net/http.h"
#include "tools/codex/install_codex.h"

namespace trovane {

class WindowsCodex : public Tool {
 public:
  std::shared_ptr<http::Client> HTTP;  // empty: a download client of its own
  ReopenFn reopenApp;                  // opens the app that holds Codex again; may be empty
  std::string Home;                    // the user's home folder

  std::string Name() override { return "Codex"; }
  std::optional<Installation> Find() override;
  ErrorOr<Installation> Install(const Context& ctx, Reporter& reporter) override;
  bool Running() override;
  CloseResult Close() override;
  Status Launch(const Installation& found) override;
};

}  // namespace trovane
