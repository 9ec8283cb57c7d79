/*
 * Describes OpenCode's two rows, the application and the CLI, as data and callbacks. Each row's
 * equip fills the options with tools, and later callbacks such as restart use what it stored
 * there. Both rows configure and restore through the same functions, so they work on one settings
 * file and differ in which program they find, open or restart.
 */
#include "tools/opencode/opencode_row.h"

#include "tools/opencode/install_opencode.h"
#include "tools/opencode/opencode.h"
#include "tools/opencode/opencode_run.h"

namespace trovane {

namespace {

// The settings folder is listed separately because XDG_CONFIG_HOME can place it outside the home
// folder.
std::vector<Folder> openCodeFolders(const Options& opts) {
  std::vector<Folder> out = commonFolders(opts);
  out.push_back({"папка настроек OpenCode", OpenCodeConfigDir(opts.Home)});
  return out;
}

void equip(Options& opts, const std::shared_ptr<http::Client>& download) {
  opts.Tool = NewOpenCodeTool(download, opts.Home);
  opts.CLI = NewOpenCodeCLITool(download, opts.Home);
}

// Both fields share one tool, so code that asks for either gets the CLI and the desktop
// application is not involved.
void equipCLI(Options& opts, const std::shared_ptr<http::Client>& download) {
  opts.Tool = opts.CLI = NewOpenCodeCLITool(download, opts.Home);
}

bool connected(const Options& opts) {
  return OpenCodeConnected(opts.Home);
}

}  // namespace

// The application's row, offering the CLI as an extra through terminalRow, whose value must equal
// the id in OpenCodeCLIRow. An empty install command means that a configure installs the program
// itself, and the subtitle follows from that.
Target OpenCodeRow() {
  return {
      .id = "opencode",
      .group = "OpenCode",
      .title = "OpenCode",
      // Where the user installs OpenCode, only its terminal form is looked for: the row then
      // sets up the settings that the application shares with it.
      .sub = OpenCodeInstallCommand().empty() ? "Приложение для Windows · все доступные модели"
                                              : "Приложение OpenCode · все доступные модели",
      .icon = "opencode",
      .needs = "any",
      .backup = "opencode",
      .installCommand = std::string(OpenCodeInstallCommand()),
      .name = "OpenCode",
      .intro =
          "Нажмите «Настроить OpenCode», программа сама установит OpenCode, если его нет, и "
          "подключит ваш ключ.",
      .ready = "✓ Всё работает! Откройте OpenCode и пишите, модели trovane уже выбраны.",
      .restartTexts =
          RestartTexts{
              .pending = "✓ Всё работает! Осталось перезапустить OpenCode, чтобы он увидел ключ.",
              .terminal = "OpenCode открыт в терминале, закройте его и запустите снова",
              .question = "OpenCode сейчас открыт и не видит новые настройки.\n\nПерезапустить его "
                          "сейчас? Открытые окна OpenCode закроются и откроются заново, чаты "
                          "сохранятся.",
              .declined = "Перезапустите OpenCode сами: закройте и откройте его",
              .restarting = "Перезапускаю OpenCode…",
          },
      .choice = 0,
      .opener = 0,
      .terminalRow = "opencode-cli",
      .terminalChoice = "Также установить OpenCode для терминала (команда opencode)",
      .equip = equip,
      .configure = guarded(ConfigureOpenCode, openCodeFolders),
      .restore = guarded(RestoreOpenCode, openCodeFolders),
      .restart = [](const Context&, Reporter&, const Options& opts) -> Status {
        // Only the desktop application is restarted; without it there is nothing to do.
        if (auto path = findDesktop())
          return RestartOpenCode(*opts.Tool, {.Kind = kOpenCodeDesktop, .Path = *path});
        // Success, so a setup with only the CLI present does not end in a restart error.
        return {};
      },
      .restarts = [](const Installation& found) { return found.Kind == kOpenCodeDesktop; },
      .find = [](const Options&) -> std::optional<Installation> {
        // Asks findDesktop directly because the tool's own Find falls back to the CLI, which would
        // then be shown as the application. On Linux findDesktop returns nothing, so this row
        // finds no installation there.
        if (auto path = findDesktop()) return Installation{.Kind = kOpenCodeDesktop, .Path = *path};
        return std::nullopt;
      },
      .launch = launchTool,
      .connected = connected,
  };
}

// The CLI's row uses the same backup name and the same connected check as the application's, so a
// key set up through one row shows as connected in both. It sets no restart callback, since a
// session in the user's terminal is left to the user. Here findTool can serve as the search,
// because equipCLI has stored a tool that looks for the CLI alone.
Target OpenCodeCLIRow() {
  return {
      .id = "opencode-cli",
      .group = "OpenCode",
      .title = "OpenCode CLI",
      .sub = "В терминале, команда opencode · все доступные модели",
      .icon = "term",
      .openLabel = "Открыть терминал",
      .needs = "any",
      .backup = "opencode",
      .onlyCLI = true,
      .installCommand = std::string(OpenCodeInstallCommand()),
      .name = "OpenCode CLI",
      .opener = 1,
      .equip = equipCLI,
      .configure = guarded(ConfigureOpenCode, openCodeFolders),
      .restore = guarded(RestoreOpenCode, openCodeFolders),
      .find = findTool,
      .launch = launchTool,
      .connected = connected,
  };
}

}  // namespace trovane
