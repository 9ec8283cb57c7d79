// The ChatGPT app's row: Codex's runs, settings and chats, with the app as the tool.
#pragma once

#include "setup/targets.h"

namespace trovane {

// The row, made from the Codex row that the table passes in.
Target ChatGPTRow(const Target& codex);

}  // namespace trovane
