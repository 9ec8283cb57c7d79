// The OpenCode runs: connect OpenCode (its desktop application, its terminal CLI or both) to the
// gateway, and put its settings back.
#pragma once

#include "setup/contract.h"

namespace trovane {

ConfigureOutcome ConfigureOpenCode(const Context& ctx, Reporter& reporter, Options options);
RestoreOutcome RestoreOpenCode(Reporter& reporter, Options options);
// Closes every OpenCode process and opens `found` again.
Status RestartOpenCode(Tool& tool, const Installation& found);

}  // namespace trovane
