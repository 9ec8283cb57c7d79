// A Codex tool for the Codex runs' tests: the program can be present or missing, open or
// closed, and closing or reopening can fail; hooks see the world at the moment of each.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "setup/contract.h"

namespace trovane::testing {

class FakeCodexInstaller : public Tool {
 public:
  std::string name = "Codex";
  std::optional<std::string> path = "/usr/bin/codex";
  bool running = false;
  std::optional<Error> closeError, reopenError;
  std::function<void()> onClose, onReopen;  // see the world at that moment
  int finds = 0, closes = 0, reopens = 0;

  CloseResult Close() override {
    ++closes;
    if (onClose) onClose();
    if (!closeError) running = false;
    return {.reopen = [this]() -> Status {
              ++reopens;
              if (onReopen) onReopen();
              if (reopenError) return Fail(*reopenError);
              return {};
            },
            .err = closeError};
  }
  std::optional<Installation> Find() override {
    ++finds;
    if (!path) return std::nullopt;
    return found();
  }
  ErrorOr<Installation> Install(const Context&, Reporter&) override {
    path = "/home/u/.local/bin/codex";
    return found();
  }
  std::string Name() override { return name; }
  bool Running() override { return running; }
  Status Launch(const Installation&) override { return {}; }

 private:
  // The app's installation is ChatGPT's, the CLI's Codex's.
  Installation found() const {
    return {InstallKind(name == "ChatGPT" ? "chatgpt" : "codex"), *path};
  }
};

}  // namespace trovane::testing
