/*
 * Builds the table of tool rows once, on the first call, and hands every caller the same shared,
 * read-only object. Besides the rows it carries the equip step and the Codex operations.
 */
#include "tools/table.h"

#include "tools/chatgpt/chatgpt_row.h"
#include "tools/chatgpt/install_chatgpt.h"
#include "tools/claude/claude_row.h"
#include "tools/claudedesktop/claudedesktop_row.h"
#include "tools/codex/codex_reserve.h"
#include "tools/codex/codex_row.h"
#include "tools/opencode/opencode_row.h"

namespace trovane {

std::shared_ptr<const Targets> DefaultTargets() {
  static const std::shared_ptr<const Targets> table = [] {
    auto t = std::make_shared<Targets>();
    Target codex = CodexRow(ReopenChatGPT);
    Target chatGPT = ChatGPTRow(codex);
    // The program list's order.
    t->rows = {OpenCodeRow(), OpenCodeCLIRow(), ClaudeDesktopRow(), ClaudeRow(), chatGPT, codex};
    // The download client is made once, with the table, and reused by each equip call. The Codex
    // function is copied in because this lambda outlives the local row.
    t->equip = [download = http::NewClient(http::DownloadClientOptions()),
                codexEquip = codex.equip](Options& opts, const Target* target) {
      // Without a row, a Codex switch or reset: its tool is the Codex CLI.
      const auto& equip = target ? target->equip : codexEquip;
      if (equip) equip(opts, download);
    };
    t->switchCodex = SwitchCodexRun;
    t->resetCodex = ResetCodexRun;
    t->moveChats = MoveCodexChatsRun;
    t->reserveCodex = EnsureCodexReserve;
    return t;
  }();
  return table;
}

}  // namespace trovane
