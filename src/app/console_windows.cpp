#include <windows.h>

#include "app/console.h"
#include "os/win32.h"
#include "os/winhandle.h"

namespace trovane {

namespace {

// The handles written to; the console output opened on attaching is owned here.
HANDLE outHandle = INVALID_HANDLE_VALUE;
HANDLE errHandle = INVALID_HANDLE_VALUE;
win::FileHandle consoleOutput;

bool usable(HANDLE h) {
  return h != nullptr && h != INVALID_HANDLE_VALUE;
}

// A console wants UTF-16; a pipe or file gets the UTF-8 bytes as they are.
void writeTo(HANDLE h, std::string_view text) {
  if (!usable(h) || text.empty()) return;
  DWORD mode = 0, written = 0;
  if (GetConsoleMode(h, &mode)) {
    std::wstring w = win::toWide(text);
    WriteConsoleW(h, w.data(), static_cast<DWORD>(w.size()), &written, nullptr);
    return;
  }
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

HANDLE stdHandle(DWORD which, HANDLE& cached) {
  return usable(cached) ? cached : GetStdHandle(which);
}

}  // namespace

void attachConsole() {
  if (usable(GetStdHandle(STD_OUTPUT_HANDLE))) {
    outHandle = GetStdHandle(STD_OUTPUT_HANDLE);
    errHandle = GetStdHandle(STD_ERROR_HANDLE);
    return;
  }
  if (consoleOutput) return;
  // A console that is attached already (ERROR_ACCESS_DENIED) serves as well.
  if (!AttachConsole(ATTACH_PARENT_PROCESS) && GetLastError() != ERROR_ACCESS_DENIED) return;
  consoleOutput.reset(CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                  nullptr));
  if (!consoleOutput) return;
  outHandle = errHandle = consoleOutput.get();
  SetStdHandle(STD_OUTPUT_HANDLE, outHandle);
  SetStdHandle(STD_ERROR_HANDLE, errHandle);
}

void writeStdout(std::string_view text) {
  writeTo(stdHandle(STD_OUTPUT_HANDLE, outHandle), text);
}
void writeStderr(std::string_view text) {
  writeTo(stdHandle(STD_ERROR_HANDLE, errHandle), text);
}

}  // namespace trovane
