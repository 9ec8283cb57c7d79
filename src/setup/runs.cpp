#include "setup/runs.h"

#include "setup/codex.h"
#include "setup/codex_threads.h"

namespace trovane {

ErrorOr<ChatMove> MoveChats(const std::string& home, const std::string& copyDir, bool toGateway,
                            Reporter&) {
  ThreadMove moved = TRY(MoveCodexThreads(CodexHome(home), copyDir, toGateway));
  return ChatMove{.count = moved.moved, .databaseCopy = moved.copy};
}

}  // namespace trovane
