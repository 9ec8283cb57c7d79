// The screen and the default browser on Linux.
#include "app/webui.h"
#include "os/process.h"

namespace trovane {

// The browser decides the window's scale on Linux; its size is given in its own units.
unsigned screenDPI() {
  return 96;
}

WindowSize screenSize() {
  return {};
}

void openInBrowser(const std::string& url) {
  auto xdgOpen = findOnPath("xdg-open");
  if (!xdgOpen) return;  // no desktop to open it in; the page has nothing to show for it
  // The page asks nothing back: a browser that did not open is seen by the user.
  startForUser(Command{.program = *xdgOpen, .args = {url}}).ignoreError();
}

}  // namespace trovane
