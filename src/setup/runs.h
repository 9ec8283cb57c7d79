// Moving Codex chats between providers from the console (--chats).
#pragma once

#include <string>

#include "setup/contract.h"

namespace trovane {

struct ChatMove {
  int count = 0;
  std::string databaseCopy;
};

// Moves Codex chats to the gateway (toGateway) or back to the subscription, keeping a copy of
// the chat database in `copyDir`.
ErrorOr<ChatMove> MoveChats(const std::string& home, const std::string& copyDir, bool toGateway,
                            Reporter& reporter);

}  // namespace trovane
