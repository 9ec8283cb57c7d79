/*
 * Describes Claude Desktop to the setup's list as one Target: its texts, its numbers and the
 * callbacks that act on the app. `equip` puts the platform's tool into the options, and the
 * folder, connect and restore callbacks later get it back from there by a cast. Where the platform
 * has no such app the tool is null, so the callbacks must bear a null result.
 */
#include "tools/claudedesktop/claudedesktop_row.h"

#include "tools/claudedesktop/claudedesktop.h"
#include "tools/claudedesktop/claudedesktop_run.h"
#include "tools/claudedesktop/install_claudedesktop.h"

namespace trovane {

namespace {

// Gives null both for an empty Tool and for a tool of another kind, so callers test the result
// before use.
std::shared_ptr<ClaudeDesktopTool> desktopOf(const Options& opts) {
  return std::dynamic_pointer_cast<ClaudeDesktopTool>(opts.Tool);
}

// Dirs() is asked on each call, not kept, because the Windows tool picks its folders by the form
// installed at that moment.
std::vector<Folder> desktopFolders(const Options& opts) {
  std::vector<Folder> out = commonFolders(opts);
  if (auto desktop = desktopOf(opts)) {
    ClaudeDesktopDirs dirs = desktop->Dirs();
    out.push_back({"папка данных Claude Desktop", dirs.Roaming});
    out.push_back({"локальная папка Claude Desktop", dirs.Local3p});
  }
  return out;
}

}  // namespace

Target ClaudeDesktopRow() {
  return {
      .id = "claudedesktop",
      .group = "Claude",
      .title = "Claude Desktop",
      .sub = "Приложение Claude без аккаунта · модели Claude",
      .icon = "monitor",
      .needs = "claude",
      .backup = "claudedesktop",
      .absentHere = ClaudeDesktopHere()
                        ? ""
                        : "Claude Desktop для этой системы нет, его можно настроить "
                          "только в Windows. Здесь выберите Claude Code.",
      .name = "Claude Desktop",
      .intro =
          "Нажмите «Настроить Claude Desktop», программа сама установит Claude Desktop, если "
          "его нет, включит режим разработчика и шлюз trovane (нужны модели Claude, аккаунт "
          "claude.ai не нужен).",
      .ready =
          "✓ Всё работает! Claude Desktop открыт и работает через trovane (раздел Claude "
          "Code).",
      .choice = 4,
      .opener = 5,
      .equip = [](Options& opts,
                  const std::shared_ptr<http::Client>&) { opts.Tool = NewClaudeDesktopTool(); },
      .configure = guarded([](const Context& ctx, Reporter& reporter,
                              Options opts) { return ConfigureClaudeDesktop(ctx, reporter, opts); },
                           desktopFolders),
      .restore = guarded(RestoreClaudeDesktop, desktopFolders),
      .restart = [](const Context&, Reporter&,
                    const Options& opts) { return RestartClaudeDesktop(opts); },
      .find = findTool,
      .launch = launchTool,
      .connected =
          [](const Options& opts) {
            // Without a tool the answer is false, and the short circuit keeps the null pointer
            // from being used.
            auto desktop = desktopOf(opts);
            return desktop && ClaudeDesktopConnected(desktop->Dirs());
          },
  };
}

}  // namespace trovane
