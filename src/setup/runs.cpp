#include "setup/runs.h"

namespace trovane {

ErrorOr<ChatMove> MoveChats(const std::string&, const std::string&, bool, Reporter&) {
  return Fail(UserError("перенос чатов Codex в этой версии программы ещё не поддерживается"));
}

}  // namespace trovane
