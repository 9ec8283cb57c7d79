/*
 * Connects OpenCode to the gateway in a fixed order: the key is checked first, then the programs
 * are found or installed, and only then is the settings file merged, probed and reported on. The
 * desktop application and the terminal CLI use the same settings file, so both kinds of run end in
 * one finishing step. An error stops the run where it happens. Restoring and restarting are
 * separate entry points.
 */
#include "tools/opencode/opencode_run.h"

#include "setup/run.h"
#include "tools/opencode/opencode.h"

namespace trovane {

namespace {

constexpr const char* kCLIInstalled =
    "OpenCode для терминала установлен: команда opencode в новом окне терминала";

const FindTexts kDesktopFind{
    .looking = "Ищу OpenCode на компьютере…",
    .found = "OpenCode уже установлен: {}",
    .missing = "OpenCode не найден, скачиваю и устанавливаю…",
    .installed = "OpenCode установлен: {}",
};

// Only a run for the terminal alone says that it looks.
FindTexts cliFind(bool alone) {
  return {.looking = alone ? "Ищу OpenCode для терминала…" : "",
          .found = "OpenCode для терминала уже установлен: {}",
          .missing = "Устанавливаю OpenCode для терминала (CLI)…",
          .installed = kCLIInstalled};
}

ConfigureOutcome finishOpenCode(const Context& ctx, Reporter& reporter, const Options& options,
                                const CheckedKey& checked, trovane::Result result) {
  const trovane::Lines& lines = checked.lines;
  result.ConfigFile = OpenCodeConfigFile(OpenCodeConfigDir(options.Home));
  json::Object document = OpenCodeConfig(checked.api.Base, checked.api.Key, lines.Claude, lines.GPT,
                                         lines.Other, lines.ClaudeDefault, lines.GPTDefault);
  // Only a damaged old file is replaced, by merging again from empty text. Success and errors of
  // another kind are returned as they are, so those errors never lead to a fresh file here.
  auto transform = [&](const std::string& old) -> ErrorOr<std::string> {
    auto merged = ApplyOpenCode(old, document);
    if (merged || !Is(merged.error(), ErrOpenCodeDamaged())) return merged;
    reporter.Warn(
        "Файл настроек OpenCode повреждён, записываю новый. Старый файл останется в резервной "
        "копии");
    return ApplyOpenCode("", document);
  };
  auto backup =
      writeConfig("opencode", "OpenCode", result.ConfigFile, transform, reporter, options);
  if (!backup) return {.err = backup.error()};
  result.Backup = *backup;

  if (!options.SkipTest) {
    // A default Status counts as success, so the first probe that applies runs, and a failed one
    // skips those after it. With Claude and GPT lines two probes run; with just three other models
    // one runs, on the first of them.
    Status tested;
    if (lines.HasClaude())
      tested = probe(ctx, checked.api, "trovane", lines.ClaudeDefault, result, reporter);
    if (tested && lines.HasGPT())
      tested = probe(ctx, checked.api, "trovane-gpt", lines.GPTDefault, result, reporter);
    if (tested && !lines.HasClaude() && !lines.HasGPT() && !lines.Other.empty())
      tested = probe(ctx, checked.api, "trovane-models", lines.Other.front().ID, result, reporter);
    // The settings are already written at this point, so the result goes back with the error and
    // still carries the file's path and the backup.
    if (!tested) return {.result = std::move(result), .err = tested.error()};
  }

  if (options.OnlyCLI) {
    reporter.OK("Откройте новое окно терминала и запустите opencode");
  } else if (options.Tool->Running()) {
    result.Running = true;
    reporter.Warn(
        "OpenCode сейчас открыт, его нужно перезапустить, чтобы он увидел новые настройки");
  }
  return {.result = std::move(result)};
}

}  // namespace

ConfigureOutcome ConfigureOpenCode(const Context& ctx, Reporter& reporter, Options options) {
  auto checked = checkKey(ctx, options, reporter);
  if (!checked) return {.err = checked.error()};
  trovane::Result result{.Lines = checked->lines};
  // The terminal form is the companion of the desktop row and the tool of its own row.
  Tool& cliTool = options.CLI ? *options.CLI : *options.Tool;

  if (options.OnlyCLI) {
    auto cli = findOrInstall(ctx, cliTool, cliFind(true), reporter);
    if (!cli) return {.err = cli.error()};
    // One installation fills both fields, as this run looks for no desktop application.
    result.App = result.CLI = *cli;
  } else {
    auto app = findOrInstall(ctx, *options.Tool, kDesktopFind, reporter);
    if (!app) return {.err = app.error()};
    result.App = *app;
    if (options.WithCLI) {
      auto cli = findOrInstall(ctx, cliTool, cliFind(false), reporter);
      if (!cli) return {.err = cli.error()};
      result.CLI = *cli;
    }
  }
  return finishOpenCode(ctx, reporter, options, *checked, std::move(result));
}

RestoreOutcome RestoreOpenCode(Reporter& reporter, Options options) {
  return restoreApp(options.StateDir, "opencode", "OpenCode", reporter);
}

// Launches only after a close without an error; otherwise that error is returned and nothing is
// opened.
Status RestartOpenCode(Tool& tool, const Installation& found) {
  CloseResult closed = tool.Close();
  if (closed.err) return Fail(*closed.err);
  return tool.Launch(found);
}

}  // namespace trovane
