// Connecting Claude Desktop to the gateway, and undoing it.
#pragma once

#include <chrono>

#include "setup/contract.h"

namespace trovane {

// How long Claude Desktop's configure waits for the account the app creates on first start.
struct DesktopWait {
  std::chrono::milliseconds limit{600'000};  // the user has this long to press "Continue"
  std::chrono::milliseconds poll{2'000};     // between looks at the app's configuration
  std::chrono::milliseconds settle{3'000};   // lets the app finish writing before it is closed
};

// Without a Claude Desktop installer (a platform that has no Claude Desktop) both runs refuse.
ConfigureOutcome ConfigureClaudeDesktop(const Context& ctx, Reporter& reporter, Options options,
                                        const DesktopWait& wait = {});
RestoreOutcome RestoreClaudeDesktop(Reporter& reporter, Options options);
// Closes Claude Desktop and, when that worked, opens it again.
Status RestartClaudeDesktop(const Options& options);

}  // namespace trovane
