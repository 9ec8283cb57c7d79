// The plain window is a Windows window; here the program has the browser window and the
// console run.
#include "app/console.h"
#include "app/gui.h"

namespace trovane {

int runGUI(const AppEnv&, const std::string&, const std::string&, bool, bool) {
  writeStderr(
      "Простое окно программы есть только в Windows. Здесь запустите программу без --classic, "
      "чтобы открыть её в браузере, или с --cli, чтобы настроить в терминале.\n");
  return 1;
}

}  // namespace trovane
