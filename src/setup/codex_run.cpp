/*
 * Connects Codex, whether the terminal program or the ChatGPT app, to the gateway, takes its old
 * chats along, and undoes both. Setup and restore each deal with the configuration first and then
 * call moveCodexChats, which differs only in direction and keeps its copy of the chat database
 * under "chats" in the run's snapshot. Trouble with the chats ends in warnings and does not fail
 * the run. Moving them may mean closing and reopening the app, so that step reports whether it
 * did.
 */
#include "setup/codex_run.h"

#include <fmt/format.h>

#include "base/text.h"
#include "os/files.h"
#include "setup/backup.h"
#include "setup/codex.h"
#include "setup/codex_reserve.h"
#include "setup/codex_threads.h"
#include "setup/run.h"

namespace trovane {

namespace {

constexpr std::string_view kApp = "codex";  // the backup store's name for both targets

ErrorOr<std::string> findOrInstall(const Context& ctx, CodexInstaller& installer,
                                   Reporter& reporter) {
  std::string name = installer.Name();
  reporter.Step("Ищу " + name + " на компьютере…");
  if (auto path = installer.Find()) {
    reporter.OK(name + " уже установлен: " + *path);
    return *path;
  }
  reporter.Step(name + " не найден, устанавливаю…");
  std::string path = TRY(installer.Install(ctx, reporter));
  reporter.OK(name + " установлен: " + path);
  return path;
}

// The default for moveCodexChats, which can then call `reopen` at its end without asking whether
// anything was closed.
ReopenFn nothingToReopen() {
  return []() -> Status { return {}; };
}

}  // namespace

// A static object, so the returned reference stays valid for callers.
const Error& ErrCodexNeedsGPT() {
  static const Error err = UserError(
      "Codex работает только с моделями ChatGPT, а ваш ключ открывает только Claude, для него "
      "выберите OpenCode");
  return err;
}

// Needs options.Codex to be set; moveCodexChats, which a restore also calls, does without it.
ConfigureOutcome ConfigureCodex(const Context& ctx, Reporter& reporter, Options options) {
  auto checked = checkKey(ctx, options, reporter);
  if (!checked) return {.err = checked.error()};
  const Lines& lines = checked->lines;
  if (!lines.HasGPT()) return {.err = ErrCodexNeedsGPT()};

  // Comes before the install and the first write, so that a reserve made now holds the state this
  // run found. Failing to make one does not stop the setup.
  if (Status reserved = EnsureCodexReserve(options.StateDir, options.Home); !reserved)
    reporter.Warn("не удалось сохранить резервную копию для «Сброса»: " + reserved.error().text());

  CodexInstaller& installer = *options.Codex;
  auto path = findOrInstall(ctx, installer, reporter);
  if (!path) return {.err = path.error()};
  trovane::Result result{.Lines = lines};
  result.App = {.Kind = installer.Name() == "ChatGPT" ? "chatgpt" : "codex", .Path = *path};
  result.ConfigFile = CodexConfigFile(options.Home);

  const API& api = checked->api;
  auto transform = [&](const std::string& old) -> ErrorOr<std::string> {
    return ApplyCodex(old, api.Base, api.Key, lines.GPTDefault);
  };
  auto backup =
      writeConfig(std::string(kApp), "Codex", result.ConfigFile, transform, reporter, options);
  if (!backup) return {.err = backup.error()};
  result.Backup = *backup;

  if (!options.SkipTest) {
    // A failed probe returns before the chats are moved, so old chats are not switched to a
    // gateway that has just failed its test.
    if (Status tested = probe(ctx, api, "trovane-gpt", lines.GPTDefault, result, reporter); !tested)
      return {.result = std::move(result), .err = tested.error()};
  }

  bool restarted = moveCodexChats(joinPath(result.Backup, "chats"), true, reporter, options);
  // Tells the caller that an open app still has to be restarted. If the chat move restarted it,
  // the new settings are already loaded; with no chats to move and the app open, `restarted` is
  // false and Running becomes true.
  result.Running = !restarted && installer.Running();
  return {.result = std::move(result)};
}

RestoreOutcome RestoreCodex(Reporter& reporter, Options options) {
  RestoreOutcome out;
  reporter.Step("Возвращаю настройки Codex как было…");
  std::string path = CodexConfigFile(options.Home);
  auto earlier = OriginalFile(options.StateDir, kApp, path);
  if (!earlier) return {.err = earlier.error()};

  std::string current;
  if (auto data = readFile(path)) {
    current = std::move(*data);
  } else if (!Is(data.error(), ErrNotExist())) {
    return {.err = Wrap(fmt::format("не удалось прочитать {}", path), data.error())};
  }

  auto snapshot = Snapshot(options.StateDir, kApp, "before-restore", {path});
  if (!snapshot) return {.err = Wrap("не удалось сделать резервную копию", snapshot.error())};

  RevertedCodex reverted = RevertCodex(current, earlier->data, earlier->existed);
  if (reverted.remove) {
    if (Status removed = removeFile(path); !removed && !Is(removed.error(), ErrNotExist()))
      return {.err = Wrap(fmt::format("не удалось удалить {}", path), removed.error())};
    out.result.Removed.push_back(path);
    reporter.OK("Удалён файл, созданный программой: " + path);
  } else {
    if (Status written = WriteFileAtomic(path, reverted.data); !written)
      return {.err = Wrap(fmt::format("не удалось записать {}", path), written.error())};
    out.result.Restored.push_back(path);
    reporter.OK("trovane убран из настроек, ваши прежние значения возвращены: " + path);
  }
  reporter.OK("Текущие настройки на всякий случай сохранены: " + *snapshot);

  // The original serves the configuration only. The chats find their way back through their own
  // record in the Codex home, so it can go before they are moved.
  if (Status forgotten = ForgetOriginal(options.StateDir, kApp); !forgotten)
    return {.result = std::move(out.result), .err = forgotten.error()};

  // Follows the restored configuration, so that an app restarted by the move starts with the
  // user's earlier settings.
  moveCodexChats(joinPath(*snapshot, "chats"), false, reporter, options);
  out.result.Saved = *snapshot;
  return out;
}

// A close can fail after part of it was done, so `reopen` is called whenever there is one, even
// beside an error. The close error is then the one returned.
Status RestartCodex(CodexInstaller& installer) {
  CloseResult closed = installer.Close();
  Status reopened = closed.reopen ? closed.reopen() : Status{};
  if (closed.err) return Fail(*closed.err);
  return reopened;
}

// Returns true once the app was closed for the move, even if the move or the reopening then
// failed. With 0 chats and 0 pending files nothing happens; with 0 chats and 3 files only the
// files are updated, and only while Codex is closed; with 5 chats an open app is restarted after
// asking.
bool moveCodexChats(const std::string& copyDir, bool toGateway, Reporter& reporter,
                    const Options& options) {
  std::string codexHome = CodexHome(options.Home);
  auto count = CodexThreadsToMove(codexHome, toGateway);
  if (!count) {
    reporter.Warn("старые чаты не перенесены: " + count.error().text());
    return false;
  }
  size_t pending = readThreadRecord(codexHome).pending.size();
  if (*count == 0 && pending == 0) return false;

  ReopenFn reopen = nothingToReopen();
  bool restarted = false;
  if (*count == 0) {
    // Only files an earlier move could not update: they are not worth a restart, and are not
    // replaced under an open Codex, which may still be writing them.
    if (options.Codex && options.Codex->Running()) {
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
    if (options.Codex && options.Codex->Running()) {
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
      CloseResult closed = options.Codex->Close();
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

  // Selects the chats afresh now that the app is closed, so the messages below use its counts and
  // not the earlier `*count`.
  auto moved = MoveCodexThreads(codexHome, copyDir, toGateway);
  if (!moved) {
    reporter.Warn("старые чаты не перенесены: " + moved.error().text());
  } else {
    if (!moved->failed.empty())
      reporter.Warn(fmt::format(
          "не удалось обновить файлы чатов ({}), они заняты; закройте Codex и запустите "
          "настройку ещё раз",
          moved->failed.size()));
    std::string_view done =
        toGateway ? "Старые чаты перенесены на ключ" : "Чаты возвращены обратно";
    if (moved->moved > 0)
      reporter.OK(fmt::format("{}: {} (копия базы чатов: {})", done, moved->moved, moved->copy));
    if (moved->mended > 0) reporter.OK(fmt::format("Файлы чатов обновлены: {}", moved->mended));
    if (moved->history > 0) reporter.OK(historyReplacedText(moved->history));
  }
  // Reached after a failed move as well, so that an app closed above is opened again in either
  // case.
  if (Status reopened = reopen(); !reopened)
    reporter.Warn("не удалось открыть ChatGPT заново, откройте его сами: " +
                  reopened.error().text());
  return restarted;
}

}  // namespace trovane
