// Claude Code on Linux: found in ~/.local/bin or on PATH. The program does not install it
// itself (that would mean running a script from the internet unseen); it tells the user the
// command instead. Claude Desktop is not made for Linux.
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>

#include "os/env.h"
#include "os/files.h"
#include "setup/installers.h"
#include "tools/claude/install_claude.h"

namespace trovane {

namespace {

// The official command that installs Claude Code into ~/.local/bin.
constexpr std::string_view kClaudeInstallCommand = "curl -fsSL https://claude.ai/install.sh | bash";

class PosixClaude : public Tool {
 public:
  explicit PosixClaude(std::string home) : home_(std::move(home)) {}

  std::string Name() override { return "Claude Code"; }
  std::optional<Installation> Find() override {
    if (!home_.empty()) {
      std::string own = (std::filesystem::path(home_) / ".local" / "bin" / "claude").string();
      if (isFile(own) && access(own.c_str(), X_OK) == 0) return found(own);
    }
    if (auto onPath = findOnPath("claude")) return found(*onPath);
    return std::nullopt;
  }
  ErrorOr<Installation> Install(const Context&, Reporter&) override {
    return Fail(UserError(fmt::format(
        "Claude Code не установлен: установите его в терминале командой «{}» и запустите "
        "настройку ещё раз",
        kClaudeInstallCommand)));
  }
  std::string InstallCommand() override { return std::string(kClaudeInstallCommand); }
  bool Running() override {
    for (const auto& p : listProcesses(false))
      if (p.name == "claude") return true;
    return false;
  }
  // It runs in the user's terminal: closing it from outside would lose their session.
  CloseResult Close() override {
    CloseResult out{.reopen = []() -> Status { return {}; }};
    if (Running()) out.err = UserError("Claude Code сейчас открыт, закройте его и запустите снова");
    return out;
  }
  Status Launch(const Installation& found) override { return openInTerminal(home_, found.Path); }

 private:
  static Installation found(std::string path) {
    return {.Kind = kClaudeKind, .Path = std::move(path)};
  }
  std::string home_;
};

}  // namespace

std::string_view ClaudeInstallCommand() {
  return kClaudeInstallCommand;
}

std::shared_ptr<Tool> NewClaudeTool(std::shared_ptr<http::Client>, const std::string& home) {
  return std::make_shared<PosixClaude>(home);
}

}  // namespace trovane
