// Codex on Windows: the Codex CLI, installed by OpenAI's PowerShell script, and the ChatGPT
// desktop application with Codex inside, a Microsoft Store package.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "net/http.h"
#include "setup/contract.h"

namespace trovane {

class WindowsCodexInstaller : public CodexInstaller {
 public:
  std::shared_ptr<http::Client> HTTP;  // empty: a download client of its own

  CloseResult Close() override;
  std::optional<std::string> Find() override;
  ErrorOr<std::string> Install(const Context& ctx, Reporter& reporter) override;
  std::string Name() override { return "Codex"; }
  bool Running() override;
};

class WindowsChatGPTInstaller : public CodexInstaller {
 public:
  CloseResult Close() override;
  std::optional<std::string> Find() override;
  ErrorOr<std::string> Install(const Context& ctx, Reporter& reporter) override;
  std::string Name() override { return "ChatGPT"; }
  bool Running() override;
};

// ChatGPT's package family name ("OpenAI.Codex_" + publisher id), from the per-user package
// repository.
std::optional<std::string> chatGPTFamily();
// The installed ChatGPT app as the front ends show it: kind "chatgpt" and its start address.
std::optional<OpenCodeApp> FindChatGPT();

}  // namespace trovane
