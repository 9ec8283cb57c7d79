// Claude Desktop's settings for its gateway mode: developer tools allowed, a configuration
// library entry "trovane" that points at the gateway and is the applied one, the permission
// bypass for the account the app creates on first start, and taking the entry out again.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "setup/contract.h"

namespace trovane {

// The folders of Claude Desktop's settings and the files in them.
struct ClaudeDesktopDirs {
  std::string Roaming;  // the app's roaming data folder ("Claude")
  std::string Local3p;  // its local folder for the gateway mode ("Claude-3p")

  std::string devSettings() const;  // Roaming/developer_settings.json
  std::string library() const;      // Local3p/configLibrary
  std::string meta() const;         // configLibrary/_meta.json
  std::string prefs() const;        // Local3p/claude_desktop_config.json
  std::string appConfig() const;    // Local3p/config.json
  // The library entry file of `id`.
  std::string entryFile(std::string_view id) const;
  // What a backup covers: developer settings, library metadata, app preferences.
  std::vector<std::string> Files() const;
};

// Claude Desktop as its runs reach it: a tool that also knows where its data lives.
class ClaudeDesktopTool : public Tool {
 public:
  virtual ClaudeDesktopDirs Dirs() = 0;

  // `Close` without the reopen, for the runs that open the app again themselves.
  Status CloseApp() {
    CloseResult closed = Close();
    if (closed.err) return Fail(*closed.err);
    return {};
  }
  // Opens the installed app.
  Status Open() {
    auto found = Find();
    if (!found) return Fail(Error("Claude Desktop не найден"));
    return Launch(*found);
  }
};

// The name of the program's library entry.
inline constexpr std::string_view kDesktopEntryName = "trovane";

// Allows developer tools, points the entry "trovane" (reused, else added) at the gateway and
// applies it; returns the entry file's path. Not transactional: earlier writes stay on failure.
ErrorOr<std::string> ApplyClaudeDesktop(const ClaudeDesktopDirs& dirs, std::string_view base,
                                        std::string_view key);
// The account id the app created on its first start, or empty.
std::string ClaudeDesktopAccount(const ClaudeDesktopDirs& dirs);
// Switches the permission prompts off for `account`.
Status ApplyClaudeDesktopBypass(const ClaudeDesktopDirs& dirs, const std::string& account);
// Drops the program's library entry and puts the developer settings back as they were
// (`earlier`, or no file when `earlierExisted` is false).
Status RevertClaudeDesktop(const ClaudeDesktopDirs& dirs, std::string_view earlier,
                           bool earlierExisted);
// Whether the program's entry is the applied one.
bool ClaudeDesktopConnected(const ClaudeDesktopDirs& dirs);

}  // namespace trovane
