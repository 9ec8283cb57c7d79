// OpenCode's two rows: the desktop application (with its CLI beside it when asked) and the
// terminal CLI alone.
#pragma once

#include "setup/targets.h"

namespace trovane {

Target OpenCodeRow();
Target OpenCodeCLIRow();

}  // namespace trovane
