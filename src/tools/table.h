// The table of every tool this platform can set up, one row from each tool's folder. It sits
// above the tool folders so that the engine and the tools never include one another's rows.
#pragma once

#include <memory>

#include "setup/targets.h"

namespace trovane {

// This platform's table.
std::shared_ptr<const Targets> DefaultTargets();

}  // namespace trovane
