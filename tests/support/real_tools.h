// The real tools that the program configures (OpenCode, Codex CLI, Claude Code), as the npm
// packages pinned in package.json install them under node_modules, for tests that run them
// against the fake gateway. Linux only: the packages bring Linux binaries.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trovane::testing {

// node_modules/.bin/NAME of the source tree ("opencode", "codex", "claude") when it is installed
// and executable; none when scripts/deps has not installed the npm packages.
std::optional<std::string> realToolPath(std::string_view name);

// node_modules/.bin of the source tree, to put on a child's PATH.
std::string realToolsBinDir();

}  // namespace trovane::testing
