// The screen and the default browser on Linux.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "app/webui.h"
#include "app/webview.h"

extern char** environ;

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
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "xdg-open", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Not waited for by the caller; collected in the background so that no zombie stays.
  if (rc == 0) std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
}

}  // namespace trovane
