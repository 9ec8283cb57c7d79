// Claude Desktop's row.
#pragma once

#include "setup/targets.h"

namespace trovane {

Target ClaudeDesktopRow();

}  // namespace trovane
