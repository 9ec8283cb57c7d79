#include "setup/run.h"

#include <fmt/format.h>

#include "base/text.h"
#include "os/files.h"
#include "setup/backup.h"
#include "setup/endpoints.h"
#include "setup/keystore.h"
#include "setup/models.h"
#include "setup/opencode.h"

namespace trovane {

ErrorOr<CheckedKey> checkKey(const Context& ctx, Options& options, Reporter& reporter) {
  options.Base = BaseAddress(options.Base, kPrimaryGateway);
  if (!options.HTTP) options.HTTP = http::NewClient(http::GatewayClientOptions());
  std::string key = TRY(CleanKey(options.Key));
  API api{.Base = options.Base, .Key = key, .HTTP = options.HTTP};

  reporter.Step("Проверяю ключ на сервере…");
  std::vector<std::string> ids = TRY(api.Models(ctx));
  trovane::Lines lines = LinesFromModelIDs(ids);
  size_t count = lines.Claude.size() + lines.GPT.size() + lines.Other.size();
  if (count == 0)
    return Fail(
        Error("ключ рабочий, но не открывает ни одной доступной модели, напишите продавцу"));
  reporter.OK(fmt::format("Ключ принят: {}, моделей: {}", lines.Product(), count));

  if (auto saved = SaveKey(options.StateDir, key); !saved)
    reporter.Warn("не удалось запомнить ключ: " + saved.error().text());
  return CheckedKey{std::move(api), std::move(lines)};
}

ErrorOr<std::string> writeConfig(const std::string& app, const std::string& title,
                                 const std::string& path, const Transform& transform,
                                 Reporter& reporter, const Options& options) {
  reporter.Step("Сохраняю резервную копию настроек…");
  std::string old;
  if (auto data = readFile(path)) {
    old = std::move(*data);
  } else if (!Is(data.error(), ErrNotExist())) {
    return Fail(Wrap(fmt::format("не удалось прочитать {}", path), data.error()));
  }

  auto next = transform(old);
  if (!next)
    return Fail(
        Wrapped(fmt::format("{}. Файл {} не изменён", next.error().text(), path), next.error()));

  auto snapshot = Snapshot(options.StateDir, app, "setup", {path});
  if (!snapshot) return Fail(Wrap("не удалось сделать резервную копию", snapshot.error()));
  reporter.OK(old.empty() ? std::string("Старых настроек не было")
                          : "Копия старых настроек: " + *snapshot);

  reporter.Step("Прописываю trovane в настройки " + title + "…");
  if (auto written = WriteFileAtomic(path, *next); !written)
    return Fail(Wrap(fmt::format("не удалось записать {}", path), written.error()));
  reporter.OK("Настройки записаны: " + path);
  return *snapshot;
}

Status probe(const Context& ctx, const API& api, const std::string& provider,
             const std::string& model, trovane::Result& result, Reporter& reporter) {
  std::string name = ModelDisplayName(model);
  reporter.Step("Пробный запрос к " + name + "…");
  auto reply = api.TestReply(ctx, provider, model);
  if (!reply)
    return Fail(UserError(
        "настройки записаны, но пробный запрос не прошёл: " + Short(reply.error()), reply.error()));
  result.Replies[model] = *reply;
  reporter.OK(fmt::format("{} ответила: {}", name, quote(shorten(*reply, 60))));
  return {};
}

RestoreOutcome restoreApp(const std::string& stateDir, const std::string& app,
                          const std::string& title, Reporter& reporter) {
  reporter.Step("Возвращаю настройки " + title + " как было…");
  RestoreOutcome out = Restore(stateDir, app);
  if (out.err) return out;
  for (const auto& path : out.result.Restored) reporter.OK("Восстановлен файл: " + path);
  for (const auto& path : out.result.Removed)
    reporter.OK("Удалён файл, созданный программой: " + path);
  reporter.OK("Текущие настройки на всякий случай сохранены: " + out.result.Saved);
  return out;
}

namespace {

constexpr const char* kCLIInstalled =
    "OpenCode для терминала установлен: команда opencode в новом окне терминала";

// Finds OpenCode for the terminal or installs it.
ErrorOr<OpenCodeApp> findOrInstallCLI(const Context& ctx, Installer& installer,
                                      Reporter& reporter) {
  if (auto cli = installer.FindCLI()) {
    reporter.OK("OpenCode для терминала уже установлен: " + cli->Path);
    return *cli;
  }
  reporter.Step("Устанавливаю OpenCode для терминала (CLI)…");
  OpenCodeApp cli = TRY(installer.InstallCLI(ctx, reporter));
  reporter.OK(kCLIInstalled);
  return cli;
}

ErrorOr<OpenCodeApp> findOrInstallDesktop(const Context& ctx, Installer& installer,
                                          Reporter& reporter) {
  reporter.Step("Ищу OpenCode на компьютере…");
  if (auto app = installer.Find()) {
    reporter.OK("OpenCode уже установлен: " + app->Path);
    return *app;
  }
  reporter.Step("OpenCode не найден, скачиваю и устанавливаю…");
  OpenCodeApp app = TRY(installer.Install(ctx, reporter));
  reporter.OK("OpenCode установлен: " + app.Path);
  return app;
}

ConfigureOutcome finishOpenCode(const Context& ctx, Reporter& reporter, const Options& options,
                                const CheckedKey& checked, trovane::Result result) {
  const trovane::Lines& lines = checked.lines;
  result.ConfigFile = OpenCodeConfigFile(OpenCodeConfigDir(options.Home));
  json::Object document = OpenCodeConfig(checked.api.Base, checked.api.Key, lines.Claude, lines.GPT,
                                         lines.Other, lines.ClaudeDefault, lines.GPTDefault);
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
    Status tested;
    if (lines.HasClaude())
      tested = probe(ctx, checked.api, "trovane", lines.ClaudeDefault, result, reporter);
    if (tested && lines.HasGPT())
      tested = probe(ctx, checked.api, "trovane-gpt", lines.GPTDefault, result, reporter);
    if (tested && !lines.HasClaude() && !lines.HasGPT() && !lines.Other.empty())
      tested = probe(ctx, checked.api, "trovane-models", lines.Other.front().ID, result, reporter);
    if (!tested) return {.result = std::move(result), .err = tested.error()};
  }

  if (options.OnlyCLI) {
    reporter.OK("Откройте новое окно терминала и запустите opencode");
  } else if (options.Installer->Running()) {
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
  Installer& installer = *options.Installer;

  if (options.OnlyCLI) {
    reporter.Step("Ищу OpenCode для терминала…");
    auto cli = findOrInstallCLI(ctx, installer, reporter);
    if (!cli) return {.err = cli.error()};
    result.App = result.CLI = *cli;
  } else {
    auto app = findOrInstallDesktop(ctx, installer, reporter);
    if (!app) return {.err = app.error()};
    result.App = *app;
    if (options.WithCLI) {
      auto cli = findOrInstallCLI(ctx, installer, reporter);
      if (!cli) return {.err = cli.error()};
      result.CLI = *cli;
    }
  }
  return finishOpenCode(ctx, reporter, options, *checked, std::move(result));
}

RestoreOutcome RestoreOpenCode(Reporter& reporter, Options options) {
  return restoreApp(options.StateDir, "opencode", "OpenCode", reporter);
}

}  // namespace trovane
