#include "setup/runs.h"

#include "setup/codex.h"
#include "setup/codex_threads.h"
#include "setup/userfolders.h"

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
