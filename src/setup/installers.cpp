#include "setup/installers.h"

#include "os/process.h"

namespace trovane {

std::vector<uint32_t> pidsWithPrefix(std::string_view prefix) {
  std::vector<uint32_t> pids;
  for (const auto& p : listProcesses(false))
    if (p.name.starts_with(prefix)) pids.push_back(p.pid);
  return pids;
}

}  // namespace trovane
