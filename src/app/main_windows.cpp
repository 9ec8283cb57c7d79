#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "app/main.h"
#include "os/win32.h"
#include "os/winhandle.h"

// A GUI-subsystem program: the console run attaches to its parent's console itself.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int argc = 0;
  trovane::win::LocalMemory<wchar_t*> argv(CommandLineToArgvW(GetCommandLineW(), &argc));
  std::vector<std::string> args;
  for (int i = 1; argv && i < argc; ++i) args.push_back(trovane::win::fromWide(argv.get()[i]));
  return trovane::programMain(args);
}
