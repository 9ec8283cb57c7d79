// Starting the page's browser on Linux: Chromium or Chrome in app mode, else the default browser.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstring>
#include <filesystem>

#include "app/webview.h"
#include "os/env.h"
#include "base/text.h"

extern char** environ;

namespace trovane {

namespace {

bool executable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> inPath(const std::string& name) {
  if (name.find('/') != std::string::npos)
    return executable(name) ? std::optional(name) : std::nullopt;
  std::string path = getEnv("PATH");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (!dir.empty() && executable(dir + "/" + name)) return dir + "/" + name;
    start = end + 1;
  }
  return std::nullopt;
}

// Browsers of the Chromium family take the app-window switches.
bool chromiumFamily(const std::string& program) {
  std::string name = asciiLower(std::filesystem::path(program).filename().string());
  for (const char* family : {"chrom", "edge", "brave", "vivaldi"})
    if (name.find(family) != std::string::npos) return true;
  return false;
}

class SpawnedBrowser : public BrowserProcess {
 public:
  explicit SpawnedBrowser(pid_t pid) : pid_(pid) {}
  ~SpawnedBrowser() override { reap(false); }
  bool running() override { return !reap(false); }
  void kill() override {
    if (exited_) return;
    ::kill(pid_, SIGTERM);
    reap(true);
  }

 private:
  // Whether the process has ended; collects it so that no zombie is left.
  bool reap(bool wait) {
    if (exited_) return true;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, wait ? 0 : WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) exited_ = true;
    return exited_;
  }
  pid_t pid_;
  bool exited_ = false;
};

}  // namespace

ErrorOr<std::optional<BrowserCommand>> FindBrowser(const std::string& setting) {
  // A peer that goes away mid-write must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  if (setting == "none") return std::optional<BrowserCommand>();
  if (!setting.empty()) {
    auto found = inPath(setting);
    if (!found) return Fail(Wrap(fmt::format("browser {}", quote(setting)), ErrNotExist()));
    return std::optional(BrowserCommand{*found, chromiumFamily(*found)});
  }
  // Without a screen no browser can show a window; the caller then prints the address.
  if (getEnv("DISPLAY").empty() && getEnv("WAYLAND_DISPLAY").empty())
    return Fail(Wrap("no display", ErrNotExist()));
  for (const char* name :
       {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable", "microsoft-edge"})
    if (auto found = inPath(name)) return std::optional(BrowserCommand{*found, true});
  if (auto found = inPath("xdg-open")) return std::optional(BrowserCommand{*found, false});
  return Fail(Wrap("no browser", ErrNotExist()));
}

ErrorOr<std::unique_ptr<BrowserProcess>> LaunchBrowser(const BrowserCommand& cmd,
                                                       const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The browser's own chatter does not belong in our output.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, cmd.program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Fail(OSError("posix_spawn", rc, strerror(rc)));
  return std::unique_ptr<BrowserProcess>(new SpawnedBrowser(pid));
}

}  // namespace trovane
