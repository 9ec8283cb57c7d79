#include "os/processid.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace trovane {

uint32_t currentProcessId() {
  return static_cast<uint32_t>(getpid());
}

bool processRunning(uint32_t pid) {
  // 0 and what does not fit a pid_t would address process groups, not one process.
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return true;
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

}  // namespace trovane
