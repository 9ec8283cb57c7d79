// Linux has no plain window: the page is served and its address printed, so that any browser
// can open it.
#include "app/gui.h"
#include "app/webui.h"

namespace trovane {

int runGUI(const AppEnv& env, const std::string& key, const std::string& app, bool autoStart,
           bool) {
  return runWebUI(env, key, app, autoStart, "none") ? 0 : 1;
}

}  // namespace trovane
