/*
 * Describes the Codex CLI to the setup program as a Target, a record of texts and callbacks, and
 * offers the runs that the Codex rows share. The callbacks mostly forward to the Codex functions
 * and take their paths from the options of the call. Configuring, restoring, switching and
 * resetting all go through a check of the same folder list before the work begins.
 */
#include "tools/codex/codex_row.h"

#include "base/timefmt.h"
#include "os/env.h"
#include "os/files.h"
#include "tools/codex/codex.h"
#include "tools/codex/codex_channel.h"
#include "tools/codex/codex_chats.h"
#include "tools/codex/codex_reserve.h"
#include "tools/codex/codex_run.h"
#include "tools/codex/install_codex.h"

namespace trovane {

namespace {

// One list serves every checked run, so a folder added here is checked for configuring, restoring,
// switching and resetting alike.
std::vector<Folder> codexFolders(const Options& opts) {
  std::vector<Folder> out = commonFolders(opts);
  out.push_back({"папка Codex", CodexHome(opts.Home)});
  return out;
}

// The name fills only the pending and declined texts; the question speaks of both ChatGPT and
// Codex whatever the name is, because a restart closes both.
RestartTexts restartTexts(const std::string& name) {
  return {
      .pending = "✓ Всё работает! Осталось перезапустить " + name + ", чтобы он точно увидел ключ.",
      .question =
          "ChatGPT или Codex сейчас открыт.\n\nПерезапустить сейчас, чтобы он подхватил "
          "настройки? Приложение ChatGPT закроется и откроется само, чаты сохранятся. Codex в "
          "терминале нужно будет открыть заново.",
      .declined = "Перезапустите " + name + " сами: закройте и откройте",
      .restarting = "Перезапускаю…",
  };
}

}  // namespace

Target CodexRow(ReopenFn reopenApp) {
  return {
      .id = "codex",
      .group = "ChatGPT",
      .title = "Codex CLI",
      .sub = "Агент OpenAI в терминале · модели GPT",
      .icon = "term",
      .switchNote = "Codex перезапустится",
      .needs = "gpt",
      .backup = std::string(kCodexBackup),
      .installCommand = std::string(CodexInstallCommand()),
      .name = "Codex",
      .intro =
          "Нажмите «Настроить Codex», программа сама установит Codex CLI, если его нет, и "
          "подключит ваш ключ (нужны модели ChatGPT).",
      .ready = "✓ Всё работает! Откройте Codex, он уже работает через trovane.",
      .restartTexts = restartTexts("Codex"),
      .choice = 1,
      .opener = 2,
      .equip =
          [reopenApp](Options& opts, const std::shared_ptr<http::Client>& download) {
            // The tool is made when this callback runs, not with the row, since it needs the
            // download client and the home folder. The closure keeps its own copy of reopenApp,
            // which has to outlast the CodexRow call.
            opts.Tool = NewCodexTool(download, opts.Home, reopenApp);
          },
      .configure = guarded(ConfigureCodex, codexFolders),
      .restore = guarded(RestoreCodex, codexFolders),
      .restart = [](const Context&, Reporter&, const Options& opts) -> Status {
        // With no tool equipped there is nothing to restart, and that counts as success.
        return opts.Tool ? RestartCodex(*opts.Tool) : Status{};
      },
      .find = findTool,
      .launch = launchTool,
      .connected = [](const Options& opts) { return CodexConnected(opts.Home); },
      .channel =
          [](const Options& opts) {
            // The channel and the key flag come from one read of the state, so they describe the
            // same moment; the other two answers are looked up separately.
            CodexState state = ReadCodexState(opts.Home);
            return ChannelState{.channel = state.channel,
                                .hasKey = state.hasKey,
                                .subOK = CodexSubscriptionAvailable(opts.Home),
                                .canReset = HasCodexReserve(opts.StateDir)};
          },
  };
}

ConfigureOutcome SwitchCodexRun(const Context& ctx, Reporter& reporter, Options opts,
                                bool toGateway) {
  // The check has to come before the options are moved into the switch, and a refusal returns
  // before SwitchCodex is called.
  if (Status ok = checkFolders(codexFolders, opts); !ok) return {.err = ok.error()};
  return SwitchCodex(ctx, toGateway, reporter, std::move(opts));
}

Status ResetCodexRun(const Context&, Reporter& reporter, Options opts) {
  TRY(checkFolders(codexFolders, opts));
  // Only the error of the outcome reaches the caller; its other details are dropped because this
  // run reports a plain Status.
  RestoreOutcome out = ResetCodex(reporter, std::move(opts));
  if (out.err) return Fail(*out.err);
  return {};
}

ErrorOr<ChatMove> MoveCodexChatsRun(const std::string& home, const std::string& stateDir,
                                    bool toGateway, Reporter& reporter) {
  // The time stamp in the folder name keeps the database copies of separate runs apart. The UTF-8
  // conversions in both directions keep folder names with non-ASCII letters intact on Windows.
  std::string copyDir = pathToUTF8(pathFromUTF8(stateDir) / "backups" / pathFromUTF8(kCodexBackup) /
                                   ("chats-" + localTimeStamp()));
  return MoveChats(home, copyDir, toGateway, reporter);
}

}  // namespace trovane
