// Moving Codex chats between providers from the console (--chats).
#pragma once

#include <string>

#include "setup/targets.h"

namespace trovane {

// Moves Codex chats to the gateway (toGateway) or back to the subscription, keeping a copy of
// the chat database in `copyDir`.
ErrorOr<ChatMove> MoveChats(const std::string& home, const std::string& copyDir, bool toGateway,
                            Reporter& reporter);

}  // namespace trovane
