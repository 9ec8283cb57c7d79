// Starting the page's browser on Linux: Chromium or Chrome in app mode, else the default browser;
// and the X display's screen, for the window's size.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "app/webview.h"
#include "base/text.h"
#include "os/env.h"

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

namespace {

// A shared library loaded at run time, so that the program needs X only when it asks X.
class Library {
 public:
  explicit Library(const char* name) : h_(::dlopen(name, RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE)) {}
  ~Library() {
    if (h_) ::dlclose(h_);
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  template <typename F>
  F get(const char* symbol) const {
    return h_ ? reinterpret_cast<F>(::dlsym(h_, symbol)) : nullptr;
  }

 private:
  void* h_;
};

// libXrandr's monitor record, as its header declares it.
struct XRRMonitorInfo {
  unsigned long name;  // Atom
  int primary, automatic, noutput;
  int x, y, width, height, mwidth, mheight;
  unsigned long* outputs;
};

// Only a display on this machine is asked: connecting to a remote one can hang for minutes,
// and the window would wait for it.
bool localDisplay(const std::string& display) {
  return display.starts_with(":") || display.starts_with("unix:") ||
         display.starts_with("localhost:") || display.starts_with("127.0.0.1:");
}

DisplayScreen askDisplay() {
  DisplayScreen out;
  std::string display = getEnv("DISPLAY");
  if (display.empty() || !localDisplay(display)) return out;
  Library x11("libX11.so.6");
  auto open = x11.get<void* (*)(const char*)>("XOpenDisplay");
  auto close = x11.get<int (*)(void*)>("XCloseDisplay");
  auto defaultScreen = x11.get<int (*)(void*)>("XDefaultScreen");
  auto displayWidth = x11.get<int (*)(void*, int)>("XDisplayWidth");
  auto displayHeight = x11.get<int (*)(void*, int)>("XDisplayHeight");
  auto rootWindow = x11.get<unsigned long (*)(void*)>("XDefaultRootWindow");
  auto resources = x11.get<char* (*)(void*)>("XResourceManagerString");
  if (!open || !close || !defaultScreen || !displayWidth || !displayHeight || !rootWindow ||
      !resources)
    return out;
  void* dpy = open(display.c_str());
  if (!dpy) return out;

  int screen = defaultScreen(dpy);
  int width = displayWidth(dpy, screen), height = displayHeight(dpy, screen);
  // With several monitors the X screen spans them all; the window belongs on the primary one.
  Library xrandr("libXrandr.so.2");
  auto getMonitors =
      xrandr.get<XRRMonitorInfo* (*)(void*, unsigned long, int, int*)>("XRRGetMonitors");
  auto freeMonitors = xrandr.get<void (*)(XRRMonitorInfo*)>("XRRFreeMonitors");
  if (getMonitors && freeMonitors) {
    int count = 0;
    if (XRRMonitorInfo* monitors = getMonitors(dpy, rootWindow(dpy), 1, &count)) {
      const XRRMonitorInfo* chosen = count > 0 ? &monitors[0] : nullptr;
      for (int i = 0; i < count; ++i)
        if (monitors[i].primary) chosen = &monitors[i];
      if (chosen && chosen->width > 0 && chosen->height > 0) {
        width = chosen->width;
        height = chosen->height;
      }
      freeMonitors(monitors);
    }
  }
  if (width > 0 && height > 0) {
    out.width = static_cast<unsigned>(width);
    out.height = static_cast<unsigned>(height);
  }
  if (const char* list = resources(dpy)) out.dpi = XftDPI(list).value_or(96);
  close(dpy);
  return out;
}

}  // namespace

std::optional<unsigned> XftDPI(std::string_view resources) {
  constexpr std::string_view kKey = "Xft.dpi:";
  size_t at = 0;
  while (at < resources.size()) {
    size_t end = resources.find('\n', at);
    if (end == std::string_view::npos) end = resources.size();
    std::string_view line = resources.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    double dpi = 0;
    auto [rest, ec] = std::from_chars(line.data(), line.data() + line.size(), dpi);
    if (ec != std::errc() || rest == line.data()) return std::nullopt;
    if (dpi < 48 || dpi > 480) return std::nullopt;
    return static_cast<unsigned>(std::lround(dpi));
  }
  return std::nullopt;
}

DisplayScreen QueryDisplayScreen() {
  static const DisplayScreen screen = askDisplay();
  return screen;
}

}  // namespace trovane
