// Claude Desktop's settings for its gateway mode: developer tools allowed, a configuration
// library entry "trovane" that points at the gateway and is the applied one, the permission
// bypass for the account the app creates on first start, and taking the entry out again.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "setup/contract.h"

namespace trovane {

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
