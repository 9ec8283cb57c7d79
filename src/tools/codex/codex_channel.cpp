/*
 * Flips config.toml between two channels by rewriting a few lines at its top, then gives the chats
 * the matching provider, and can put both back from the reserve. Unless SwitchCodex hands over to
 * ConfigureCodex, it and ResetCodex keep one order: check, close the apps, take a snapshot, write
 * the settings, move the chats, reopen the apps. A missing sign-in or a damaged reserve is noticed
 * before the closing, so the apps keep running and the settings stay as they were. Once the
 * settings are written, a failure is returned together with the result so far, which holds the
 * snapshot.
 */
#include "tools/codex/codex_channel.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/json.h"
#include "base/text.h"
#include "os/files.h"
#include "setup/backup.h"
#include "setup/keytext.h"
#include "tools/codex/codex.h"
#include "tools/codex/codex_reserve.h"
#include "tools/codex/codex_run.h"
#include "tools/codex/codex_threads.h"

namespace trovane {

namespace {

// SwitchCodexConfig writes this mark, and parkedModel recognises it by the word and colon with the
// blanks left free, so the two must change together.
constexpr std::string_view kParkedMark = "# trovane: ";
constexpr std::string_view kSubscriptionProvider = "openai";

// What the line patterns count as white space.
size_t skipBlank(std::string_view s, size_t i) {
  while (i < s.size() && std::string_view(" \t\n\f\r").find(s[i]) != std::string_view::npos) ++i;
  return i;
}

// After optional blanks, a "#" and optional blanks: the rest of a comment line, or nothing.
std::optional<std::string_view> commentBody(std::string_view line) {
  size_t i = skipBlank(line, 0);
  if (i >= line.size() || line[i] != '#') return std::nullopt;
  // The view points into the line passed in. "  #  model = 1" gives "model = 1"; a bare "#" gives
  // an empty view, which still counts as a comment.
  return line.substr(skipBlank(line, i + 1));
}

// Whether `text` is `key`, optional blanks and "=".
bool assigns(std::string_view text, std::string_view key) {
  if (!text.starts_with(key)) return false;
  // A matching start is not enough: "model_provider_x = 1" begins with "model_provider", but the
  // next character is "_" and not "=", so it is refused.
  size_t i = skipBlank(text, key.size());
  return i < text.size() && text[i] == '=';
}

// The model line parked by a switch to the subscription, or nothing. Its key is read the way
// the model line's was, so that a line written with the key in quotes comes back too.
std::optional<std::string_view> parkedModel(std::string_view line) {
  auto body = commentBody(line);
  if (!body || !body->starts_with("trovane:")) return std::nullopt;
  // 8 is the length of "trovane:". The line '# trovane: model = "a"' gives 'model = "a"', ready to
  // go back into the file. The view is valid only as long as the line it came from.
  std::string_view rest = body->substr(skipBlank(*body, 8));
  if (tomlKey(rest) != "model") return std::nullopt;
  return rest;
}

bool commentedProvider(std::string_view line) {
  // Matches whichever provider the line names. SwitchCodexConfig drops these lines and writes its
  // own, so repeated switches leave one provider line instead of a growing pile.
  auto body = commentBody(line);
  return body && assigns(*body, "model_provider");
}

// The lines joined, without blank lines at either end.
std::string joinTrimmed(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  // Only whole empty lines at the ends go: "", "a", "", "b", "" joins to "\na\n\nb\n" and comes
  // back as "a\n\nb". A line holding spaces counts as content.
  size_t b = out.find_first_not_of('\n');
  if (b == std::string::npos) return {};
  return out.substr(b, out.find_last_not_of('\n') - b + 1);
}

// Runs `fn` when the scope ends.
struct AtExit {
  ReopenAfter fn;
  // Runs on every way out of the scope, early error returns included. A copy of the struct would
  // call the function a second time, so it is built in place and never copied.
  ~AtExit() {
    if (fn) fn();
  }
};

Error damaged(const Error& cause) {
  return UserError("резервная копия повреждена", cause);
}

// The reserve's thread id -> provider map; a missing file is an empty one.
ErrorOr<std::map<std::string, std::string>> reserveProviders(const std::string& dir) {
  std::map<std::string, std::string> providers;
  auto data = readFile(joinPath(dir, "providers.json"));
  if (!data) return providers;
  auto value = json::parse(*data);
  if (!value) return Fail(damaged(value.error()));
  const json::Object* object = value->object();
  if (!object) return Fail(damaged(Error("providers.json is not an object")));
  // A thread whose value is not a string is left out, so ResetCodex gives it the fallback
  // provider, as it does a thread that is not listed.
  for (const auto& [id, provider] : *object)
    if (const std::string* text = provider.string()) providers.emplace(id, *text);
  return providers;
}

}  // namespace

bool CodexSubscriptionAvailable(std::string_view home) {
  auto data = readFile(joinPath(CodexHome(home), "auth.json"));
  if (!data) return false;
  auto auth = json::parse(*data);
  if (!auth || !auth->object()) return false;
  // An API key login is refused even when tokens are still in the file. The mode is compared in
  // lower case, so "ApiKey" is refused too.
  if (asciiLower(auth->getString("auth_mode")) == "apikey") return false;
  const json::Value* tokens = auth->find("tokens");
  if (!tokens) return false;
  // One field with more than white space in it is enough. Whether the sign-in still works is not
  // asked here.
  for (std::string_view name : {"refresh_token", "access_token", "id_token", "account_id"})
    if (const json::Value* token = tokens->find(name))
      if (const std::string* text = token->string(); text && !trimSpace(*text).empty()) return true;
  return false;
}

std::string SwitchCodexConfig(std::string_view current, bool toKey) {
  TOMLParts parts = splitTOML(current);
  bool onKey = activeProvider(parts) == kCodexProvider;
  // Looked up before the loop because the live model line may stand above the parked one, and it
  // must already be known there that the parked line will take its place.
  bool hasParked = std::ranges::any_of(
      parts.head, [](const std::string& line) { return parkedModel(line).has_value(); });

  std::string providerLine = fmt::format("model_provider = \"{}\"", kCodexProvider);
  // The provider line goes first and the loop drops every other one, live or commented, so the key
  // cannot appear twice, which TOML forbids. It has to stay in the head: below a table header it
  // would belong to that table.
  std::vector<std::string> head{toKey ? providerLine : "# " + providerLine};
  for (const std::string& line : parts.head) {
    std::string key = tomlKey(trimSpace(line));
    auto parked = parkedModel(line);
    if (key == "model_provider" || commentedProvider(line)) continue;
    if (toKey) {
      if (parked) {
        head.emplace_back(*parked);
        continue;
      }
      // The parked model replaces the live one; keeping both would define "model" twice. With
      // nothing parked, the live line stays and serves the gateway as well.
      if (key == "model" && hasParked) continue;
    } else if (onKey) {
      if (parked) continue;  // only the model line in use now is parked
      if (key == "model") {
        // From the gateway, 'model = "a"' becomes '# trovane: model = "a"', and the switch back
        // restores it. When the gateway is not selected, neither branch applies: the live model
        // belongs to the other provider, and parking it would mix it up with the gateway's.
        head.push_back(std::string(kParkedMark) + std::string(trimSpace(line)));
        continue;
      }
    }
    head.push_back(line);
  }

  std::string out = joinTrimmed(head) + "\n";
  // Each table is trimmed and set off by one blank line, so switching back and forth does not add
  // blank lines to the file.
  for (const auto& table : parts.tables) out += "\n" + joinTrimmed(table) + "\n";
  return withLineEndsOf(std::move(out), current);
}

ErrorOr<ReopenAfter> closeCodexForChats(Reporter& reporter, const Options& options) {
  // The caller gets a callable function even when there was nothing to close, so it need not test
  // for that case.
  if (!options.Tool || !options.Tool->Running()) return ReopenAfter([] {});
  reporter.Step("Закрываю ChatGPT и Codex…");
  CloseResult closed = options.Tool->Close();
  // The reporter is held by reference, so the returned function must run before the reporter goes
  // away.
  ReopenAfter reopen = [&reporter, fn = closed.reopen] {
    if (!fn) return;
    if (Status reopened = fn(); !reopened)
      reporter.Warn("не удалось открыть ChatGPT заново, откройте его сами: " +
                    reopened.error().text());
  };
  // A failed close may have stopped some of the apps already, so they are reopened before the
  // error is returned.
  if (closed.err) {
    reopen();
    return Fail(*closed.err);
  }
  return reopen;
}

ConfigureOutcome SwitchCodex(const Context& ctx, bool toKey, Reporter& reporter, Options options) {
  // Has to come before the settings are written, since a reserve built later could hold the
  // changed file. A failure costs only the reset, so the switch goes on.
  if (Status reserved = EnsureCodexReserve(options.StateDir, options.Home); !reserved)
    reporter.Warn("не удалось сохранить резервную копию для «Сброса»: " + reserved.error().text());

  std::string path = CodexConfigFile(options.Home);
  std::string current;
  if (auto data = readFile(path)) {
    // A missing file counts as empty settings. Any other read error stops here, because going on
    // would replace the user's settings with almost nothing.
    current = std::move(*data);
  } else if (!Is(data.error(), ErrNotExist())) {
    return {.err = Wrap(fmt::format("не удалось прочитать {}", path), data.error())};
  }

  if (toKey) {
    auto key = CleanKey(options.Key);
    // An empty or unusable key in the options does not count as another key; the one stored in the
    // gateway's table then stays in use.
    bool otherKey = key && !key->empty() && *key != codexKeyToken(current);
    bool installed = !options.Tool || options.Tool->Find().has_value();
    // The light switch only edits top-level lines, so it needs a gateway table that is already
    // there with the right key. Otherwise the full configure writes it.
    if (!installed || !codexStateOf(current).hasKey || otherKey)
      return ConfigureCodex(ctx, reporter, std::move(options));
  } else if (!CodexSubscriptionAvailable(options.Home)) {
    return {
        .err = UserError(
            "подписка ChatGPT недоступна, войдите в ChatGPT в приложении и попробуйте ещё раз")};
  }

  Result result{.ConfigFile = path};
  auto reopen = closeCodexForChats(reporter, options);
  if (!reopen) return {.err = reopen.error()};
  // Destroyed when the function returns, so the apps start again only after the settings and the
  // chats have been dealt with.
  AtExit reopenLast{std::move(*reopen)};

  reporter.Step("Сохраняю резервную копию настроек…");
  auto snapshot = Snapshot(options.StateDir, kCodexBackup, "switch", {path});
  if (!snapshot) return {.err = Wrap("не удалось сделать резервную копию", snapshot.error())};
  result.Backup = *snapshot;

  std::string channel = toKey ? "trovane API" : "подписку ChatGPT";
  reporter.Step("Переключаю Codex на " + channel + "…");
  if (Status written = WriteFileAtomic(path, SwitchCodexConfig(current, toKey)); !written)
    return {.err = Wrap(fmt::format("не удалось записать {}", path), written.error())};
  reporter.OK("Настройки записаны: " + path);

  reporter.Step("Переношу все чаты на " + channel + "…");
  auto moved = MoveAllCodexThreads(CodexHome(options.Home), joinPath(result.Backup, "chats"),
                                   toKey ? kCodexProvider : kSubscriptionProvider);
  // The settings are already switched at this point, so the result goes back with the error and
  // the caller still learns where the backup is.
  if (!moved)
    return {.result = std::move(result),
            .err = Wrap("настройки переключены, но чаты не перенесены", moved.error())};
  // Chat files that could not be updated do not fail the switch; they are counted and left for
  // another try.
  if (!moved->failed.empty())
    reporter.Warn(
        fmt::format("не удалось обновить файлы чатов ({}), они заняты; переключите ещё раз",
                    moved->failed.size()));
  if (moved->moved > 0)
    reporter.OK(
        fmt::format("Чаты перенесены: {} (копия базы чатов: {})", moved->moved, moved->copy));
  if (moved->mended > 0) reporter.OK(fmt::format("Файлы чатов обновлены: {}", moved->mended));
  if (moved->history > 0) reporter.OK(historyReplacedText(moved->history));
  if (moved->moved == 0 && moved->mended == 0) reporter.OK("Все чаты уже были на " + channel);
  return {.result = std::move(result)};
}

RestoreOutcome ResetCodex(Reporter& reporter, Options options) {
  RestoreOutcome out;
  std::string dir = codexReserveDir(options.StateDir);
  auto manifestData = readFile(joinPath(dir, "manifest.json"));
  if (!manifestData) return {.err = UserError("резервной копии для сброса нет")};
  auto manifest = codexReserve::decode(*manifestData);
  if (!manifest) return {.err = damaged(manifest.error())};
  auto providers = reserveProviders(dir);
  if (!providers) return {.err = providers.error()};
  // Nothing and an empty string differ: nothing makes the reset delete the settings file, an empty
  // string writes an empty one.
  std::optional<std::string> saved;  // nothing: there was no settings file
  if (manifest->ConfigExisted) {
    auto data = readFile(joinPath(dir, "config.toml"));
    if (!data) return {.err = damaged(data.error())};
    saved = std::move(*data);
  }

  auto reopen = closeCodexForChats(reporter, options);
  if (!reopen) return {.err = reopen.error()};
  AtExit reopenLast{std::move(*reopen)};

  std::string path = CodexConfigFile(options.Home);
  reporter.Step("Сохраняю текущие настройки на всякий случай…");
  auto snapshot = Snapshot(options.StateDir, kCodexBackup, "before-reset", {path});
  if (!snapshot) return {.err = Wrap("не удалось сделать резервную копию", snapshot.error())};
  out.result.Saved = *snapshot;

  reporter.Step("Возвращаю настройки Codex из резервной копии…");
  if (saved) {
    if (Status written = WriteFileAtomic(path, *saved); !written)
      return {.result = out.result,
              .err = Wrap(fmt::format("не удалось записать {}", path), written.error())};
    out.result.Restored.push_back(path);
    reporter.OK("Восстановлен файл: " + path);
  } else if (Status removed = removeFile(path); removed) {
    out.result.Removed.push_back(path);
    reporter.OK("Удалён файл, созданный программой: " + path);
  } else if (!Is(removed.error(), ErrNotExist())) {
    return {.result = out.result,
            .err = Wrap(fmt::format("не удалось удалить {}", path), removed.error())};
  }

  reporter.Step("Возвращаю чаты к прежним провайдерам…");
  // For threads the reserve does not list, such as those started after it was made. If the
  // restored settings select "local", they go to "local"; with no provider line they go to
  // "openai".
  std::string fallback = activeProvider(splitTOML(saved.value_or("")));
  if (fallback.empty()) fallback = kSubscriptionProvider;
  std::string codexHome = CodexHome(options.Home);
  auto moved =
      setThreadProviders(codexHome, joinPath(*snapshot, "chats"), [&](const std::string& id) {
        auto it = providers->find(id);
        return it != providers->end() ? it->second : fallback;
      });
  if (!moved)
    return {.result = out.result, .err = Wrap("настройки возвращены, но чаты нет", moved.error())};
  if (!moved->failed.empty())
    reporter.Warn(
        fmt::format("не удалось обновить файлы чатов ({}), они заняты; нажмите «Сброс» ещё раз",
                    moved->failed.size()));
  reporter.OK(fmt::format("Чаты возвращены: {}", moved->moved));
  if (moved->mended > 0) reporter.OK(fmt::format("Файлы чатов обновлены: {}", moved->mended));
  if (moved->history > 0) reporter.OK(historyReplacedText(moved->history));
  reporter.OK("Текущие настройки сохранены: " + *snapshot);

  // The files still to mend stay recorded, so that pressing «Сброс» again updates them.
  if (Status forgotten = forgetMovedThreads(codexHome); !forgotten)
    reporter.Warn("не удалось убрать отметки перенесённых чатов: " + forgotten.error().text());
  // Comes last, so a reset that stopped earlier keeps the record of the original file. The reserve
  // itself is not deleted, so the reset can be run again.
  if (Status forgotten = ForgetOriginal(options.StateDir, kCodexBackup); !forgotten)
    return {.result = out.result, .err = forgotten.error()};
  return out;
}

}  // namespace trovane
