#include "tools/claudedesktop/install_claudedesktop.h"

namespace trovane {

bool ClaudeDesktopHere() {
  return false;
}

std::shared_ptr<ClaudeDesktopTool> NewClaudeDesktopTool() {
  return nullptr;  // Claude Desktop is not made for Linux
}

}  // namespace trovane
