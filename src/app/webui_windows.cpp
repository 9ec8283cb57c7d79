// The screen and the default browser on Windows.
#include <windows.h>

#include "app/webui.h"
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

void openInBrowser(const std::string& url) {
  std::wstring line = L"rundll32.exe url.dll,FileProtocolHandler " + win::toWide(url);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                     &pi)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
}

}  // namespace trovane
