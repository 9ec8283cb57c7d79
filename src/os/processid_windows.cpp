#include <windows.h>

#include "os/processid.h"
#include "os/winhandle.h"

namespace trovane {

uint32_t currentProcessId() {
  return GetCurrentProcessId();
}

bool processRunning(uint32_t pid) {
  win::Handle h(OpenProcess(SYNCHRONIZE, FALSE, pid));
  // Another user's process cannot be opened but exists; only an unknown id is gone.
  if (!h) return GetLastError() != ERROR_INVALID_PARAMETER;
  return WaitForSingleObject(h.get(), 0) == WAIT_TIMEOUT;
}

}  // namespace trovane
