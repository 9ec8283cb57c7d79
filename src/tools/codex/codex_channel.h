// Flipping Codex between the gateway key and the user's own ChatGPT subscription, and putting
// Codex back to the state it had before the program first touched it.
//
// The switch is a small reversible edit of config.toml: the provider line and the model line are
// commented out and back in, and the gateway's table stays, so the way back needs nothing but the
// file. The chats follow the channel, so that they stay in Codex's list.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "setup/contract.h"

namespace trovane {

// Whether Codex holds a ChatGPT sign-in (auth.json with a token, not an API key login).
bool CodexSubscriptionAvailable(std::string_view home);

// The settings with the gateway selected (toKey) or Codex's own default provider. Tables are
// carried over as they are.
std::string SwitchCodexConfig(std::string_view current, bool toKey);

// Opens ChatGPT again after `closeCodexForChats`; a failure is reported as a warning.
using ReopenAfter = std::function<void()>;
// Closes ChatGPT and Codex when they run, without asking: their chat database is about to
// change. On failure whatever was closed has been reopened already.
ErrorOr<ReopenAfter> closeCodexForChats(Reporter& reporter, const Options& options);

// Moves Codex and all its chats to the gateway (toKey) or to the subscription. Towards the key
// with Codex missing, no gateway table or another key, it is a full configure.
ConfigureOutcome SwitchCodex(const Context& ctx, bool toKey, Reporter& reporter, Options options);

// Puts the settings file and every chat's provider back as the reserve holds them.
RestoreOutcome ResetCodex(Reporter& reporter, Options options);

}  // namespace trovane
