#include "os/process.h"

#include <fmt/format.h>

namespace trovane {

Status runHelper(const Context& ctx, const Command& cmd) {
  Process p = TRY(Process::start(ctx, cmd));
  return p.wait();
}

Error exitCodeError(long code) {
  // Windows reports crashes as status codes such as 0xC0000005; those read better in hex.
  if (code < 0 || code > 0xFFFF)
    return Error(fmt::format("программа завершилась с кодом 0x{:08X}",
                             static_cast<unsigned long>(code) & 0xFFFFFFFFul));
  return Error(fmt::format("программа завершилась с кодом {}", code));
}

}  // namespace trovane
