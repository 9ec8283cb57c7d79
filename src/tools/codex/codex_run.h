// The Codex runs: connect Codex (the terminal agent, or the one inside the ChatGPT app) to the
// gateway, put its settings back, restart it. Both rows share the settings file and the chats;
// only the tool in `Options::Tool` differs.
#pragma once

#include <string>

#include "base/error.h"
#include "setup/contract.h"

namespace trovane {

// The key opens no GPT model, and Codex can use nothing else.
const Error& ErrCodexNeedsGPT();

ConfigureOutcome ConfigureCodex(const Context& ctx, Reporter& reporter, Options options);
RestoreOutcome RestoreCodex(Reporter& reporter, Options options);
// Closes Codex and ChatGPT and reopens ChatGPT when it was open.
Status RestartCodex(Tool& tool);

// Moves the old chats to the gateway (toGateway) or back, restarting the app when the user
// agrees, and retries the rollout files an earlier move could not update (never with the app
// open, and never worth a restart); every failure is a warning. True when the app was closed
// (and reopened).
bool moveCodexChats(const std::string& copyDir, bool toGateway, Reporter& reporter,
                    const Options& options);

}  // namespace trovane
