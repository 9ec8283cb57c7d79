// Connecting Claude Code to the gateway, and undoing it.
#pragma once

#include "setup/contract.h"

namespace trovane {

ConfigureOutcome ConfigureClaude(const Context& ctx, Reporter& reporter, Options options);
RestoreOutcome RestoreClaude(Reporter& reporter, Options options);

}  // namespace trovane
