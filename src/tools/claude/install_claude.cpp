/*
 * Recognises Claude Code's own process: the folder matches in any letter case, the file name only
 * exactly as written.
 */
#include "tools/claude/install_claude.h"

#include "base/text.h"
#include "os/files.h"

namespace trovane {

namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

bool isClaudeCodeProcess(const ProcessInfo& p) {
  return p.name == "claude.exe" && contains(asciiLower(p.path), "\\.local\\bin\\");
}

}  // namespace trovane
