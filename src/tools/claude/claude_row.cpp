/*
 * Describes Claude Code to the table of targets: the texts to show and the functions that act on
 * the options. The equip function fills opts.Tool, which ConfigureClaude refuses to work without
 * and RestoreClaude uses when it is there, so it has to run before a configure.
 */
#include "tools/claude/claude_row.h"

#include "tools/claude/claude.h"
#include "tools/claude/claude_run.h"
#include "tools/claude/install_claude.h"

namespace trovane {

Target ClaudeRow() {
  return {
      .id = "claude",
      .group = "Claude",
      .title = "Claude Code",
      .sub = "Агент Anthropic в терминале · модели Claude",
      .icon = "claude",
      .needs = "claude",
      .backup = "claude",
      .installCommand = std::string(ClaudeInstallCommand()),
      .name = "Claude Code",
      .intro =
          "Нажмите «Настроить Claude Code», программа сама установит Claude Code, если его "
          "нет, и подключит ваш ключ (нужны модели Claude).",
      .ready = "✓ Всё работает! Откройте Claude Code, модель выбирается командой /model.",
      .choice = 3,
      .opener = 4,
      .equip =
          [](Options& opts, const std::shared_ptr<http::Client>& download) {
            // The home folder goes into the tool here, so opts.Home must be set before this call.
            opts.Tool = NewClaudeTool(download, opts.Home);
          },
      .configure = guarded(ConfigureClaude, commonFolders),
      .restore = guarded(RestoreClaude, commonFolders),
      .find = findTool,
      .launch = launchTool,
      .connected = [](const Options& opts) { return ClaudeConnected(opts.Home); },
  };
}

}  // namespace trovane
