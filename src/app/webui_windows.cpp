// The screen and the default browser on Windows.
#include <windows.h>

#include <fmt/format.h>

#include "app/webui.h"
#include "os/files.h"
#include "os/process.h"
#include "os/win32.h"

namespace trovane {

// The vertical logical DPI of the screen; the process is made DPI-aware first so that the
// answer is the real one.
unsigned screenDPI() {
  SetProcessDPIAware();
  HDC dc = GetDC(nullptr);
  int dpi = dc ? GetDeviceCaps(dc, LOGPIXELSY) : 0;
  if (dc) ReleaseDC(nullptr, dc);
  return dpi > 0 ? static_cast<unsigned>(dpi) : 96;
}

WindowSize screenSize() {
  return {static_cast<unsigned>(GetSystemMetrics(SM_CXSCREEN)),
          static_cast<unsigned>(GetSystemMetrics(SM_CYSCREEN))};
}

// rundll32 hands the rest of its command line to the handler as it stands: the address goes in
// quotes, and a quote or control character in it is written the address's own way (%22), so it
// can neither end the quotes nor add to the line.
namespace {

std::string quotedAddress(std::string_view url) {
  std::string out = "\"";
  for (char c : url) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || byte < 0x20 || byte == 0x7F)
      out += fmt::format("%{:02X}", byte);
    else
      out += c;
  }
  out += '"';
  return out;
}

}  // namespace

void openInBrowser(const std::string& url) {
  Command cmd{.program = joinPath(win::systemFolder(), "rundll32.exe"),
              .commandLine = "rundll32.exe url.dll,FileProtocolHandler " + quotedAddress(url)};
  // The page asks nothing back: a browser that did not open is seen by the user.
  startForUser(cmd).ignoreError();
}

}  // namespace trovane
