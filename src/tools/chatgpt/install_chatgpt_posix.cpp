// The ChatGPT app does not exist for Linux: nothing is found, installing names the terminal
// Codex instead, and the Codex that the app would hold does the closing and the running check.
#include "tools/chatgpt/install_chatgpt.h"

namespace trovane {

namespace {

class PosixChatGPT : public Tool {
 public:
  explicit PosixChatGPT(std::shared_ptr<Tool> codex) : codex_(std::move(codex)) {}

  std::string Name() override { return "ChatGPT"; }
  std::optional<Installation> Find() override { return std::nullopt; }
  ErrorOr<Installation> Install(const Context&, Reporter&) override {
    return Fail(UserError(
        "приложение ChatGPT с Codex есть только для Windows, здесь выберите Codex для терминала"));
  }
  bool Running() override { return codex_->Running(); }
  CloseResult Close() override { return codex_->Close(); }
  Status Launch(const Installation&) override {
    return Fail(UserError("ChatGPT для компьютера есть только в Windows"));
  }

 private:
  std::shared_ptr<Tool> codex_;
};

}  // namespace

std::shared_ptr<Tool> NewChatGPTTool(std::shared_ptr<http::Client>, std::shared_ptr<Tool> codex) {
  return std::make_shared<PosixChatGPT>(std::move(codex));
}

bool ChatGPTAppHere() {
  return false;
}

Status ReopenChatGPT() {
  return {};
}

}  // namespace trovane
