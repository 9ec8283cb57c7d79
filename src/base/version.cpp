#include "base/version.h"

namespace trovane {

namespace {
// Set once on the main thread before any other thread starts.
std::string& versionSlot() {
  static std::string version = "dev";
  return version;
}
}  // namespace

const std::string& programVersion() {
  return versionSlot();
}
void setProgramVersion(std::string version) {
  versionSlot() = std::move(version);
}
std::string userAgent() {
  return "trovane-setup/" + programVersion();
}

}  // namespace trovane
