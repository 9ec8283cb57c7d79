// The Codex runs in a temporary home against the fake gateway, with a fake installer that can
// be open or closed, and a real chat database: configure, the restart question, restore, and
// the reserve that the first configure makes.
#include <gtest/gtest.h>

#include <filesystem>

#include "codex_store.h"
#include "fake_codex_installer.h"
#include "fake_gateway.h"
#include "os/files.h"
#include "recording_reporter.h"
#include "scoped_env.h"
#include "setup/backup.h"
#include "subprocess.h"
#include "tools/codex/codex.h"
#include "tools/codex/codex_reserve.h"
#include "tools/codex/codex_run.h"
#include "tools/codex/codex_threads.h"

namespace trovane {
namespace {

using testing::FakeCodexInstaller;
using testing::FakeGateway;
using testing::FakeGatewayOptions;
using testing::RecordingReporter;

// Each test gets a fresh fixture, so folders, the gateway, the installer and the recorded
// questions are not shared between tests. Members are initialised in declaration order: home comes
// before codexHome, and codexHome before dbPath and configFile, which are built from it. The
// constructor writes nothing under .codex, so a test that skips makeChats starts without a Codex
// folder.
class CodexRun : public ::testing::Test {
 protected:
  testing::TempDir home, state;
  // The tests expect Codex's files under the temporary home, so a CODEX_HOME from the developer's
  // own shell must not redirect them.
  testing::ScopedEnv codexHomeEnv{"CODEX_HOME", std::nullopt};
  // One Claude and one GPT model: the key check then reports both families and a count of 2, and
  // the trial request goes to the GPT one.
  FakeGateway gateway{FakeGatewayOptions{.models = {"claude-sonnet-4-6", "gpt-6-luna"}}};
  std::shared_ptr<FakeCodexInstaller> installer = std::make_shared<FakeCodexInstaller>();
  RecordingReporter reporter;
  std::vector<std::string> questions;
  std::optional<bool> answer;  // nothing: no question expected
  std::string codexHome = joinPath(home.str(), ".codex");
  std::string dbPath = joinPath(codexHome, "state_5.sqlite");
  std::string configFile = joinPath(codexHome, "config.toml");

  // The installer is shared, not copied, so a test can still change its state after calling this.
  // Confirm captures the fixture, so the options must not outlive it. SkipTest is left at its
  // default, with which the trial request is sent.
  Options options() {
    return Options{.Base = gateway.base(),
                   .Key = "tr_sk_testkey123",
                   .Home = home.str(),
                   .StateDir = state.str(),
                   .Tool = installer,
                   .Confirm = [this](const std::string& q) {
                     // The question is stored before the check, so an unexpected one also shows up
                     // in `questions`. The check is an EXPECT because ASSERT cannot be used in a
                     // function that returns a value; the run then goes on as if the user had
                     // refused.
                     questions.push_back(q);
                     EXPECT_TRUE(answer.has_value()) << "unexpected question: " << q;
                     return answer.value_or(false);
                   }};
  }
  // Two chats of the user's subscription.
  void makeChats() {
    // A failing ASSERT here leaves just this helper, not the calling test, which would carry on
    // with half-made chats.
    ASSERT_TRUE(makeDirAll(codexHome, 0700));
    ASSERT_TRUE(testing::makeCodexStateDB(dbPath));
    // A chat's provider is kept in two places: its database row and the first line of its rollout
    // file. Both start as "openai" so that they agree.
    for (std::string id : {"t1", "t2"})
      ASSERT_TRUE(writeFile(joinPath(codexHome, id + ".jsonl"),
                            testing::rolloutFirstLine(id, "openai") + "\n"));
    ASSERT_TRUE(
        testing::addCodexThreads(dbPath, {{"t1", "openai", joinPath(codexHome, "t1.jsonl")},
                                          {"t2", "openai", joinPath(codexHome, "t2.jsonl")}}));
  }
  // A failed read is reported and gives an empty map, which equals neither of the two states
  // below. A null provider stays distinct from a missing chat because the value is optional.
  std::map<std::string, std::optional<std::string>> providers() {
    auto read = testing::readCodexProviders(dbPath);
    EXPECT_TRUE(read.has_value());
    return read ? read->byId : std::map<std::string, std::optional<std::string>>{};
  }
  using Providers = std::map<std::string, std::optional<std::string>>;
  static inline const Providers kOnSubscription{{"t1", "openai"}, {"t2", "openai"}};
  static inline const Providers kOnGateway{{"t1", "trovane"}, {"t2", "trovane"}};
};

TEST_F(CodexRun, ClosedCodexMovesChatsWithoutAsking) {
  makeChats();
  std::string userFile = "model = \"o3\"\n\n[profiles.work]\nmodel = \"gpt-5\"\n";
  ASSERT_TRUE(writeFile(configFile, userFile));

  // The installer is not running here, so the chats can be moved at once and `answer` stays unset:
  // a question would fail the test.
  ConfigureOutcome out = ConfigureCodex(Context(), reporter, options());
  ASSERT_FALSE(out.err) << out.err->text();
  ASSERT_TRUE(out.result);
  const Result& r = *out.result;
  // The full list fixes the order of the run: the key is checked before anything is searched for,
  // the backup is taken before the settings are written, and the chats move last, after the trial
  // request. Paths come from r.Backup because the backup folder's name is not known beforehand.
  std::vector<std::string> want = {
      "step: Проверяю ключ на сервере…",
      "ok: Ключ принят: Claude + ChatGPT, моделей: 2",
      "step: Ищу Codex на компьютере…",
      "ok: Codex уже установлен: /usr/bin/codex",
      "step: Сохраняю резервную копию настроек…",
      "ok: Копия старых настроек: " + r.Backup,
      "step: Прописываю trovane в настройки Codex…",
      "ok: Настройки записаны: " + configFile,
      "step: Пробный запрос к GPT-6 Luna…",
      "ok: GPT-6 Luna ответила: \"" + r.Replies.at("gpt-6-luna") + "\"",
      "step: Переношу старые чаты на ключ (2)…",
      "ok: Старые чаты перенесены на ключ: 2 (копия базы чатов: " +
          joinPath(joinPath(r.Backup, "chats"), "state_5.sqlite") + ")",
  };
  EXPECT_EQ(reporter.lines(), want);
  EXPECT_TRUE(questions.empty());
  EXPECT_FALSE(r.Running);
  EXPECT_EQ(r.App, (Installation{InstallKind("codex"), "/usr/bin/codex"}));
  EXPECT_EQ(r.ConfigFile, configFile);
  // The expected text comes from ApplyCodex itself, so this checks that its result for the user's
  // file is what lands on disk, not how that result is laid out.
  EXPECT_EQ(readFile(configFile).value_or(""),
            ApplyCodex(userFile, gateway.base(), "tr_sk_testkey123", "gpt-6-luna"));
  EXPECT_EQ(providers(), kOnGateway);
  // The trial request is the last one the gateway sees, so moving the chats afterwards sends it
  // nothing.
  EXPECT_EQ(gateway.requests().back().path, "/v1/responses");
  EXPECT_TRUE(HasCodexReserve(state.str()));
  // The reserve must hold the file from before the write; taken later, it would hold the gateway
  // settings.
  EXPECT_EQ(readFile(joinPath(codexReserveDir(state.str()), "config.toml")).value_or(""), userFile);

  // Restore: the user's values come back, and so do the chats.
  RecordingReporter restoreReporter;
  // A separate reporter keeps the restore's lines apart, so they too can be compared as a whole
  // list.
  RestoreOutcome back = RestoreCodex(restoreReporter, options());
  ASSERT_FALSE(back.err) << back.err->text();
  EXPECT_EQ(readFile(configFile).value_or(""), userFile);
  EXPECT_EQ(back.result.Restored, std::vector<std::string>{configFile});
  std::vector<std::string> restoreWant = {
      "step: Возвращаю настройки Codex как было…",
      "ok: trovane убран из настроек, ваши прежние значения возвращены: " + configFile,
      "ok: Текущие настройки на всякий случай сохранены: " + back.result.Saved,
      "step: Возвращаю старые чаты обратно (2)…",
      "ok: Чаты возвращены обратно: 2 (копия базы чатов: " +
          joinPath(joinPath(back.result.Saved, "chats"), "state_5.sqlite") + ")",
  };
  EXPECT_EQ(restoreReporter.lines(), restoreWant);
  EXPECT_EQ(providers(), kOnSubscription);
  // A finished restore leaves no stored original behind, so a later configure can take a new one
  // from the user's current file.
  EXPECT_FALSE(originalDir(state.str(), "codex").has_value());
  EXPECT_TRUE(questions.empty());
}

TEST_F(CodexRun, OpenAndAnsweredNo) {
  makeChats();
  installer->running = true;
  answer = false;
  ConfigureOutcome out = ConfigureCodex(Context(), reporter, options());
  // Refusing the restart is not an error: the settings are written all the same, and just the move
  // of the chats is left out, with a warning as the last line.
  ASSERT_FALSE(out.err) << out.err->text();
  EXPECT_TRUE(out.result->Running);
  EXPECT_EQ(questions,
            std::vector<std::string>{
                "ChatGPT или Codex сейчас открыт. Чтобы старые чаты (2) появились в списке, его "
                "нужно перезапустить.\n\nПерезапустить сейчас? Приложение ChatGPT закроется и "
                "откроется само, чаты сохранятся. Codex в терминале нужно будет открыть заново."});
  EXPECT_EQ(reporter.lines().back(),
            "warn: старые чаты не перенесены: приложение не перезапущено. Новые чаты работают как "
            "настроено; запустите настройку ещё раз, когда будет удобно");
  EXPECT_TRUE(CodexConnected(home.str()));
  EXPECT_EQ(providers(), kOnSubscription);
  EXPECT_EQ(installer->closes, 0);
}

TEST_F(CodexRun, OpenAndAnsweredYesClosesBeforeTheDatabase) {
  makeChats();
  installer->name = "ChatGPT";
  installer->path = "shell:AppsFolder\\OpenAI.Codex_abc!App";
  installer->running = true;
  answer = true;
  // The callbacks take a snapshot of the providers at both moments. Still "openai" at the close
  // and already "trovane" at the reopening proves that the whole move lies between the two. They
  // capture locals by reference, so they must not be called after the test body ends.
  Providers atClose, atReopen;
  installer->onClose = [&] { atClose = providers(); };
  installer->onReopen = [&] { atReopen = providers(); };
  ConfigureOutcome out = ConfigureCodex(Context(), reporter, options());
  ASSERT_FALSE(out.err) << out.err->text();
  EXPECT_EQ(atClose, kOnSubscription);
  EXPECT_EQ(atReopen, kOnGateway);
  EXPECT_EQ(installer->reopens, 1);
  EXPECT_FALSE(out.result->Running);
  EXPECT_EQ(out.result->App.Kind, InstallKind("chatgpt"));
  auto lines = reporter.lines();
  // Index 2 is the first line after the two of the key check. The name in it follows the
  // installation found, here ChatGPT instead of Codex.
  EXPECT_EQ(lines[2], "step: Ищу ChatGPT на компьютере…");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "step: Закрываю ChatGPT и Codex…"), lines.end());
}

TEST_F(CodexRun, CloseOrReopenFails) {
  makeChats();
  installer->running = true;
  answer = true;
  // A failed close stops the move, since the database must not be changed under an open program.
  // The configure itself still succeeds and puts the error's text into the warning.
  installer->closeError = UserError("Codex всё ещё открыт, закройте его вручную");
  ConfigureOutcome out = ConfigureCodex(Context(), reporter, options());
  ASSERT_FALSE(out.err);
  EXPECT_EQ(reporter.lines().back(),
            "warn: старые чаты не перенесены: Codex всё ещё открыт, закройте его вручную");
  EXPECT_EQ(installer->reopens, 1);  // what was closed is opened again
  EXPECT_TRUE(out.result->Running);
  EXPECT_EQ(providers(), kOnSubscription);

  installer->closeError.reset();
  // The settings now already point at the gateway but the chats do not, so this run tries the move
  // again. A failed reopening comes after the move, so the chats stay moved and the user is just
  // asked to open the program by hand.
  installer->reopenError = Error("explorer.exe: нет такого файла");
  RecordingReporter second;
  out = ConfigureCodex(Context(), second, options());
  ASSERT_FALSE(out.err);
  EXPECT_EQ(second.lines().back(),
            "warn: не удалось открыть ChatGPT заново, откройте его сами: explorer.exe: нет "
            "такого файла");
  EXPECT_EQ(providers(), kOnGateway);
}

// Configure mends only the rollout files an earlier move recorded as not updated. A file that
// no record names is not read, even one naming the old provider (which used to cost a restart
// question on every configure); pending files wait while Codex is open instead of asking.
TEST_F(CodexRun, ConfigureRetriesOnlyPendingRolloutFiles) {
  makeChats();
  Options opts = options();
  // Without the trial request, "Настройки записаны" is the last line whenever there is nothing to
  // do for the chats, which the check on the open run below relies on.
  opts.SkipTest = true;
  ASSERT_FALSE(ConfigureCodex(Context(), reporter, opts).err);
  ASSERT_EQ(providers(), kOnGateway);
  std::string t1 = joinPath(codexHome, "t1.jsonl");
  std::string stale = testing::rolloutFirstLine("t1", "openai") + "\n";
  // The old provider is put back by hand, so the file disagrees with the database while the record
  // lists nothing as pending.
  ASSERT_TRUE(writeFile(t1, stale));

  installer->running = true;  // no answer is set: a question fails the test
  RecordingReporter open;
  ConfigureOutcome out = ConfigureCodex(Context(), open, opts);
  ASSERT_FALSE(out.err) << out.err->text();
  EXPECT_TRUE(out.result->Running);
  EXPECT_EQ(open.lines().back(), "ok: Настройки записаны: " + configFile);
  EXPECT_EQ(readFile(t1).value_or(""), stale);

  // Pending, as a move leaves a file Codex held: it waits while Codex is open.
  ASSERT_TRUE(
      writeThreadRecord(codexHome, {.moved = readMoved(codexHome), .pending = {{"t1", t1}}}));
  RecordingReporter waits;
  out = ConfigureCodex(Context(), waits, opts);
  ASSERT_FALSE(out.err) << out.err->text();
  // Waiting files lead to a warning, not to the restart question that unmoved chats bring up.
  EXPECT_EQ(waits.lines().back(),
            "warn: файлы чатов (1) не обновлены, пока открыт Codex; закройте его и запустите "
            "настройку ещё раз");
  EXPECT_EQ(readFile(t1).value_or(""), stale);

  // The record still lists t1 from the run before, so closing Codex is enough for the next
  // configure to finish the work.
  installer->running = false;
  RecordingReporter closed;
  out = ConfigureCodex(Context(), closed, opts);
  ASSERT_FALSE(out.err) << out.err->text();
  std::vector<std::string> lines = closed.lines();
  // The two lines of the file update come last; the lines before them are the usual ones and are
  // not compared.
  std::vector<std::string> tail(lines.end() - 2, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"step: Обновляю файлы чатов (1)…",
                                            "ok: Файлы чатов обновлены: 1"}));
  EXPECT_EQ(readFile(t1).value_or(""), testing::rolloutFirstLine("t1", "trovane") + "\n");
  // A successful update empties the pending list, so the next configure has nothing to retry.
  EXPECT_EQ(readThreadRecord(codexHome).pending, PendingRollouts{});
  EXPECT_TRUE(questions.empty());
  EXPECT_EQ(installer->closes, 0);
}

TEST_F(CodexRun, KeyWithClaudeOnlyStopsAfterTheKeyCheck) {
  FakeGateway claudeOnly{FakeGatewayOptions{.models = {"claude-sonnet-4-6"}}};
  Options opts = options();
  opts.Base = claudeOnly.base();
  ConfigureOutcome out = ConfigureCodex(Context(), reporter, opts);
  ASSERT_TRUE(out.err);
  // The error is matched by its kind, and the short text shown to the user is checked separately.
  EXPECT_TRUE(Is(*out.err, ErrCodexNeedsGPT()));
  EXPECT_EQ(Short(*out.err),
            "Codex работает только с моделями ChatGPT, а ваш ключ открывает только Claude, для "
            "него выберите OpenCode");
  EXPECT_FALSE(out.result);
  EXPECT_EQ(reporter.lines().size(), 2u);  // the key check's two lines
  // The refusal comes before any change: no search for Codex, no settings folder and no backup.
  EXPECT_EQ(installer->finds, 0);
  EXPECT_FALSE(std::filesystem::exists(pathFromUTF8(codexHome)));
  EXPECT_FALSE(std::filesystem::exists(pathFromUTF8(joinPath(state.str(), "backups"))));
}

TEST_F(CodexRun, RestoreWithoutBackupChangesNothing) {
  // No chats were made, so .codex does not exist yet and this write has to create the folder as
  // well.
  ASSERT_TRUE(WriteFileAtomic(configFile, "model = \"o3\"\n"));
  RestoreOutcome out = RestoreCodex(reporter, options());
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->text(), "резервной копии нет: программа ещё ничего не меняла");
  EXPECT_EQ(readFile(configFile).value_or(""), "model = \"o3\"\n");
  // The step is announced before the backup is looked up, so this line appears even though the
  // restore then fails.
  EXPECT_EQ(reporter.lines(),
            std::vector<std::string>{"step: Возвращаю настройки Codex как было…"});
}

TEST_F(CodexRun, RestoreRemovesTheFileItCreated) {
  Options opts = options();
  opts.SkipTest = true;
  ConfigureOutcome out = ConfigureCodex(Context(), reporter, opts);
  ASSERT_FALSE(out.err) << out.err->text();
  EXPECT_TRUE(out.result->Replies.empty());
  // There was no config.toml before the configure, so going back means deleting the file, not
  // leaving an empty one.
  RestoreOutcome back = RestoreCodex(reporter, options());
  ASSERT_FALSE(back.err) << back.err->text();
  EXPECT_EQ(back.result.Removed, std::vector<std::string>{configFile});
  EXPECT_FALSE(std::filesystem::exists(pathFromUTF8(configFile)));
  // The reporter has collected both runs, so the line is counted from the end; one more line
  // follows it.
  EXPECT_EQ(reporter.lines()[reporter.lines().size() - 2],
            "ok: Удалён файл, созданный программой: " + configFile);
}

// Whether every line break of `text` is CR LF.
bool allCRLF(std::string_view text) {
  // "a\r\n" passes, while "a\n" fails because the character before the break is "a". A break at
  // index 0 fails too, and testing i == 0 first avoids reading before the start. Text without
  // breaks passes, and so does a lone CR.
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
  return true;
}

// A file saved by Notepad keeps its CR LF line ends. Untouched by the user after configuring
// (twice, with another key the second time), it comes back byte for byte; changed by the user,
// only the program's lines go and the user's change stays.
TEST_F(CodexRun, RestoreGivesBackTheUsersBytes) {
  Options opts = options();
  opts.SkipTest = true;
  const std::string userFile =
      "# my settings\r\nmodel = \"o3\"   # mine\r\n\r\n[profiles.work]\r\nmodel = \"gpt-5\"\r\n";
  ASSERT_TRUE(WriteFileAtomic(configFile, userFile));
  ASSERT_FALSE(ConfigureCodex(Context(), reporter, opts).err);
  std::string configured = readFile(configFile).value_or("");
  // The added line must have CR LF on both sides, taking over the line ends of the user's file
  // instead of bringing its own.
  EXPECT_NE(configured.find("\r\nmodel_provider = \"trovane\"\r\n"), std::string::npos)
      << configured;
  EXPECT_TRUE(allCRLF(configured)) << configured;
  // The second configure starts from a file the program has already changed. The original must
  // remain the one from the first run, or the restore below would bring back the settings with the
  // first key.
  opts.Key = "tr_sk_otherkey456";
  ASSERT_FALSE(ConfigureCodex(Context(), reporter, opts).err);
  EXPECT_EQ(codexKeyToken(readFile(configFile).value_or("")), "tr_sk_otherkey456");

  RestoreOutcome back = RestoreCodex(reporter, options());
  ASSERT_FALSE(back.err) << back.err->text();
  EXPECT_EQ(readFile(configFile).value_or(""), userFile);
  EXPECT_EQ(back.result.Restored, std::vector<std::string>{configFile});

  ASSERT_FALSE(ConfigureCodex(Context(), reporter, opts).err);
  // The added section makes the file differ from what the program wrote, so putting the old file
  // back whole would lose the user's change.
  std::string edited = readFile(configFile).value_or("") + "\r\n[tui]\r\nnotifications = true\r\n";
  ASSERT_TRUE(writeFile(configFile, edited));
  back = RestoreCodex(reporter, options());
  ASSERT_FALSE(back.err) << back.err->text();
  // The user's values and new section survive, but not the old layout: "# my settings" now stands
  // below the model line instead of above it.
  EXPECT_EQ(readFile(configFile).value_or(""),
            "model = \"o3\"   # mine\r\n\r\n# my settings\r\n\r\n[profiles.work]\r\n"
            "model = \"gpt-5\"\r\n\r\n[tui]\r\nnotifications = true\r\n");
  // The saved copy is the file as it was just before the restore, with the program's lines and the
  // user's edit.
  EXPECT_EQ(readFile(joinPath(back.result.Saved, "0-config.toml")).value_or(""), edited);
}

TEST_F(CodexRun, RestartAlwaysReopens) {
  installer->closeError = Error("не закрылся");
  installer->reopenError = Error("не открылся");
  Status restarted = RestartCodex(*installer);
  // Both steps fail here. The reopening is still attempted after the failed close, but the close
  // error is the one returned, as it came first.
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().text(), "не закрылся");
  EXPECT_EQ(installer->reopens, 1);
  installer->closeError.reset();
  // With the close working again, the error from the reopening is no longer hidden and is
  // returned.
  restarted = RestartCodex(*installer);
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().text(), "не открылся");
  EXPECT_TRUE(reporter.lines().empty());
}

// The reserve holds Codex as it was before the program's first change, and is made once.
TEST_F(CodexRun, ReserveIsMadeOnceFromTheUntouchedState) {
  makeChats();
  // t3 has neither a provider nor a rollout file, so there is nothing to note for it, and it must
  // be absent from providers.json.
  ASSERT_TRUE(testing::addCodexThreads(dbPath, {{"t3", std::nullopt, std::nullopt}}));
  // The record says t2 was moved away from "mine", while its database row says "openai". The two
  // differ on purpose, to show which one the reserve trusts.
  ASSERT_TRUE(writeThreadRecord(codexHome, {.moved = {{"t2", "mine"}}}));
  ASSERT_TRUE(writeFile(configFile, "model = \"o3\"\n"));
  // An unfinished reserve from an earlier attempt is replaced.
  std::string dir = codexReserveDir(state.str());
  // This folder has a providers.json but no manifest.json, and its contents must not leak into the
  // new reserve.
  ASSERT_TRUE(WriteFileAtomic(joinPath(dir, "providers.json"), "{\"stale\":\"x\"}"));

  Options opts = options();
  opts.SkipTest = true;
  ASSERT_FALSE(ConfigureCodex(Context(), reporter, opts).err);
  auto manifest = json::parse(readFile(joinPath(dir, "manifest.json")).value_or(""));
  ASSERT_TRUE(manifest.has_value());
  EXPECT_TRUE(manifest->find("created")->isString());
  EXPECT_EQ(*manifest->find("configExisted"), json::Value(true));
  EXPECT_EQ(manifest->getString("db"), "state_5.sqlite");
  EXPECT_EQ(readFile(joinPath(dir, "config.toml")).value_or(""), "model = \"o3\"\n");
  auto reserved = json::parse(readFile(joinPath(dir, "providers.json")).value_or(""));
  // For t2 the recorded "mine" wins over the row's "openai"; t1 has no record, so its row counts.
  // If the file cannot be parsed, value_or supplies a default value that fails the comparison.
  EXPECT_EQ(reserved.value_or(json::Value()),
            json::Value(json::Object{{"t1", "openai"}, {"t2", "mine"}}));
  auto copy = testing::readCodexProviders(joinPath(dir, "state_5.sqlite"));
  ASSERT_TRUE(copy.has_value());
  // The live database has been moved by now, so "openai" shows that the copy was taken before the
  // move.
  EXPECT_EQ(copy->byId.at("t1"), "openai");

  // A second configure (from the gateway state) leaves it alone.
  std::string before = readFile(joinPath(dir, "manifest.json")).value_or("");
  // A reserve remade here would hold the gateway settings as if they were the user's. The
  // unchanged manifest and the user's config.toml rule that out.
  ASSERT_FALSE(ConfigureCodex(Context(), reporter, opts).err);
  EXPECT_EQ(readFile(joinPath(dir, "manifest.json")).value_or(""), before);
  EXPECT_EQ(readFile(joinPath(dir, "config.toml")).value_or(""), "model = \"o3\"\n");
}

TEST_F(CodexRun, ReserveWithoutCodex) {
  // Called directly, with no Codex folder in the home. Having nothing to copy is a success, not an
  // error.
  ASSERT_TRUE(EnsureCodexReserve(state.str(), home.str()));
  std::string dir = codexReserveDir(state.str());
  auto manifest = json::parse(readFile(joinPath(dir, "manifest.json")).value_or(""));
  ASSERT_TRUE(manifest.has_value());
  // Absence is written down: configExisted is false, there is no "db" entry and the provider list
  // is an empty object. So "there was no file" can be told apart from "the file was empty".
  EXPECT_EQ(*manifest->find("configExisted"), json::Value(false));
  EXPECT_EQ(manifest->find("db"), nullptr);
  EXPECT_EQ(readFile(joinPath(dir, "providers.json")).value_or(""), "{}");
  EXPECT_FALSE(std::filesystem::exists(pathFromUTF8(joinPath(dir, "config.toml"))));
}

}  // namespace
}  // namespace trovane
