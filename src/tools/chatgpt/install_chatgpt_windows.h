// The ChatGPT app on Windows: a Microsoft Store package with Codex inside.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "tools/chatgpt/install_chatgpt.h"

namespace trovane {

class WindowsChatGPT : public Tool {
 public:
  std::shared_ptr<Tool> codex;  // the Codex it holds: closing and the running check are its

  std::string Name() override { return "ChatGPT"; }
  std::optional<Installation> Find() override;
  ErrorOr<Installation> Install(const Context& ctx, Reporter& reporter) override;
  bool Running() override { return codex && codex->Running(); }
  CloseResult Close() override { return codex->Close(); }
  Status Launch(const Installation& found) override;
};

// ChatGPT's package family name ("OpenAI.Codex_" + publisher id), from the per-user package
// repository.
std::optional<std::string> chatGPTFamily();
// The installed app: its start address.
std::optional<Installation> FindChatGPT();

}  // namespace trovane
