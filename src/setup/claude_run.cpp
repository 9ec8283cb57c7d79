/*
 * Connects Claude Code and Claude Desktop to the gateway and undoes that again. Both setups check
 * the key, find or install the program, back up and write its settings, then run the probe unless
 * SkipTest is set. An error up to and including the write comes back alone, while a later one
 * carries the filled result, because the settings are in place by then. Both restores look up the
 * original first, snapshot the current state before changing it and forget the original last. The
 * Desktop functions also have to close a running app before its files are touched and launch it
 * afterwards.
 */
#include "setup/claude_run.h"

#include "os/files.h"
#include "setup/backup.h"
#include "setup/claude.h"
#include "setup/claudedesktop.h"
#include "setup/run.h"

namespace trovane {

namespace {

// Claude Code's name in the backup store. Setup and restore must pass the same one, because the
// restore looks its original up by this name.
constexpr std::string_view kClaudeApp = "claude";
// A name of its own keeps the two apps' originals apart, so that restoring one does not forget the
// other's.
constexpr std::string_view kDesktopApp = "claudedesktop";
// Anthropic's site as users know it; Claude Desktop signs in there without the gateway.
constexpr std::string_view kAnthropicSiteName = "Claude.ai";

// Where the platform has no Claude Desktop, its runs end before anything is asked or written.
Error desktopUnavailable() {
  return UserError("Claude Desktop в этой системе не поддерживается, подключить можно Claude Code");
}

// Install runs only when Find returns nothing, so an existing copy is used as it is. A failed
// install leaves through TRY, before success is reported.
ErrorOr<std::string> findOrInstallClaude(const Context& ctx, ClaudeInstaller& installer,
                                         Reporter& reporter) {
  reporter.Step("Ищу Claude Code на компьютере…");
  if (auto path = installer.Find()) {
    reporter.OK("Claude Code уже установлен: " + *path);
    return *path;
  }
  reporter.Step("Claude Code не найден, устанавливаю официальным установщиком Anthropic…");
  std::string path = TRY(installer.Install(ctx, reporter));
  reporter.OK("Claude Code установлен: " + path);
  return path;
}

// The same order as in findOrInstallClaude. The returned path only fills result.App; closing and
// launching go through the installer itself.
ErrorOr<std::string> findOrInstallDesktop(const Context& ctx, ClaudeDesktopInstaller& installer,
                                          Reporter& reporter) {
  reporter.Step("Ищу Claude Desktop на компьютере…");
  if (auto path = installer.Find()) {
    reporter.OK("Claude Desktop уже установлен: " + *path);
    return *path;
  }
  reporter.Step("Claude Desktop не найден, устанавливаю…");
  std::string path = TRY(installer.Install(ctx, reporter));
  reporter.OK("Claude Desktop установлен: " + path);
  return path;
}

// Marks Claude Code's first-run and trust dialogs as done, so that the first start after
// configuring goes straight to work. Nothing here ends the run.
void markOnboarding(const Options& options, const std::string& snapshotDir, Reporter& reporter) {
  const std::string prefix = "не удалось отметить первый запуск Claude Code: ";
  std::string path = ClaudeStateFile(options.Home);
  // Stays empty when the file does not exist, and the marks are then applied to an empty text.
  std::string old;
  if (auto data = readFile(path)) {
    old = std::move(*data);
  } else if (!Is(data.error(), ErrNotExist())) {
    return;  // unreadable: better left as it is
  }
  auto next = ApplyClaudeOnboarding(old, options.Home);
  if (!next) return reporter.Warn(prefix + next.error().text());
  // A repeated run finds the marks already set and leaves the file untouched.
  if (!next->changed) return;
  // Kept beside the snapshot by hand; the backup store never restores it.
  if (!old.empty()) writeFile(joinPath(snapshotDir, "claude.json"), old, 0600).ignoreError();
  // Goes ahead even when the copy above failed: that copy is there for recovery by hand and is not
  // a precondition.
  if (auto written = WriteFileAtomic(path, next->data); !written)
    reporter.Warn(prefix + written.error().text());
}

}  // namespace

ConfigureOutcome ConfigureClaude(const Context& ctx, Reporter& reporter, Options options) {
  // Without an installer Claude Code can be neither found nor installed: nothing is asked or
  // written then.
  if (!options.Claude)
    return {
        .err = UserError("программа не может найти или установить Claude Code, напишите продавцу")};
  // The key comes before the search, so that a key which cannot be used ends the run without
  // installing anything.
  auto checked = checkKey(ctx, options, reporter);
  if (!checked) return {.err = checked.error()};
  // A reference into `checked`, which therefore has to outlive the transform and the probe below.
  const API& api = checked->api;
  if (!checked->lines.HasClaude())
    return {.err =
                Error("Claude Code работает только с моделями Claude, а ваш ключ открывает только "
                      "ChatGPT, для него выберите Codex или ChatGPT")};

  trovane::Result result{.Lines = checked->lines};
  ClaudeInstaller& installer = *options.Claude;
  auto path = findOrInstallClaude(ctx, installer, reporter);
  if (!path) return {.err = path.error()};
  result.App = OpenCodeApp{.Kind = "claude", .Path = *path};
  result.ConfigFile = ClaudeSettingsFile(options.Home);

  // writeConfig is handed the edit as a function from the file's old text to the new one, so
  // ApplyClaude itself needs to know nothing about files or backups.
  auto transform = [&](const std::string& old) { return ApplyClaude(old, api.Base, api.Key); };
  auto backup = writeConfig(std::string(kClaudeApp), "Claude Code", result.ConfigFile, transform,
                            reporter, options);
  if (!backup) return {.err = backup.error()};
  // Has to be set before markOnboarding, which puts its copy of the state file into this
  // directory.
  result.Backup = *backup;

  markOnboarding(options, result.Backup, reporter);

  // A failed probe does not take the settings back. The result goes out with the error, so the
  // caller still learns where the backup and the changed file are.
  if (!options.SkipTest) {
    if (auto tested = probe(ctx, api, "trovane", result.Lines.ClaudeDefault, result, reporter);
        !tested)
      return {.result = std::move(result), .err = tested.error()};
  }
  // Unlike Claude Desktop, an open Claude Code is not closed: the user is told to restart it, and
  // Running passes the same fact to the caller.
  if (installer.Running()) {
    result.Running = true;
    reporter.Warn(
        "Claude Code сейчас открыт, закройте его и запустите снова, чтобы он увидел ключ");
  }
  return {.result = std::move(result)};
}

// The backup is not simply copied back. RevertClaude works out the new text from the current one
// and the original, or asks for the file to be removed.
RestoreOutcome RestoreClaude(Reporter& reporter, Options options) {
  RestoreOutcome out;
  // Returns what has been filled in so far together with the error, so that a late failure still
  // tells where the snapshot is and which file was changed.
  auto fail = [&](Error err) {
    out.err = std::move(err);
    return out;
  };
  reporter.Step("Возвращаю настройки Claude Code как было…");
  std::string path = ClaudeSettingsFile(options.Home);
  auto original = OriginalFile(options.StateDir, kClaudeApp, path);
  if (!original) return fail(original.error());

  // A missing file counts as empty text. Any other read failure ends the run, since reverting from
  // an empty text would overwrite settings that merely could not be read.
  std::string current;
  if (auto data = readFile(path)) {
    current = std::move(*data);
  } else if (!Is(data.error(), ErrNotExist())) {
    return fail(data.error());
  }

  // Taken before the first change. If it fails the run ends, because the current settings could
  // not be brought back afterwards.
  auto saved = Snapshot(options.StateDir, kClaudeApp, "before-restore", {path});
  if (!saved) return fail(saved.error());
  out.result.Saved = *saved;

  // `existed` tells an original that was an empty file from no file at all, which the data alone
  // could not.
  auto reverted = RevertClaude(current, original->data, original->existed);
  if (!reverted) return fail(reverted.error());
  if (reverted->remove) {
    // A file that is already gone is the state wanted here, so it does not count as a failure.
    if (auto removed = removeFile(path); !removed && !Is(removed.error(), ErrNotExist()))
      return fail(removed.error());
    out.result.Removed.push_back(path);
    reporter.OK("Удалён файл, созданный программой: " + path);
  } else {
    if (auto written = WriteFileAtomic(path, reverted->data); !written)
      return fail(written.error());
    out.result.Restored.push_back(path);
    reporter.OK("trovane убран из настроек, ваши прежние значения возвращены: " + path);
  }
  reporter.OK("Текущие настройки на всякий случай сохранены: " + out.result.Saved);

  // The installer may be null here, unlike in ConfigureClaude: restoring needs only the files, and
  // without an installer just this hint is lost.
  if (options.Claude && options.Claude->Running())
    reporter.Warn("Claude Code сейчас открыт, перезапустите его");
  // Comes last because any failure above then leaves the original in the store, and the restore
  // can be run again.
  if (auto forgotten = ForgetOriginal(options.StateDir, kClaudeApp); !forgotten)
    return fail(forgotten.error());
  return out;
}

namespace {

// Closes the app once it has created its account, writes the bypass for that account and opens
// the app again. Ends at once, with the context's error, when the run is cancelled.
Status waitForAccount(const Context& ctx, ClaudeDesktopInstaller& installer,
                      const ClaudeDesktopDirs& dirs, const DesktopWait& wait, Reporter& reporter) {
  auto deadline = Context::Clock::now() + wait.limit;
  for (;;) {
    if (std::string account = ClaudeDesktopAccount(dirs); !account.empty()) {
      // Keeps the app from being closed the moment its account shows up. A cancel during this
      // sleep leaves the app open and the bypass unwritten.
      TRY(ctx.sleep(wait.settle));
      reporter.Step("Перезапускаю Claude Desktop с обходом разрешений…");
      // An app that is still open could overwrite the bypass, so a failed close skips it. The
      // status is still success, because the gateway settings were written earlier.
      if (auto closed = installer.Close(); !closed) {
        reporter.Warn("не удалось перезапустить Claude Desktop: " + closed.error().text());
        return {};
      }
      // The app may have rewritten its configuration while it closed.
      if (std::string again = ClaudeDesktopAccount(dirs); !again.empty()) account = again;
      // If the second look found no account, the one seen before the close is used.
      if (auto bypass = ApplyClaudeDesktopBypass(dirs, account); !bypass) {
        reporter.Warn("не удалось включить обход разрешений: " + bypass.error().text());
      } else {
        reporter.OK("Обход разрешений включён");
      }
      // Runs after a failed bypass too: the app was closed here, so it has to be opened again
      // either way.
      if (auto launched = installer.Launch(); !launched)
        reporter.Warn("не удалось открыть Claude Desktop, откройте его сами: " +
                      launched.error().text());
      return {};
    }
    // Checked after the look for an account, so even a limit of zero looks once. The wait can
    // overrun by part of a poll: with a limit of 10 s and a poll of 3 s it looks at 0, 3, 6, 9 and
    // 12 s, and gives up at 12.
    if (Context::Clock::now() >= deadline) {
      reporter.Warn("Continue так и не нажали, обход разрешений включится при следующей настройке");
      return {};
    }
    TRY(ctx.sleep(wait.poll));
  }
}

}  // namespace

ConfigureOutcome ConfigureClaudeDesktop(const Context& ctx, Reporter& reporter, Options options,
                                        const DesktopWait& wait) {
  if (!options.Desktop) return {.err = desktopUnavailable()};
  auto checked = checkKey(ctx, options, reporter);
  if (!checked) return {.err = checked.error()};
  const API& api = checked->api;
  if (!checked->lines.HasClaude())
    return {.err = Error(
                "Claude Desktop работает только с моделями Claude, а ваш ключ открывает только "
                "ChatGPT")};

  trovane::Result result{.Lines = checked->lines};
  ClaudeDesktopInstaller& installer = *options.Desktop;
  auto path = findOrInstallDesktop(ctx, installer, reporter);
  if (!path) return {.err = path.error()};
  result.App = OpenCodeApp{.Kind = "claudedesktop", .Path = *path};

  // The app holds its files while it runs and would write its own state over ours.
  if (installer.Running()) {
    // A refusal ends the run before the snapshot and the first write, so the settings stay as they
    // were.
    if (!options.confirm(
            "Claude Desktop сейчас открыт. Чтобы подключить ключ, его нужно "
            "перезапустить.\n\nПерезапустить сейчас? Claude закроется и откроется сам."))
      return {.err = UserError(
                  "настройка отменена: закройте Claude Desktop и нажмите «Настроить» ещё раз")};
    reporter.Step("Закрываю Claude Desktop…");
    if (auto closed = installer.Close(); !closed) return {.err = closed.error()};
  }

  ClaudeDesktopDirs dirs = installer.Dirs();
  reporter.Step("Сохраняю резервную копию настроек…");
  // Several files are about to change, so all of them are copied here in one snapshot.
  // ApplyClaudeDesktop can fail halfway and leave its earlier writes, and this copy holds the
  // state before them.
  auto backup = Snapshot(options.StateDir, kDesktopApp, "setup", dirs.Files());
  if (!backup) return {.err = Wrap("не удалось сделать резервную копию", backup.error())};
  result.Backup = *backup;
  reporter.OK("Копия настроек: " + result.Backup);

  reporter.Step("Включаю режим разработчика и шлюз trovane в Claude Desktop…");
  auto entry = ApplyClaudeDesktop(dirs, api.Base, api.Key);
  if (!entry) return {.err = Wrap("не удалось записать настройки Claude Desktop", entry.error())};
  result.ConfigFile = *entry;
  reporter.OK("Настройки записаны: " + result.ConfigFile);

  if (!options.SkipTest) {
    if (auto tested = probe(ctx, api, "trovane", result.Lines.ClaudeDefault, result, reporter);
        !tested)
      return {.result = std::move(result), .err = tested.error()};
  }

  // With an account already there, the bypass is written while the app is closed and one launch is
  // enough. Without one, the app has to be launched to create it, then closed for the bypass and
  // launched again, which waitForAccount does.
  if (std::string account = ClaudeDesktopAccount(dirs); !account.empty()) {
    if (auto bypass = ApplyClaudeDesktopBypass(dirs, account); !bypass)
      reporter.Warn("не удалось включить обход разрешений: " + bypass.error().text());
    reporter.Step("Открываю Claude Desktop…");
    if (auto launched = installer.Launch(); !launched)
      reporter.Warn("не удалось открыть Claude Desktop, откройте его сами: " +
                    launched.error().text());
    return {.result = std::move(result)};
  }

  // First start in the gateway mode: the account appears once the user presses "Continue".
  reporter.Step("Открываю Claude Desktop, нажмите в нём «Continue», программа подождёт…");
  // The wait follows even a failed launch, since the user can open the app by hand and the account
  // then appears all the same.
  if (auto launched = installer.Launch(); !launched)
    reporter.Warn("не удалось открыть Claude Desktop, откройте его сами и нажмите «Continue»");
  // Only a cancelled wait gives an error here; running out of time is a warning. The gateway
  // settings are written by now, so the result goes along.
  if (auto waited = waitForAccount(ctx, installer, dirs, wait, reporter); !waited)
    return {.result = std::move(result), .err = waited.error()};
  return {.result = std::move(result)};
}

RestoreOutcome RestoreClaudeDesktop(Reporter& reporter, Options options) {
  RestoreOutcome out;
  auto fail = [&](Error err) {
    out.err = std::move(err);
    return out;
  };
  if (!options.Desktop) return fail(desktopUnavailable());
  reporter.Step("Возвращаю настройки Claude Desktop как было…");
  ClaudeDesktopInstaller& installer = *options.Desktop;
  ClaudeDesktopDirs dirs = installer.Dirs();
  // Only the developer settings need an original, because the library entry is the program's own
  // and is simply dropped. Looking it up before the close means that a failure here does not
  // disturb an open app.
  auto original = OriginalFile(options.StateDir, kDesktopApp, dirs.devSettings());
  if (!original) return fail(original.error());

  // Remembered before the close, which changes the answer. Only an app that was open is opened
  // again at the end.
  bool wasRunning = installer.Running();
  if (wasRunning) {
    if (!options.confirm("Claude Desktop сейчас открыт. Чтобы вернуть настройки, его нужно "
                         "перезапустить.\n\nПерезапустить сейчас?"))
      return fail(UserError(
          "возврат отменён: закройте Claude Desktop и нажмите «Вернуть как было» ещё раз"));
    if (auto closed = installer.Close(); !closed) return fail(closed.error());
  }

  // Made after the close, so that it includes whatever the app wrote while closing.
  auto saved = Snapshot(options.StateDir, kDesktopApp, "before-restore", dirs.Files());
  if (!saved) return fail(saved.error());
  out.result.Saved = *saved;

  // Changes the files itself, where RevertClaude only returns a text, so Removed and Restored stay
  // empty for this app.
  if (auto reverted = RevertClaudeDesktop(dirs, original->data, original->existed); !reverted)
    return fail(reverted.error());
  reporter.OK("Шлюз trovane убран, Claude Desktop снова работает через аккаунт " +
              std::string(kAnthropicSiteName));
  reporter.OK("Текущие настройки на всякий случай сохранены: " + out.result.Saved);
  if (wasRunning) installer.Launch().ignoreError();  // the user can still open it by hand

  if (auto forgotten = ForgetOriginal(options.StateDir, kDesktopApp); !forgotten)
    return fail(forgotten.error());
  return out;
}

// When Close fails, its error is returned and Launch is not tried.
Status RestartClaudeDesktop(const Options& options) {
  if (!options.Desktop) return Fail(desktopUnavailable());
  TRY(options.Desktop->Close());
  return options.Desktop->Launch();
}

}  // namespace trovane
