// The Codex channel switch and the reset in a temporary home, against the fake gateway, with a
// fake installer and a real chat database: the settings edit, the sign-in check, the runs'
// round trip back to the untouched state and their failures.
#include "tools/codex/codex_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "codex_store.h"
#include "fake_codex_installer.h"
#include "fake_gateway.h"
#include "os/files.h"
#include "os/sqlite.h"
#include "recording_reporter.h"
#include "scoped_env.h"
#include "setup/backup.h"
#include "subprocess.h"
#include "tools/codex/codex.h"
#include "tools/codex/codex_reserve.h"
#include "tools/codex/codex_run.h"
#include "tools/codex/codex_threads.h"
#include "tools/table.h"

namespace trovane {
namespace {

using testing::FakeCodexInstaller;
using testing::FakeGateway;
using testing::FakeGatewayOptions;
using testing::RecordingReporter;

TEST(SwitchCodexConfig, Edits) {
  struct Case {
    std::string name, in;
    bool toKey;
    std::string want;
  };
  std::vector<Case> cases = {
      {"to the subscription parks the provider and the model",
       "model = \"gpt-6\"\nmodel_provider = \"trovane\"\n# note\n\n\n[profiles.w]\nmodel = \"x\"\n"
       "\n\n[model_providers.trovane]\nname = \"trovane\"\n",
       false,
       "# model_provider = \"trovane\"\n# trovane: model = \"gpt-6\"\n# note\n\n[profiles.w]\n"
       "model = \"x\"\n\n[model_providers.trovane]\nname = \"trovane\"\n"},
      {"back to the key: the parked model wins over one set meanwhile",
       "# model_provider = \"trovane\"\nmodel = \"o4\"\n  #trovane:model=\"gpt-6\"\n", true,
       "model_provider = \"trovane\"\nmodel=\"gpt-6\"\n"},
      {"to the key without a parked model keeps the model line",
       "#model_provider=\"openai\"\nmodel = \"o4\"\n", true,
       "model_provider = \"trovane\"\nmodel = \"o4\"\n"},
      {"from another provider only the provider line changes",
       "model_provider = 'azure'\nmodel = \"o4\"\n# trovane: model = \"old\"\n", false,
       "# model_provider = \"trovane\"\nmodel = \"o4\"\n# trovane: model = \"old\"\n"},
      {"on the key an old parked line gives way to the current model",
       "model_provider = \"trovane\"\n# trovane: model = \"old\"\n\"model\" = \"gpt-6\"\n", false,
       "# model_provider = \"trovane\"\n# trovane: \"model\" = \"gpt-6\"\n"},
      {"a model line with its key in quotes comes back as it was",
       "# model_provider = \"trovane\"\n# trovane: \"model\" = \"gpt-6\"\nmodel = \"o4\"\n", true,
       "model_provider = \"trovane\"\n\"model\" = \"gpt-6\"\n"},
      {"a dotted key that begins with model is not the model line",
       "model_provider = \"trovane\"\nmodel.x = 1\n# trovane: models = 2\n", false,
       "# model_provider = \"trovane\"\nmodel.x = 1\n# trovane: models = 2\n"},
      {"an empty file", "", false, "# model_provider = \"trovane\"\n"},
      {"byte order mark and CR LF", "\xEF\xBB\xBFmodel_provider = \"openai\"\r\nx = 1\r\n", true,
       "model_provider = \"trovane\"\r\nx = 1\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(SwitchCodexConfig(c.in, c.toKey), c.want) << c.name;
}

TEST(SwitchCodexConfig, ThereAndBackIsStable) {
  std::string applied =
      ApplyCodex("# mine\nmodel = \"o3\"\n[tui]\nx = 1\n", "https://gw", "tr_sk_k", "gpt-6");
  std::string sub = SwitchCodexConfig(applied, false);
  std::string key = SwitchCodexConfig(sub, true);
  EXPECT_EQ(codexStateOf(sub), (CodexState{"sub", true}));
  EXPECT_EQ(codexStateOf(key), (CodexState{"key", true}));
  EXPECT_EQ(codexKeyToken(key), "tr_sk_k");
  EXPECT_NE(key.find("\nmodel = \"gpt-6\"\n"), std::string::npos) << key;
  EXPECT_EQ(SwitchCodexConfig(key, false), sub);
  EXPECT_EQ(SwitchCodexConfig(key, true), key);
}

class CodexChannel : public ::testing::Test {
 protected:
  testing::TempDir home, state;
  testing::ScopedEnv codexHomeEnv{"CODEX_HOME", std::nullopt};
  FakeGateway gateway{FakeGatewayOptions{.models = {"gpt-6-luna"}}};
  std::shared_ptr<FakeCodexInstaller> installer = std::make_shared<FakeCodexInstaller>();
  RecordingReporter reporter;
  std::string key = "tr_sk_testkey123";
  std::string codexHome = joinPath(home.str(), ".codex");
  std::string dbPath = joinPath(codexHome, "state_5.sqlite");
  std::string configFile = joinPath(codexHome, "config.toml");

  void SetUp() override { ASSERT_TRUE(makeDirAll(codexHome, 0700)); }

  Options options() {
    return Options{.Base = gateway.base(),
                   .Key = key,
                   .Home = home.str(),
                   .StateDir = state.str(),
                   .Tool = installer,
                   .SkipTest = true,
                   .Confirm = [](const std::string& q) {
                     ADD_FAILURE() << "unexpected question: " << q;
                     return false;
                   }};
  }
  void signIn(std::string_view auth = R"({"auth_mode":"chatgpt","tokens":{"id_token":"x"}})") {
    ASSERT_TRUE(writeFile(joinPath(codexHome, "auth.json"), auth));
  }
  void makeChats(const std::vector<std::pair<std::string, std::string>>& chats) {
    ASSERT_TRUE(testing::makeCodexStateDB(dbPath));
    std::vector<testing::CodexThread> rows;
    for (const auto& [id, provider] : chats) {
      std::string rollout = joinPath(codexHome, id + ".jsonl");
      ASSERT_TRUE(writeFile(rollout, testing::rolloutFirstLine(id, provider) + "\n"));
      rows.push_back({id, provider, rollout});
    }
    ASSERT_TRUE(testing::addCodexThreads(dbPath, rows));
  }
  using Providers = std::map<std::string, std::optional<std::string>>;
  Providers providers() {
    auto read = testing::readCodexProviders(dbPath);
    EXPECT_TRUE(read.has_value());
    return read ? read->byId : Providers{};
  }
  std::string config() { return readFile(configFile).value_or("<none>"); }
  // Snapshot folders of Codex's settings (the reserve is not one).
  size_t snapshots() {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e :
         std::filesystem::directory_iterator(pathFromUTF8(backupArea(state.str(), "codex")), ec))
      if (e.is_directory() && e.path().filename() != "reserve") ++n;
    return n;
  }
};

TEST_F(CodexChannel, RoundTripBackToTheUntouchedState) {
  std::string userFile = "# my settings\nmodel = \"o3\"\n\n[profiles.work]\nmodel = \"gpt-5\"\n";
  ASSERT_TRUE(writeFile(configFile, userFile));
  makeChats({{"t1", "openai"}, {"t2", "azure"}});
  signIn();
  Providers untouched = providers();

  ConfigureOutcome configured = ConfigureCodex(Context(), reporter, options());
  ASSERT_FALSE(configured.err) << configured.err->text();
  EXPECT_EQ(providers(), (Providers{{"t1", "trovane"}, {"t2", "trovane"}}));

  // To the subscription with the app open: closed without a question, reopened at the end.
  installer->running = true;
  Providers atClose;
  installer->onClose = [&] { atClose = providers(); };
  RecordingReporter toSub;
  ConfigureOutcome sub = SwitchCodex(Context(), false, toSub, options());
  ASSERT_FALSE(sub.err) << sub.err->text();
  EXPECT_EQ(atClose, (Providers{{"t1", "trovane"}, {"t2", "trovane"}}));
  EXPECT_EQ(installer->closes, 1);
  EXPECT_EQ(installer->reopens, 1);
  EXPECT_EQ(sub.result->ConfigFile, configFile);
  EXPECT_TRUE(sub.result->Replies.empty());
  std::vector<std::string> want = {
      "step: Закрываю ChatGPT и Codex…",
      "step: Сохраняю резервную копию настроек…",
      "step: Переключаю Codex на подписку ChatGPT…",
      "ok: Настройки записаны: " + configFile,
      "step: Переношу все чаты на подписку ChatGPT…",
      "ok: Чаты перенесены: 2 (копия базы чатов: " +
          joinPath(joinPath(sub.result->Backup, "chats"), "state_5.sqlite") + ")",
  };
  EXPECT_EQ(toSub.lines(), want);
  EXPECT_EQ(ReadCodexState(home.str()), (CodexState{"sub", true}));
  EXPECT_EQ(providers(), (Providers{{"t1", "openai"}, {"t2", "openai"}}));

  // Again: nothing to move.
  RecordingReporter again;
  ASSERT_FALSE(SwitchCodex(Context(), false, again, options()).err);
  EXPECT_EQ(again.lines().back(), "ok: Все чаты уже были на подписку ChatGPT");

  // The user picks a model meanwhile; back on the key the parked one returns, and the quick
  // switch asks the gateway nothing.
  std::string onSub = config();
  ASSERT_TRUE(writeFile(configFile, "model = \"o4-mini\"\n" + onSub));
  size_t requests = gateway.requests().size();
  RecordingReporter toKey;
  ConfigureOutcome back = SwitchCodex(Context(), true, toKey, options());
  ASSERT_FALSE(back.err) << back.err->text();
  EXPECT_EQ(gateway.requests().size(), requests);
  EXPECT_EQ(config(), SwitchCodexConfig(onSub, true));
  EXPECT_EQ(config().find("o4-mini"), std::string::npos);
  EXPECT_TRUE(CodexConnected(home.str()));
  EXPECT_EQ(providers(), (Providers{{"t1", "trovane"}, {"t2", "trovane"}}));

  RecordingReporter resetting;
  RestoreOutcome reset = ResetCodex(resetting, options());
  ASSERT_FALSE(reset.err) << reset.err->text();
  EXPECT_EQ(config(), userFile);
  EXPECT_EQ(providers(), untouched);
  EXPECT_EQ(reset.result.Restored, std::vector<std::string>{configFile});
  std::vector<std::string> resetWant = {
      "step: Сохраняю текущие настройки на всякий случай…",
      "step: Возвращаю настройки Codex из резервной копии…",
      "ok: Восстановлен файл: " + configFile,
      "step: Возвращаю чаты к прежним провайдерам…",
      "ok: Чаты возвращены: 2",
      "ok: Текущие настройки сохранены: " + reset.result.Saved,
  };
  EXPECT_EQ(resetting.lines(), resetWant);
  EXPECT_FALSE(std::filesystem::exists(pathFromUTF8(movedThreadsFile(codexHome))));
  EXPECT_FALSE(originalDir(state.str(), "codex").has_value());
  // The reserve stays, so the reset can be repeated.
  EXPECT_TRUE(HasCodexReserve(state.str()));
  ASSERT_FALSE(ResetCodex(resetting, options()).err);
  EXPECT_EQ(config(), userFile);
}

// A chat move that fails after the settings changed shows its cause and the cause's remedy.
TEST_F(CodexChannel, BusyChatDatabaseShowsItsRemedy) {
  makeChats({{"t1", "openai"}});
  signIn();
  ASSERT_FALSE(ConfigureCodex(Context(), reporter, options()).err);
  auto codex = sqlite::Database::open(dbPath, std::chrono::milliseconds(0));
  ASSERT_TRUE(codex.has_value());
  ASSERT_TRUE(codex->exec("BEGIN IMMEDIATE"));  // Codex writing

  ConfigureOutcome sub = SwitchCodex(Context(), false, reporter, options());
  ASSERT_TRUE(sub.err);
  EXPECT_TRUE(sub.result);
  EXPECT_EQ(ReadCodexState(home.str()).channel, "sub");
  EXPECT_TRUE(Short(*sub.err).starts_with(
      "настройки переключены, но чаты не перенесены: база чатов Codex занята, закройте Codex и "
      "попробуйте ещё раз"))
      << Short(*sub.err);

  RestoreOutcome reset = ResetCodex(reporter, options());
  ASSERT_TRUE(reset.err);
  EXPECT_TRUE(Short(*reset.err)
                  .starts_with("настройки возвращены, но чаты нет: база чатов Codex занята, "
                               "закройте Codex и попробуйте "
                               "ещё раз"))
      << Short(*reset.err);
  ASSERT_TRUE(codex->exec("ROLLBACK"));
  EXPECT_EQ(providers(), (Providers{{"t1", "trovane"}}));
}

// "Переключите ещё раз" and "нажмите «Сброс» ещё раз" work: the repeat updates the rollout
// files the first run could not, and says so.
TEST_F(CodexChannel, RepeatMendsTheFilesThatWereBusy) {
  makeChats({{"t1", "openai"}, {"t2", "azure"}});
  signIn();
  ASSERT_FALSE(ConfigureCodex(Context(), reporter, options()).err);
  std::string t2 = joinPath(codexHome, "t2.jsonl");
  auto holdT2 = [&] {  // a file that cannot be replaced, as one Codex holds
    ASSERT_TRUE(removeAll(t2));
    ASSERT_TRUE(makeDirAll(t2, 0700));
  };
  auto releaseT2 = [&](const std::string& provider) {
    ASSERT_TRUE(removeAll(t2));
    ASSERT_TRUE(writeFile(t2, testing::rolloutFirstLine("t2", provider) + "\n"));
  };

  holdT2();
  RecordingReporter first;
  ASSERT_FALSE(SwitchCodex(Context(), false, first, options()).err);
  auto lines = first.lines();
  EXPECT_EQ(lines[lines.size() - 2],
            "warn: не удалось обновить файлы чатов (1), они заняты; переключите ещё раз");
  EXPECT_TRUE(lines.back().starts_with("ok: Чаты перенесены: 2 ")) << lines.back();

  releaseT2("trovane");
  RecordingReporter again;
  ASSERT_FALSE(SwitchCodex(Context(), false, again, options()).err);
  EXPECT_EQ(again.lines().back(), "ok: Файлы чатов обновлены: 1");
  EXPECT_EQ(readFile(t2).value_or(""), testing::rolloutFirstLine("t2", "openai") + "\n");

  holdT2();
  RecordingReporter reset;
  ASSERT_FALSE(ResetCodex(reset, options()).err);
  lines = reset.lines();
  EXPECT_NE(std::ranges::find(lines,
                              "warn: не удалось обновить файлы чатов (1), они заняты; "
                              "нажмите «Сброс» ещё раз"),
            lines.end());
  EXPECT_EQ(providers(), (Providers{{"t1", "openai"}, {"t2", "azure"}}));
  EXPECT_EQ(readThreadRecord(codexHome), (ThreadRecord{.pending = {{"t2", t2}}}));

  releaseT2("openai");
  RecordingReporter resetAgain;
  ASSERT_FALSE(ResetCodex(resetAgain, options()).err);
  lines = resetAgain.lines();
  EXPECT_NE(std::ranges::find(lines, "ok: Файлы чатов обновлены: 1"), lines.end());
  EXPECT_EQ(readFile(t2).value_or(""), testing::rolloutFirstLine("t2", "azure") + "\n");
  EXPECT_FALSE(std::filesystem::exists(pathFromUTF8(movedThreadsFile(codexHome))));
}

TEST_F(CodexChannel, ToTheKeyBecomesAFullConfigure) {
  struct Case {
    std::string name;
    std::string key;         // the run's key
    bool installed = true;   // Codex is found
    bool configured = true;  // the gateway table is in the file
    bool full;
  };
  std::vector<Case> cases = {
      {"same key", "tr_sk_testkey123", true, true, false},
      {"changed key", "tr_sk_otherkey456", true, true, true},
      {"the key as pasted, with spaces", "  tr_sk_testkey123 \n", true, true, false},
      {"no usable key counts as no change", "", true, true, false},
      {"Codex missing", "tr_sk_testkey123", false, true, true},
      {"no gateway table", "tr_sk_testkey123", true, false, true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteFileAtomic(
        configFile,
        c.configured ? SwitchCodexConfig(
                           ApplyCodex("", gateway.base(), "tr_sk_testkey123", "gpt-6-luna"), false)
                     : "model = \"o3\"\n"));
    installer->path = c.installed ? std::optional<std::string>("/usr/bin/codex") : std::nullopt;
    RecordingReporter r;
    Options opts = options();
    opts.Key = c.key;
    ConfigureOutcome out = SwitchCodex(Context(), true, r, opts);
    if (c.full) {
      ASSERT_FALSE(out.err) << c.name << ": " << out.err->text();
      EXPECT_EQ(r.lines().front(), "step: Проверяю ключ на сервере…") << c.name;
      EXPECT_EQ(codexKeyToken(config()), c.key) << c.name;
      EXPECT_EQ(out.result->Lines.GPTDefault, "gpt-6-luna") << c.name;
    } else {
      ASSERT_FALSE(out.err) << c.name << ": " << out.err->text();
      EXPECT_EQ(r.lines().front(), "step: Сохраняю резервную копию настроек…") << c.name;
      EXPECT_EQ(codexKeyToken(config()), "tr_sk_testkey123") << c.name;
    }
    EXPECT_EQ(ReadCodexState(home.str()).channel, "key") << c.name;
  }
}

TEST_F(CodexChannel, NoSignInFailsBeforeAnythingChanges) {
  std::string applied = ApplyCodex("", gateway.base(), key, "gpt-6-luna");
  ASSERT_TRUE(WriteFileAtomic(configFile, applied));
  installer->running = true;
  for (std::string auth : {"", R"({"auth_mode":"ApiKey","tokens":{"id_token":"x"}})"}) {
    if (!auth.empty()) signIn(auth);
    RecordingReporter r;
    ConfigureOutcome out = SwitchCodex(Context(), false, r, options());
    ASSERT_TRUE(out.err) << auth;
    EXPECT_EQ(Short(*out.err),
              "подписка ChatGPT недоступна, войдите в ChatGPT в приложении и попробуйте ещё раз");
    EXPECT_FALSE(out.result);
    EXPECT_TRUE(r.lines().empty()) << auth;
  }
  EXPECT_EQ(installer->closes, 0);
  EXPECT_EQ(config(), applied);
  EXPECT_EQ(snapshots(), 0u);
}

TEST(CodexSubscription, SignInFile) {
  testing::TempDir home;
  testing::ScopedEnv codexHomeEnv{"CODEX_HOME", std::nullopt};
  std::string file = joinPath(joinPath(home.str(), ".codex"), "auth.json");
  EXPECT_FALSE(CodexSubscriptionAvailable(home.str()));  // no file
  struct Case {
    std::string auth;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"tokens":{"refresh_token":"r"}})", true},
           {R"({"auth_mode":"chatgpt","tokens":{"account_id":"a"}})", true},
           {R"({"tokens":{"access_token":"  ","id_token":"i"}})", true},
           {R"({"auth_mode":"APIKEY","tokens":{"refresh_token":"r"}})", false},
           {R"({"OPENAI_API_KEY":"sk-x"})", false},
           {R"({"tokens":{"access_token":" \t","id_token":7}})", false},
           {R"({"tokens":"r"})", false},
           {R"([1])", false},
           {R"({"tokens":)", false},
       }) {
    ASSERT_TRUE(WriteFileAtomic(file, c.auth));
    EXPECT_EQ(CodexSubscriptionAvailable(home.str()), c.want) << c.auth;
  }
}

TEST_F(CodexChannel, ResetWithoutAReserveOrWithADamagedOne) {
  ASSERT_TRUE(writeFile(configFile, "model = \"o3\"\n"));
  installer->running = true;
  RestoreOutcome out = ResetCodex(reporter, options());
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->text(), "резервной копии для сброса нет");

  std::string dir = codexReserveDir(state.str());
  ASSERT_TRUE(makeDirAll(dir, 0700));
  for (std::string_view manifest : {"{", R"({"created":"x"})"}) {
    ASSERT_TRUE(WriteFileAtomic(joinPath(dir, "manifest.json"), manifest));
    out = ResetCodex(reporter, options());
    ASSERT_TRUE(out.err);
    EXPECT_EQ(Short(*out.err), "резервная копия повреждена") << manifest;
  }
  // A manifest that promises a settings file the reserve does not hold.
  ASSERT_TRUE(WriteFileAtomic(joinPath(dir, "manifest.json"), R"({"configExisted":true})"));
  out = ResetCodex(reporter, options());
  ASSERT_TRUE(out.err);
  EXPECT_EQ(Short(*out.err), "резервная копия повреждена");

  EXPECT_EQ(config(), "model = \"o3\"\n");
  EXPECT_EQ(installer->closes, 0);
  EXPECT_TRUE(reporter.lines().empty());
}

// Without the providers file every chat goes to the restored settings' provider; without a
// settings file in the reserve the file goes and the chats go to the subscription.
TEST_F(CodexChannel, ResetWithoutTheProvidersFile) {
  struct Case {
    std::optional<std::string> before;  // nothing: no settings file
    std::string provider;
  };
  for (const Case& c : std::vector<Case>{{"model_provider = \"azure\"  # mine\n", "azure"},
                                         {std::nullopt, "openai"}}) {
    ASSERT_TRUE(removeAll(joinPath(state.str(), "backups")));
    ASSERT_TRUE(removeAll(codexHome));
    ASSERT_TRUE(makeDirAll(codexHome, 0700));
    if (c.before) {
      ASSERT_TRUE(writeFile(configFile, *c.before));
    }
    makeChats({{"t1", "openai"}, {"t2", "other"}});
    ASSERT_FALSE(ConfigureCodex(Context(), reporter, options()).err);
    ASSERT_TRUE(removeFile(joinPath(codexReserveDir(state.str()), "providers.json")));

    RecordingReporter r;
    RestoreOutcome out = ResetCodex(r, options());
    ASSERT_FALSE(out.err) << out.err->text();
    EXPECT_EQ(providers(), (Providers{{"t1", c.provider}, {"t2", c.provider}}));
    if (c.before) {
      EXPECT_EQ(config(), *c.before);
    } else {
      EXPECT_EQ(config(), "<none>");
      EXPECT_EQ(out.result.Removed, std::vector<std::string>{configFile});
      EXPECT_EQ(r.lines()[2], "ok: Удалён файл, созданный программой: " + configFile);
    }
  }
}

// The program list's Codex rows and the window's switch and reset reach these runs.
TEST_F(CodexChannel, TheTableServesTheWindow) {
  auto targets = DefaultTargets();
  Options opts = options();
  for (std::string_view id : {"codex", "chatgpt"}) {
    ChannelState fresh = targets->find(id)->channel(opts);
    EXPECT_EQ(fresh.channel, "sub") << id;
    EXPECT_FALSE(fresh.hasKey || fresh.subOK || fresh.canReset) << id;
  }
  Status reset = targets->resetCodex(Context(), reporter, opts);
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().text(), "резервной копии для сброса нет");

  // Configured by hand: the switch's reserve keeps the file as it finds it.
  std::string applied = ApplyCodex("", gateway.base(), key, "gpt-6-luna");
  ASSERT_TRUE(WriteFileAtomic(configFile, applied));
  signIn();
  ConfigureOutcome sub = targets->switchCodex(Context(), reporter, opts, false);
  ASSERT_FALSE(sub.err) << sub.err->text();
  for (std::string_view id : {"codex", "chatgpt"}) {
    ChannelState now = targets->find(id)->channel(opts);
    EXPECT_EQ(now.channel, "sub") << id;
    EXPECT_TRUE(now.hasKey && now.subOK && now.canReset) << id;
  }
  ASSERT_TRUE(targets->resetCodex(Context(), reporter, opts));
  EXPECT_EQ(config(), applied);
}

}  // namespace
}  // namespace trovane
