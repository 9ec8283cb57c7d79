/*
 * Reads the process environment and passes path text through unconverted, since POSIX paths are
 * plain bytes; the executable's path is read from its /proc link.
 */
#include <cstdlib>

#include "os/env.h"

namespace trovane {

std::string getEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

std::filesystem::path pathFromUTF8(std::string_view s) {
  return std::filesystem::path(s);
}
std::string pathToUTF8(const std::filesystem::path& p) {
  return p.string();
}

std::string selfPath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

}  // namespace trovane
