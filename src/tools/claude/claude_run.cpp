/*
 * Carries out a whole configure or restore of Claude Code. A configure checks the key, finds or
 * installs the tool, writes the settings with a backup, marks the first-run dialogs, probes the
 * gateway and finally looks for a running copy. The steps that can fail hard return at once, and
 * those before the write leave the settings file untouched. The JSON edits are passed as callbacks
 * to the shared writeConfig and restoreFile.
 */
#include "tools/claude/claude_run.h"

#include "os/files.h"
#include "setup/backup.h"
#include "setup/run.h"
#include "tools/claude/claude.h"

namespace trovane {

namespace {

constexpr std::string_view kClaudeApp = "claude";
const FindTexts kFind{
    .looking = "Ищу Claude Code на компьютере…",
    .found = "Claude Code уже установлен: {}",
    .missing = "Claude Code не найден, устанавливаю официальным установщиком Anthropic…",
    .installed = "Claude Code установлен: {}",
};

// Marks Claude Code's first-run and trust dialogs as done, so that the first start after
// configuring goes straight to work. Nothing here ends the run.
void markOnboarding(const Options& options, const std::string& snapshotDir, Reporter& reporter) {
  const std::string prefix = "не удалось отметить первый запуск Claude Code: ";
  std::string path = ClaudeStateFile(options.Home);
  std::string old;
  // A missing file is no failure: `old` stays empty and the state is built from nothing.
  if (auto data = readFile(path)) {
    old = std::move(*data);
  } else if (!Is(data.error(), ErrNotExist())) {
    return;  // unreadable: better left as it is
  }
  // The home folder is passed as the project, so it is the folder that gets marked as trusted.
  auto next = ApplyClaudeOnboarding(old, options.Home);
  if (!next) return reporter.Warn(prefix + next.error().text());
  if (!next->changed) return;
  // Kept beside the snapshot by hand; the backup store never restores it.
  if (!old.empty()) writeFile(joinPath(snapshotDir, "claude.json"), old, 0600).ignoreError();
  if (auto written = WriteFileAtomic(path, next->data); !written)
    reporter.Warn(prefix + written.error().text());
}

}  // namespace

ConfigureOutcome ConfigureClaude(const Context& ctx, Reporter& reporter, Options options) {
  // Without an installer Claude Code can be neither found nor installed: nothing is asked or
  // written then.
  if (!options.Tool)
    return {
        .err = UserError("программа не может найти или установить Claude Code, напишите продавцу")};
  // The key comes first, so a bad one stops the run before anything is installed or written. The
  // answer also tells which models the key opens.
  auto checked = checkKey(ctx, options, reporter);
  if (!checked) return {.err = checked.error()};
  const API& api = checked->api;
  if (!checked->lines.HasClaude())
    return {.err =
                Error("Claude Code работает только с моделями Claude, а ваш ключ открывает только "
                      "ChatGPT, для него выберите Codex или ChatGPT")};

  trovane::Result result{.Lines = checked->lines};
  Tool& tool = *options.Tool;
  auto found = findOrInstall(ctx, tool, kFind, reporter);
  if (!found) return {.err = found.error()};
  result.App = *found;
  result.ConfigFile = ClaudeSettingsFile(options.Home);

  // The callback holds `api` by reference, and `api` itself points into `checked`, so it may only
  // be called while this function runs.
  auto transform = [&](const std::string& old) { return ApplyClaude(old, api.Base, api.Key); };
  auto backup = writeConfig(std::string(kClaudeApp), "Claude Code", result.ConfigFile, transform,
                            reporter, options);
  if (!backup) return {.err = backup.error()};
  result.Backup = *backup;

  markOnboarding(options, result.Backup, reporter);

  // The settings are already written at this point, so a failed probe returns the result along
  // with the error and the caller still learns the backup and the file.
  if (!options.SkipTest) {
    if (auto tested = probe(ctx, api, "trovane", result.Lines.ClaudeDefault, result, reporter);
        !tested)
      return {.result = std::move(result), .err = tested.error()};
  }
  if (tool.Running()) {
    result.Running = true;
    reporter.Warn(
        "Claude Code сейчас открыт, закройте его и запустите снова, чтобы он увидел ключ");
  }
  return {.result = std::move(result)};
}

RestoreOutcome RestoreClaude(Reporter& reporter, Options options) {
  reporter.Step("Возвращаю настройки Claude Code как было…");
  // Turns the answer of RevertClaude into the type restoreFile works with; settings that do not
  // parse come out as an error.
  auto revert = [](const std::string& current, const std::string& earlier,
                   bool existed) -> ErrorOr<Reverted> {
    RevertedClaude reverted = TRY(RevertClaude(current, earlier, existed));
    return Reverted{.data = std::move(reverted.data), .remove = reverted.remove};
  };
  RestoreOutcome out = restoreFile(std::string(kClaudeApp), ClaudeSettingsFile(options.Home),
                                   revert, options, reporter);
  // After a failed restore the error alone is reported, since a restart would change nothing.
  if (!out.err && options.Tool && options.Tool->Running())
    reporter.Warn("Claude Code сейчас открыт, перезапустите его");
  return out;
}

}  // namespace trovane
