#include "child.h"

#include <filesystem>

#include "os/env.h"

namespace trovane::testing {

std::string testChildPath() {
  std::filesystem::path self = pathFromUTF8(selfPath());
  // The same extension as the test binary: ".exe" on Windows, none on Linux.
  return pathToUTF8(self.parent_path() / ("trovane-test-child" + self.extension().string()));
}

}  // namespace trovane::testing
