// Claude Code's settings: the gateway's environment entries and the permission bypass in
// ~/.claude/settings.json, taking exactly those out again, the first-run marks in ~/.claude.json,
// and whether the settings point at the gateway.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace trovane {

// ~/.claude/settings.json and ~/.claude.json of `home`.
std::string ClaudeSettingsFile(const std::string& home);
std::string ClaudeStateFile(const std::string& home);

// The settings with the gateway's entries set and Claude Code's own key removed. `current` is
// empty when the file is missing.
ErrorOr<std::string> ApplyClaude(std::string_view current, std::string_view base,
                                 std::string_view key);

struct RevertedClaude {
  std::string data;
  bool remove = false;  // the program created the file and nothing else is left in it
};
// The settings with the program's entries back at their values in `earlier` (the file before the
// program first changed it; `earlierExisted` false when there was none) or gone.
ErrorOr<RevertedClaude> RevertClaude(std::string_view current, std::string_view earlier,
                                     bool earlierExisted);

struct OnboardedClaude {
  std::string data;  // the input itself when nothing changed
  bool changed = false;
};
// The state file with the first-run dialog done and `project` (empty: none) trusted.
ErrorOr<OnboardedClaude> ApplyClaudeOnboarding(std::string_view current, std::string_view project);

// Whether the settings in `home` hold a gateway key.
bool ClaudeConnected(const std::string& home);

}  // namespace trovane
