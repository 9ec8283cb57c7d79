// Claude Code's row.
#pragma once

#include "setup/targets.h"

namespace trovane {

Target ClaudeRow();

}  // namespace trovane
