// Finding the page's browser on Linux: Chromium or Chrome in app mode, else the default browser.
#include <signal.h>

#include <fmt/format.h>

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

}  // namespace trovane
