#include "setup/run.h"

#include <fmt/format.h>

#include <optional>

#include "base/text.h"
#include "os/files.h"
#include "setup/backup.h"
#include "setup/endpoints.h"
#include "setup/keystore.h"
#include "setup/models.h"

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
  std::optional<std::string> before;  // nothing: no file
  if (auto data = readFile(path)) {
    before = std::move(*data);
  } else if (!Is(data.error(), ErrNotExist())) {
    return Fail(Wrap(fmt::format("не удалось прочитать {}", path), data.error()));
  }
  const std::string old = before.value_or("");

  auto next = transform(old);
  if (!next)
    return Fail(
        Wrapped(fmt::format("{}. Файл {} не изменён", next.error().text(), path), next.error()));

  auto snapshot = Snapshot(options.StateDir, app, "setup", {path});
  if (!snapshot) return Fail(Wrap("не удалось сделать резервную копию", snapshot.error()));
  reporter.OK(old.empty() ? std::string("Старых настроек не было")
                          : "Копия старых настроек: " + *snapshot);
  // Without the note a restore still takes the program's entries out; it only cannot tell that
  // the file may go back byte for byte, so a failure here is not worth stopping the run.
  NoteWrite(options.StateDir, app, path, before, *next).ignoreError();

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

ErrorOr<Installation> findOrInstall(const Context& ctx, Tool& tool, const FindTexts& texts,
                                    Reporter& reporter) {
  if (!texts.looking.empty()) reporter.Step(texts.looking);
  if (auto found = tool.Find()) {
    reporter.OK(fmt::format(fmt::runtime(texts.found), found->Path));
    return *found;
  }
  // A tool the user installs is only reported missing: nothing is downloaded for it.
  if (!tool.InstallCommand().empty())
    reporter.Warn(tool.Name() + " не найден");
  else
    reporter.Step(texts.missing);
  Installation installed = TRY(tool.Install(ctx, reporter));
  reporter.OK(fmt::format(fmt::runtime(texts.installed), installed.Path));
  return installed;
}

RestoreOutcome restoreFile(const std::string& app, const std::string& path, const Revert& revert,
                           const Options& options, Reporter& reporter) {
  RestoreOutcome out;
  auto earlier = OriginalFile(options.StateDir, app, path);
  if (!earlier) return {.err = earlier.error()};

  std::optional<std::string> current;  // nothing: no file
  if (auto data = readFile(path)) {
    current = std::move(*data);
  } else if (!Is(data.error(), ErrNotExist())) {
    return {.err = Wrap(fmt::format("не удалось прочитать {}", path), data.error())};
  }

  auto snapshot = Snapshot(options.StateDir, app, "before-restore", {path});
  if (!snapshot) return {.err = Wrap("не удалось сделать резервную копию", snapshot.error())};
  out.result.Saved = *snapshot;

  // A file that nobody but the program changed since the first backup goes back byte for byte:
  // its layout, order and line ends included. Otherwise only the program's entries are undone,
  // so that the user's later changes stay.
  ErrorOr<Reverted> reverted =
      OnlyOurWrites(options.StateDir, app, path, current)
          ? ErrorOr<Reverted>(Reverted{.data = earlier->data, .remove = !earlier->existed})
          : revert(current.value_or(""), earlier->data, earlier->existed);
  if (!reverted) return {.err = reverted.error()};
  if (reverted->remove) {
    if (Status removed = removeFile(path); !removed && !Is(removed.error(), ErrNotExist()))
      return {.err = Wrap(fmt::format("не удалось удалить {}", path), removed.error())};
    out.result.Removed.push_back(path);
    reporter.OK("Удалён файл, созданный программой: " + path);
  } else {
    if (Status written = WriteFileAtomic(path, reverted->data); !written)
      return {.err = Wrap(fmt::format("не удалось записать {}", path), written.error())};
    out.result.Restored.push_back(path);
    reporter.OK("trovane убран из настроек, ваши прежние значения возвращены: " + path);
  }
  reporter.OK("Текущие настройки на всякий случай сохранены: " + *snapshot);

  if (Status forgotten = ForgetOriginal(options.StateDir, app); !forgotten)
    return {.result = std::move(out.result), .err = forgotten.error()};
  return out;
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

}  // namespace trovane
