#include <fmt/format.h>

#include "os/env.h"
#include "os/process.h"
#include "setup/install_windows.h"
#include "setup/installers.h"

namespace trovane {

Status openInTerminal(const std::string& home, const std::string& path) {
  // A console window of its own, titled "trovane", in the home folder.
  return startForUser(Command{
      .program = systemProgram("cmd.exe"),
      .commandLine = fmt::format("cmd.exe /c start \"trovane\" /d \"{}\" \"{}\"", home, path)});
}

}  // namespace trovane
