#include "setup/installers.h"

#include <filesystem>

#include "os/env.h"
#include "os/process.h"

namespace trovane {

bool isFile(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  auto st = std::filesystem::status(pathFromUTF8(path), ec);
  return !ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st);
}

std::vector<uint32_t> pidsWithPrefix(std::string_view prefix) {
  std::vector<uint32_t> pids;
  for (const auto& p : listProcesses(false))
    if (p.name.starts_with(prefix)) pids.push_back(p.pid);
  return pids;
}

}  // namespace trovane
