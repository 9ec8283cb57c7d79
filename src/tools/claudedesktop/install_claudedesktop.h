// Claude Desktop on this computer. The Windows parts that need no system call: its processes,
// its Store package family and data folders, and the order of closing it; the installer
// itself is in install_claudedesktop_windows.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/process.h"
#include "tools/claudedesktop/claudedesktop.h"

namespace trovane {

// The installation's kind.
inline const InstallKind kClaudeDesktopKind{"claudedesktop"};

// Anthropic's download page, written the way users type it.
inline constexpr std::string_view kClaudeDownloadPage = "claude.ai/download";

// Whether Claude Desktop is made for this system.
bool ClaudeDesktopHere();

// Claude Desktop, or null where it does not exist.
std::shared_ptr<ClaudeDesktopTool> NewClaudeDesktopTool();

// Claude Desktop's processes: claude.exe of the AnthropicClaude folder or of its Store package.
std::vector<ProcessInfo> desktopProcsOf(const std::vector<ProcessInfo>& procs);

// The Store package family of Claude Desktop among the package full names, first match in the
// given order: "Claude_0.9.0.0_x64__abc" gives "Claude_abc".
std::optional<std::string> claudeStoreFamilyOf(const std::vector<std::string>& packages);
// "shell:AppsFolder\" + family + "!Claude".
std::string claudeStoreAddress(std::string_view family);

// Claude Desktop's data folders: inside the Store package's LocalCache when only the Store form
// is installed, else the usual ones under APPDATA and LOCALAPPDATA.
ClaudeDesktopDirs claudeDesktopDirsFor(const std::string& appData, const std::string& localAppData,
                                       bool nonStoreInstalled,
                                       const std::optional<std::string>& storeFamily);

// What closing Claude Desktop needs from the system, so that its order can be tested.
struct DesktopCloser {
  std::function<std::vector<ProcessInfo>()> list;
  std::function<void(const ProcessInfo&, bool force)> close;
  std::function<void(std::chrono::milliseconds)> sleep;
};
// Asks every process politely, waits up to 5 seconds, then up to three forced rounds.
Status closeDesktopWith(const DesktopCloser& closer);

}  // namespace trovane
