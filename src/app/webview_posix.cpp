// Finding the page's browser on Linux: Chromium or Chrome in app mode, else the default
// browser; and the X display's screen, for the window's size.
#include <dlfcn.h>
#include <signal.h>

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <filesystem>

#include "app/webview.h"
#include "base/text.h"
#include "os/env.h"
#include "os/process.h"

namespace trovane {

namespace {

// Browsers of the Chromium family take the app-window switches.
bool chromiumFamily(const std::string& program) {
  std::string name = asciiLower(std::filesystem::path(program).filename().string());
  for (const char* family : {"chrom", "edge", "brave", "vivaldi"})
    if (name.find(family) != std::string::npos) return true;
  return false;
}

}  // namespace

ErrorOr<std::optional<BrowserCommand>> FindBrowser(const std::string& setting) {
  // A peer that goes away mid-write must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  if (setting == "none") return std::optional<BrowserCommand>();
  if (!setting.empty()) {
    auto found = findProgram(setting);
    if (!found) return Fail(Wrap(fmt::format("browser {}", quote(setting)), ErrNotExist()));
    return std::optional(BrowserCommand{*found, chromiumFamily(*found)});
  }
  // Without a screen no browser can show a window; the caller then prints the address.
  if (getEnv("DISPLAY").empty() && getEnv("WAYLAND_DISPLAY").empty())
    return Fail(Wrap("no display", ErrNotExist()));
  for (const char* name :
       {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable", "microsoft-edge"})
    if (auto found = findOnPath(name)) return std::optional(BrowserCommand{*found, true});
  if (auto found = findOnPath("xdg-open")) return std::optional(BrowserCommand{*found, false});
  return Fail(Wrap("no browser", ErrNotExist()));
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
