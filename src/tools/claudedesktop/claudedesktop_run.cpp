/*
 * Runs the connect, restore and restart of Claude Desktop on top of the tool carried in the
 * options. Connecting checks the key, finds or installs the app, closes it, saves a backup, writes
 * the gateway settings and only then opens the app. The permission bypass needs an account id, so
 * on a first start the run waits for the app to create one and restarts it. Restoring works from
 * the original kept under the same state folder and app name, and forgets it last.
 */
#include "tools/claudedesktop/claudedesktop_run.h"

#include "os/files.h"
#include "setup/backup.h"
#include "setup/run.h"
#include "tools/claudedesktop/claudedesktop.h"

namespace trovane {

namespace {

// Names this app's backups. Snapshot, OriginalFile and ForgetOriginal have to get the same name,
// or a restore would not look where the configure saved.
constexpr std::string_view kDesktopApp = "claudedesktop";
// Anthropic's site as users know it; Claude Desktop signs in there without the gateway.
constexpr std::string_view kAnthropicSiteName = "Claude.ai";

const FindTexts kFind{
    .looking = "Ищу Claude Desktop на компьютере…",
    .found = "Claude Desktop уже установлен: {}",
    .missing = "Claude Desktop не найден, устанавливаю…",
    .installed = "Claude Desktop установлен: {}",
};

// Where the platform has no Claude Desktop, its runs end before anything is asked or written.
Error desktopUnavailable() {
  return UserError("Claude Desktop в этой системе не поддерживается, подключить можно Claude Code");
}

// The run's Claude Desktop, or null where the platform has none.
std::shared_ptr<ClaudeDesktopTool> desktopOf(const Options& options) {
  return std::dynamic_pointer_cast<ClaudeDesktopTool>(options.Tool);
}

// Closes the app once it has created its account, writes the bypass for that account and opens
// the app again. Ends at once, with the context's error, when the run is cancelled.
Status waitForAccount(const Context& ctx, ClaudeDesktopTool& installer,
                      const ClaudeDesktopDirs& dirs, const DesktopWait& wait, Reporter& reporter) {
  // The account is looked for before the deadline is tested, so even a zero limit gets one look.
  auto deadline = Context::Clock::now() + wait.limit;
  for (;;) {
    if (std::string account = ClaudeDesktopAccount(dirs); !account.empty()) {
      // A cancel during this pause leaves the app open and the bypass unwritten.
      TRY(ctx.sleep(wait.settle));
      reporter.Step("Перезапускаю Claude Desktop с обходом разрешений…");
      // A failed close is only a warning, since the gateway settings are already in place. The
      // bypass is not written then, because the running app could write its own state over it.
      if (auto closed = installer.CloseApp(); !closed) {
        reporter.Warn("не удалось перезапустить Claude Desktop: " + closed.error().text());
        return {};
      }
      // The app may have rewritten its configuration while it closed.
      if (std::string again = ClaudeDesktopAccount(dirs); !again.empty()) account = again;
      // A failure here does not end the function: the app was closed by this run and still has to
      // be opened again below.
      if (auto bypass = ApplyClaudeDesktopBypass(dirs, account); !bypass) {
        reporter.Warn("не удалось включить обход разрешений: " + bypass.error().text());
      } else {
        reporter.OK("Обход разрешений включён");
      }
      if (auto launched = installer.Open(); !launched)
        reporter.Warn("не удалось открыть Claude Desktop, откройте его сами: " +
                      launched.error().text());
      return {};
    }
    // With the default times this comes after 10 minutes, at one look every 2 seconds about 300
    // looks. Running out of time counts as success, because the connection itself works without
    // the bypass.
    if (Context::Clock::now() >= deadline) {
      reporter.Warn("Continue так и не нажали, обход разрешений включится при следующей настройке");
      return {};
    }
    TRY(ctx.sleep(wait.poll));
  }
}

}  // namespace

// Errors before ApplyClaudeDesktop leave the app's settings as they were. Later ones return the
// result together with the error, so the caller still learns the backup and the file written.
ConfigureOutcome ConfigureClaudeDesktop(const Context& ctx, Reporter& reporter, Options options,
                                        const DesktopWait& wait) {
  std::shared_ptr<ClaudeDesktopTool> desktop = desktopOf(options);
  if (!desktop) return {.err = desktopUnavailable()};
  auto checked = checkKey(ctx, options, reporter);
  if (!checked) return {.err = checked.error()};
  const API& api = checked->api;
  // Tested before findOrInstall, so that a key without Claude models does not lead to an
  // installation that could not be used.
  if (!checked->lines.HasClaude())
    return {.err = Error(
                "Claude Desktop работает только с моделями Claude, а ваш ключ открывает только "
                "ChatGPT")};

  trovane::Result result{.Lines = checked->lines};
  ClaudeDesktopTool& installer = *desktop;
  auto found = findOrInstall(ctx, installer, kFind, reporter);
  if (!found) return {.err = found.error()};
  result.App = *found;

  // The app holds its files while it runs and would write its own state over ours.
  if (installer.Running()) {
    // A refusal ends the run before the backup and before any setting is written.
    if (!options.confirm(
            "Claude Desktop сейчас открыт. Чтобы подключить ключ, его нужно "
            "перезапустить.\n\nПерезапустить сейчас? Claude закроется и откроется сам."))
      return {.err = UserError(
                  "настройка отменена: закройте Claude Desktop и нажмите «Настроить» ещё раз")};
    reporter.Step("Закрываю Claude Desktop…");
    if (auto closed = installer.CloseApp(); !closed) return {.err = closed.error()};
  }

  // Asked only after findOrInstall: on Windows the folders depend on which form of the app is
  // installed, and before an installation that is not settled.
  ClaudeDesktopDirs dirs = installer.Dirs();
  reporter.Step("Сохраняю резервную копию настроек…");
  // Taken once the app is closed and before the first write, so the copy holds the settings as the
  // app left them. Without a copy nothing is written.
  auto backup = Snapshot(options.StateDir, kDesktopApp, "setup", dirs.Files());
  if (!backup) return {.err = Wrap("не удалось сделать резервную копию", backup.error())};
  result.Backup = *backup;
  reporter.OK("Копия настроек: " + result.Backup);

  reporter.Step("Включаю режим разработчика и шлюз trovane в Claude Desktop…");
  // A failure may leave part of the settings written; the snapshot above is already on disk by
  // then.
  auto entry = ApplyClaudeDesktop(dirs, api.Base, api.Key);
  if (!entry) return {.err = Wrap("не удалось записать настройки Claude Desktop", entry.error())};
  result.ConfigFile = *entry;
  reporter.OK("Настройки записаны: " + result.ConfigFile);

  if (!options.SkipTest) {
    // A failed test does not undo the settings. The run stops with the app closed, and the result
    // carries what was done so far.
    if (auto tested = probe(ctx, api, "trovane", result.Lines.ClaudeDefault, result, reporter);
        !tested)
      return {.result = std::move(result), .err = tested.error()};
  }

  // An account from an earlier start means there is nothing to wait for. The app is still closed
  // here, so the bypass can be written at once and one opening is enough.
  if (std::string account = ClaudeDesktopAccount(dirs); !account.empty()) {
    if (auto bypass = ApplyClaudeDesktopBypass(dirs, account); !bypass)
      reporter.Warn("не удалось включить обход разрешений: " + bypass.error().text());
    reporter.Step("Открываю Claude Desktop…");
    if (auto launched = installer.Open(); !launched)
      reporter.Warn("не удалось открыть Claude Desktop, откройте его сами: " +
                    launched.error().text());
    return {.result = std::move(result)};
  }

  // First start in the gateway mode: the account appears once the user presses "Continue".
  reporter.Step("Открываю Claude Desktop, нажмите в нём «Continue», программа подождёт…");
  // The wait goes on even when the launch fails, since the user can open the app by hand and the
  // account will appear all the same.
  if (auto launched = installer.Open(); !launched)
    reporter.Warn("не удалось открыть Claude Desktop, откройте его сами и нажмите «Continue»");
  if (auto waited = waitForAccount(ctx, installer, dirs, wait, reporter); !waited)
    return {.result = std::move(result), .err = waited.error()};
  return {.result = std::move(result)};
}

RestoreOutcome RestoreClaudeDesktop(Reporter& reporter, Options options) {
  RestoreOutcome out;
  // Returns a copy of `out` with the error set, so a failure after the snapshot still tells where
  // the current settings were saved.
  auto fail = [&](Error err) {
    out.err = std::move(err);
    return out;
  };
  std::shared_ptr<ClaudeDesktopTool> desktop = desktopOf(options);
  if (!desktop) return fail(desktopUnavailable());
  reporter.Step("Возвращаю настройки Claude Desktop как было…");
  ClaudeDesktopTool& installer = *desktop;
  ClaudeDesktopDirs dirs = installer.Dirs();
  // Read before the app is closed: when the original cannot be had, the run ends without
  // disturbing a running app.
  auto original = OriginalFile(options.StateDir, kDesktopApp, dirs.devSettings());
  if (!original) return fail(original.error());

  bool wasRunning = installer.Running();
  if (wasRunning) {
    if (!options.confirm("Claude Desktop сейчас открыт. Чтобы вернуть настройки, его нужно "
                         "перезапустить.\n\nПерезапустить сейчас?"))
      return fail(UserError(
          "возврат отменён: закройте Claude Desktop и нажмите «Вернуть как было» ещё раз"));
    if (auto closed = installer.CloseApp(); !closed) return fail(closed.error());
  }

  // Keeps the settings as they are now, changes made since the setup included, before the revert
  // alters them.
  auto saved = Snapshot(options.StateDir, kDesktopApp, "before-restore", dirs.Files());
  if (!saved) return fail(saved.error());
  out.result.Saved = *saved;

  if (auto reverted = RevertClaudeDesktop(dirs, original->data, original->existed); !reverted)
    return fail(reverted.error());
  reporter.OK("Шлюз trovane убран, Claude Desktop снова работает через аккаунт " +
              std::string(kAnthropicSiteName));
  reporter.OK("Текущие настройки на всякий случай сохранены: " + out.result.Saved);
  // Opened again only if this run closed it; an app that was not running stays closed.
  if (wasRunning) installer.Open().ignoreError();  // the user can still open it by hand

  // Comes last on purpose: if the revert fails, the original is still there for another try.
  if (auto forgotten = ForgetOriginal(options.StateDir, kDesktopApp); !forgotten)
    return fail(forgotten.error());
  return out;
}

Status RestartClaudeDesktop(const Options& options) {
  std::shared_ptr<ClaudeDesktopTool> desktop = desktopOf(options);
  if (!desktop) return Fail(desktopUnavailable());
  // A failed close returns here, so no second start is attempted over an app that is still
  // running.
  TRY(desktop->CloseApp());
  return desktop->Open();
}

}  // namespace trovane
