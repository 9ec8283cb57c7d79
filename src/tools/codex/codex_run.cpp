/*
 * Carries out the Codex runs: connecting to the gateway, restoring the settings and restarting the
 * app. Connecting checks the key, makes the reserve, finds or installs the tool, writes the
 * settings, probes the gateway and moves the chats last, so a failure along the way leaves the
 * chats where they were. Restoring puts the settings file back first and then returns the chats.
 * Both end in moveCodexChats, which turns its failures into warnings, so trouble with old chats
 * does not fail a run whose settings are already in place.
 */
#include "tools/codex/codex_run.h"

#include <fmt/format.h>

#include "base/text.h"
#include "os/files.h"
#include "setup/backup.h"
#include "setup/run.h"
#include "tools/codex/codex.h"
#include "tools/codex/codex_reserve.h"
#include "tools/codex/codex_threads.h"

namespace trovane {

namespace {

// The name is joined in at once, while the braces stay in the text as a placeholder to be filled
// later.
FindTexts findTexts(const std::string& name) {
  return {.looking = "Ищу " + name + " на компьютере…",
          .found = name + " уже установлен: {}",
          .missing = name + " не найден, устанавливаю…",
          .installed = name + " установлен: {}"};
}

ReopenFn nothingToReopen() {
  return []() -> Status { return {}; };
}

}  // namespace

// The error is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const Error& ErrCodexNeedsGPT() {
  static const Error err = UserError(
      "Codex работает только с моделями ChatGPT, а ваш ключ открывает только Claude, для него "
      "выберите OpenCode");
  return err;
}

ConfigureOutcome ConfigureCodex(const Context& ctx, Reporter& reporter, Options options) {
  auto checked = checkKey(ctx, options, reporter);
  if (!checked) return {.err = checked.error()};
  const Lines& lines = checked->lines;
  if (!lines.HasGPT()) return {.err = ErrCodexNeedsGPT()};

  // This has to come before writeConfig: a reserve made afterwards would hold the changed settings
  // instead of the earlier ones. A failure only warns, so the user can still connect without a
  // reserve.
  if (Status reserved = EnsureCodexReserve(options.StateDir, options.Home); !reserved)
    reporter.Warn("не удалось сохранить резервную копию для «Сброса»: " + reserved.error().text());

  Tool& tool = *options.Tool;
  auto found = findOrInstall(ctx, tool, findTexts(tool.Name()), reporter);
  if (!found) return {.err = found.error()};
  trovane::Result result{.Lines = lines, .App = *found};
  result.ConfigFile = CodexConfigFile(options.Home);

  // This reference and the ones the lambda captures point into `checked` and `options`, which live
  // until the function returns.
  const API& api = checked->api;
  auto transform = [&](const std::string& old) -> ErrorOr<std::string> {
    return ApplyCodex(old, api.Base, api.Key, lines.GPTDefault);
  };
  auto backup = writeConfig(std::string(kCodexBackup), "Codex", result.ConfigFile, transform,
                            reporter, options);
  if (!backup) return {.err = backup.error()};
  result.Backup = *backup;

  if (!options.SkipTest) {
    // A failed probe returns the result along with the error, so the caller still learns which
    // backup was made. The new settings stay written, but the chats are not moved.
    if (Status tested = probe(ctx, api, "trovane-gpt", lines.GPTDefault, result, reporter); !tested)
      return {.result = std::move(result), .err = tested.error()};
  }

  bool restarted = moveCodexChats(joinPath(result.Backup, "chats"), true, reporter, options);
  // Running asks the caller for a restart, so it is set only when the app is open and the chat
  // move has not already restarted it with the new settings.
  result.Running = !restarted && tool.Running();
  return {.result = std::move(result)};
}

RestoreOutcome RestoreCodex(Reporter& reporter, Options options) {
  reporter.Step("Возвращаю настройки Codex как было…");
  auto revert = [](const std::string& current, const std::string& earlier,
                   bool existed) -> ErrorOr<Reverted> {
    RevertedCodex reverted = RevertCodex(current, earlier, existed);
    return Reverted{.data = std::move(reverted.data), .remove = reverted.remove};
  };
  RestoreOutcome out = restoreFile(std::string(kCodexBackup), CodexConfigFile(options.Home), revert,
                                   options, reporter);
  // If the settings could not be restored, the chats stay on the gateway too, so the two are not
  // split by this run.
  if (out.err) return out;
  moveCodexChats(joinPath(out.result.Saved, "chats"), false, reporter, options);
  return out;
}

Status RestartCodex(Tool& tool) {
  CloseResult closed = tool.Close();
  // Reopening is tried even when closing failed, since part of the app may already be closed. The
  // closing error is reported first; the reopening error shows only when closing went well.
  Status reopened = closed.reopen ? closed.reopen() : Status{};
  if (closed.err) return Fail(*closed.err);
  return reopened;
}

// Counts the work first and returns early when there is none, so the app is not closed for
// nothing. Closing, moving and reopening then follow in that order, and the result says whether
// the app was closed for the move, not whether the move succeeded.
bool moveCodexChats(const std::string& copyDir, bool toGateway, Reporter& reporter,
                    const Options& options) {
  std::string codexHome = CodexHome(options.Home);
  auto count = CodexThreadsToMove(codexHome, toGateway);
  if (!count) {
    reporter.Warn("старые чаты не перенесены: " + count.error().text());
    return false;
  }
  // Files left over from an earlier move count as work of their own: with 0 threads and 3 pending
  // files the function goes on, but without offering a restart.
  size_t pending = readThreadRecord(codexHome).pending.size();
  if (*count == 0 && pending == 0) return false;

  // The default does nothing, so the final reopening step can run unconditionally, whether or not
  // the app was closed.
  ReopenFn reopen = nothingToReopen();
  bool restarted = false;
  if (*count == 0) {
    // Only files an earlier move could not update: they are not worth a restart, and are not
    // replaced under an open Codex, which may still be writing them.
    if (options.Tool && options.Tool->Running()) {
      reporter.Warn(fmt::format(
          "файлы чатов ({}) не обновлены, пока открыт Codex; закройте его и запустите настройку "
          "ещё раз",
          pending));
      return false;
    }
    reporter.Step(fmt::format("Обновляю файлы чатов ({})…", pending));
  } else {
    reporter.Step(fmt::format("{} ({})…",
                              capitalizeFirst(toGateway ? "переношу старые чаты на ключ"
                                                        : "возвращаю старые чаты обратно"),
                              *count));
    if (options.Tool && options.Tool->Running()) {
      if (!options.confirm(fmt::format(
              "ChatGPT или Codex сейчас открыт. Чтобы старые чаты ({}) появились в списке, его "
              "нужно перезапустить.\n\nПерезапустить сейчас? Приложение ChatGPT закроется и "
              "откроется само, чаты сохранятся. Codex в терминале нужно будет открыть заново.",
              *count))) {
        reporter.Warn(
            "старые чаты не перенесены: приложение не перезапущено. Новые чаты работают как "
            "настроено; запустите настройку ещё раз, когда будет удобно");
        return false;
      }
      reporter.Step("Закрываю ChatGPT и Codex…");
      CloseResult closed = options.Tool->Close();
      // Taken before the error is looked at, because a close that failed halfway may still have
      // something to reopen.
      if (closed.reopen) reopen = std::move(closed.reopen);
      if (closed.err) {
        reporter.Warn("старые чаты не перенесены: " + closed.err->text());
        // Reopening what was closed matters more than reporting that it did not work.
        (void)reopen();
        return false;
      }
      restarted = true;
    }
  }

  // The same call also retries the pending files, so they need no separate step when threads are
  // moving.
  auto moved = MoveCodexThreads(codexHome, copyDir, toGateway);
  if (!moved) {
    reporter.Warn("старые чаты не перенесены: " + moved.error().text());
  } else {
    // These threads have moved in the database; only their files lag behind. They stay in the
    // record as pending, and the next run tries them again.
    if (!moved->failed.empty())
      reporter.Warn(fmt::format(
          "не удалось обновить файлы чатов ({}), они заняты; закройте Codex и запустите "
          "настройку ещё раз",
          moved->failed.size()));
    std::string_view done =
        toGateway ? "Старые чаты перенесены на ключ" : "Чаты возвращены обратно";
    // A run that only mends files makes no database copy, so its path is printed only when threads
    // moved. With 0 moved and 3 mended, just the next message appears.
    if (moved->moved > 0)
      reporter.OK(fmt::format("{}: {} (копия базы чатов: {})", done, moved->moved, moved->copy));
    if (moved->mended > 0) reporter.OK(fmt::format("Файлы чатов обновлены: {}", moved->mended));
    if (moved->history > 0) reporter.OK(historyReplacedText(moved->history));
  }
  // Runs after a failed move as well, so an app closed for the move is not left closed.
  if (Status reopened = reopen(); !reopened)
    reporter.Warn("не удалось открыть ChatGPT заново, откройте его сами: " +
                  reopened.error().text());
  return restarted;
}

}  // namespace trovane
