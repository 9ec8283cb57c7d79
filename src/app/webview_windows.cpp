// Finding the page's browser on Windows: Microsoft Edge in app mode, else Chrome.
#include <windows.h>

#include <fmt/format.h>

#include "app/webview.h"
#include "base/text.h"
#include "os/env.h"
#include "os/files.h"
#include "os/process.h"
#include "os/registry.h"

namespace trovane {

namespace {

// The program registered under App Paths, as the shell's "Run" would find it.
std::string appPath(std::string_view exe) {
  std::string sub = fmt::format("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\{}", exe);
  // The user's own registration wins over the machine-wide one; an entry whose file no longer
  // exists falls through to the next root.
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    auto key = win::openKey(root, sub, KEY_QUERY_VALUE);
    if (!key) continue;
    std::string path = win::readStringOrEmpty(key->get(), "");
    // A quoted value keeps only what is between the quotes: "C:\a.exe" has its closing quote at 9,
    // so 8 characters are taken from 1. Without a closing quote the count is huge and the rest is
    // kept.
    if (path.size() > 1 && path.front() == '"') path = path.substr(1, path.find('"', 1) - 1);
    if (isFile(path)) return path;
  }
  return {};
}

// Tries the registry before the usual install folders, such as
// Google\Chrome\Application\chrome.exe under each base; empty when neither has the file.
std::string findInstalled(std::string_view exe, std::string_view folder) {
  if (std::string p = appPath(exe); !p.empty()) return p;
  for (const char* base : {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA"}) {
    std::string root = getEnv(base);
    if (root.empty()) continue;
    std::string p = joinPath(joinPath(joinPath(root, folder), "Application"), exe);
    if (isFile(p)) return p;
  }
  return {};
}

// Looks at the file name alone, so a folder called Chrome does not count.
bool chromiumFamily(const std::string& program) {
  std::string name = asciiLower(baseName(program));
  for (const char* family : {"chrom", "edge", "brave", "vivaldi"})
    if (name.find(family) != std::string::npos) return true;
  return false;
}

}  // namespace

// An empty optional means no browser is wanted, an error that none was found. A named browser that
// is missing fails without trying the others.
ErrorOr<std::optional<BrowserCommand>> FindBrowser(const std::string& setting) {
  if (setting == "none") return std::optional<BrowserCommand>();
  if (!setting.empty()) {
    auto found = findProgram(setting);
    if (!found) return Fail(Wrap(fmt::format("browser {}", quote(setting)), ErrNotExist()));
    return std::optional(BrowserCommand{*found, chromiumFamily(*found)});
  }
  if (std::string edge = findInstalled("msedge.exe", "Microsoft\\Edge"); !edge.empty())
    return std::optional(BrowserCommand{edge, true});
  if (std::string chrome = findInstalled("chrome.exe", "Google\\Chrome"); !chrome.empty())
    return std::optional(BrowserCommand{chrome, true});
  return Fail(Wrap("no browser", ErrNotExist()));
}

}  // namespace trovane
