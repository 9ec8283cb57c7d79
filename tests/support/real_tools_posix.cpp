#include "real_tools.h"

#include <unistd.h>

#include <filesystem>

namespace trovane::testing {

std::string realToolsBinDir() {
  return std::string(TROVANE_SOURCE_DIR) + "/node_modules/.bin";
}

std::optional<std::string> realToolPath(std::string_view name) {
  std::string path = realToolsBinDir() + "/" + std::string(name);
  std::error_code ec;
  // The link in .bin resolves to the package's binary or launcher script.
  if (!std::filesystem::is_regular_file(path, ec) || access(path.c_str(), X_OK) != 0)
    return std::nullopt;
  return path;
}

}  // namespace trovane::testing
