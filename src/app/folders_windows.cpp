#include "app/appenv.h"
#include "os/env.h"

namespace trovane {

std::string homeFolder() {
  return getEnv("USERPROFILE");
}

std::string defaultAppData(const std::string& home) {
  return pathToUTF8(pathFromUTF8(home) / "AppData" / "Roaming");
}

}  // namespace trovane
