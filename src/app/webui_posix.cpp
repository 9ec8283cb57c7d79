// The screen and the default browser on Linux.
#include "app/webui.h"
#include "app/webview.h"
#include "os/process.h"

namespace trovane {

// The X display's primary monitor and the desktop's text scale, which the browser follows; an
// unknown screen leaves the window's size uncapped and its place to the browser.
unsigned screenDPI() {
  return QueryDisplayScreen().dpi;
}

WindowSize screenSize() {
  DisplayScreen s = QueryDisplayScreen();
  return {s.width, s.height};
}

void openInBrowser(const std::string& url) {
  auto xdgOpen = findOnPath("xdg-open");
  if (!xdgOpen) return;  // no desktop to open it in; the page has nothing to show for it
  // The page asks nothing back: a browser that did not open is seen by the user.
  startForUser(Command{.program = *xdgOpen, .args = {url}}).ignoreError();
}

}  // namespace trovane
