#include <fmt/format.h>

#include "os/env.h"
#include "os/process.h"
#include "setup/installers.h"

namespace trovane {

Status openInTerminal(const std::string& home, const std::string& path) {
  // Debian's choice of terminal; a console tool needs a window of its own.
  auto terminal = findOnPath("x-terminal-emulator");
  if (!terminal)
    return Fail(UserError(
        fmt::format("не удалось открыть окно терминала, откройте терминал и запустите {}", path)));
  return startForUser(Command{.program = *terminal, .args = {"-e", path}, .dir = home});
}

}  // namespace trovane
