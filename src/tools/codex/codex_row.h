// The Codex CLI's row, and what the Codex rows share: the channel switch, the reset and moving
// the chats.
#pragma once

#include "setup/targets.h"

namespace trovane {

// `reopenApp` opens the app that holds Codex after closing it (may be empty).
Target CodexRow(ReopenFn reopenApp);

// Moves Codex between the gateway (toGateway) and the ChatGPT subscription, with its chats.
ConfigureOutcome SwitchCodexRun(const Context& ctx, Reporter& reporter, Options opts,
                                bool toGateway);
// Puts Codex back as it was before the program first touched it.
Status ResetCodexRun(const Context& ctx, Reporter& reporter, Options opts);
// Moves the chats alone (the console's --chats), with a copy of the chat database under the
// program's data folder.
ErrorOr<ChatMove> MoveCodexChatsRun(const std::string& home, const std::string& stateDir,
                                    bool toGateway, Reporter& reporter);

}  // namespace trovane
