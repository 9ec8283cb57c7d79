// The plain window is not part of this version yet: say so plainly and point to what works.
#include <windows.h>

#include "app/gui.h"
#include "os/win32.h"

namespace trovane {

int runGUI(const AppEnv&, const std::string&, const std::string&, bool, bool) {
  MessageBoxW(nullptr,
              win::toWide("Не удалось открыть окно программы: ему нужен браузер Microsoft Edge "
                          "или Google Chrome, а простое окно в этой версии ещё не готово.\n\n"
                          "Установите Microsoft Edge и запустите программу снова.")
                  .c_str(),
              L"trovane", MB_OK | MB_ICONWARNING);
  return 1;
}

}  // namespace trovane
