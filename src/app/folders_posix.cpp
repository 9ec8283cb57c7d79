#include <pwd.h>
#include <unistd.h>

#include "app/appenv.h"
#include "os/env.h"

namespace trovane {

std::string homeFolder() {
  std::string home = getEnv("HOME");
  if (!home.empty()) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

// Without APPDATA, Linux keeps roaming settings in the XDG configuration folder.
std::string defaultAppData(const std::string& home) {
  std::string xdg = getEnv("XDG_CONFIG_HOME");
  if (!xdg.empty()) return xdg;
  return pathToUTF8(pathFromUTF8(home) / ".config");
}

}  // namespace trovane
