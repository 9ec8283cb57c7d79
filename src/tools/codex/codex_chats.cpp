/*
 * Checks both folders before any chat is touched, then leaves the move to MoveCodexThreads and
 * passes on its count and database copy; it neither edits the settings file nor closes Codex.
 */
#include "tools/codex/codex_chats.h"

#include "setup/userfolders.h"
#include "tools/codex/codex.h"
#include "tools/codex/codex_threads.h"

namespace trovane {

ErrorOr<ChatMove> MoveChats(const std::string& home, const std::string& copyDir, bool toGateway,
                            Reporter& reporter) {
  TRY(checkUserFolder(home, "домашняя папка"));
  TRY(checkUserFolder(copyDir, "папка данных программы"));
  ThreadMove moved = TRY(MoveCodexThreads(CodexHome(home), copyDir, toGateway));
  if (moved.history > 0) reporter.OK(historyReplacedText(moved.history));
  return ChatMove{.count = moved.moved, .databaseCopy = moved.copy};
}

}  // namespace trovane
