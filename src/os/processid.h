// Process ids on their own, apart from starting and listing processes, so that the atomic file
// write can tell its own temporaries from those of a writer that no longer runs.
#pragma once

#include <cstdint>

namespace trovane {

// This program's own process id.
uint32_t currentProcessId();
// Whether a process with this id exists, also one of another user. Unsure counts as running.
bool processRunning(uint32_t pid);

}  // namespace trovane
