/*
 * Holds the decisions about Claude Desktop on Windows that work on plain data: which processes are
 * its own, which Store family it has, where its folders lie and in what order it is closed. The
 * caller passes in the process list, the package names and the closing functions, so nothing here
 * calls the system itself.
 */
#include "tools/claudedesktop/install_claudedesktop.h"

#include "base/text.h"
#include "os/files.h"

namespace trovane {

namespace {

constexpr std::string_view kStorePrefixes[] = {"Claude_", "AnthropicPBC.Claude_"};

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

std::vector<ProcessInfo> desktopProcsOf(const std::vector<ProcessInfo>& procs) {
  std::vector<ProcessInfo> out;
  for (const ProcessInfo& p : procs) {
    // The name alone is not enough, as another program may also be called claude.exe; the folder
    // decides. The paths are lowered first, so the patterns below must stay in lower case.
    if (p.name != "claude.exe") continue;
    std::string path = asciiLower(p.path);
    if (contains(path, "\\anthropicclaude\\") || contains(path, "\\windowsapps\\claude") ||
        contains(path, "\\windowsapps\\anthropicpbc.claude"))
      out.push_back(p);
  }
  return out;
}

std::optional<std::string> claudeStoreFamilyOf(const std::vector<std::string>& packages) {
  for (const std::string& name : packages) {
    bool ours = false;
    for (std::string_view prefix : kStorePrefixes) ours = ours || name.starts_with(prefix);
    size_t first = name.find("__");
    // Without "__" there is no publisher id to cut out: rfind would give npos, and npos + 2 wraps
    // round to 1.
    if (!ours || first == std::string::npos || first == 0) continue;
    // The name before its first "_", then the publisher id after the last "__".
    return name.substr(0, name.find('_')) + "_" + name.substr(name.rfind("__") + 2);
  }
  return std::nullopt;
}

std::string claudeStoreAddress(std::string_view family) {
  return "shell:AppsFolder\\" + std::string(family) + "!Claude";
}

ClaudeDesktopDirs claudeDesktopDirsFor(const std::string& appData, const std::string& localAppData,
                                       bool nonStoreInstalled,
                                       const std::optional<std::string>& storeFamily) {
  // The non-Store form wins when both are installed, and the usual folders also serve when neither
  // is found.
  if (!nonStoreInstalled && storeFamily) {
    // The Store runs the app with its profile folders redirected into the package.
    std::string base =
        joinPath(joinPath(joinPath(localAppData, "Packages"), *storeFamily), "LocalCache");
    return {.Roaming = joinPath(joinPath(base, "Roaming"), "Claude"),
            .Local3p = joinPath(joinPath(base, "Local"), "Claude-3p")};
  }
  return {.Roaming = joinPath(appData, "Claude"), .Local3p = joinPath(localAppData, "Claude-3p")};
}

Status closeDesktopWith(const DesktopCloser& closer) {
  using namespace std::chrono_literals;
  for (const ProcessInfo& p : closer.list()) closer.close(p, false);
  // 20 pauses of 250 ms make the 5 seconds, cut short as soon as the list is empty.
  for (int i = 0; i < 20 && !closer.list().empty(); ++i) closer.sleep(250ms);
  for (int round = 0; round < 3; ++round) {
    // The list is taken afresh in each round, so processes that started meanwhile are closed too.
    std::vector<ProcessInfo> left = closer.list();
    if (left.empty()) break;
    for (const ProcessInfo& p : left) closer.close(p, true);
    closer.sleep(1s);
  }
  // Success rests on this last look, not on what the close calls reported.
  if (!closer.list().empty())
    return Fail(UserError("Claude Desktop всё ещё открыт, закройте его вручную"));
  return {};
}

}  // namespace trovane
