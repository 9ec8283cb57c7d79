// The Claude Code and Claude Desktop runs against the fake gateway, with fake installers; the
// fake Claude Desktop writes its account id some time after it was opened, as the real one does
// once the user presses "Continue".
#include "tools/claude/claude_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "fake_gateway.h"
#include "os/env.h"
#include "os/files.h"
#include "recording_reporter.h"
#include "setup/backup.h"
#include "subprocess.h"
#include "tools/claude/claude.h"
#include "tools/claudedesktop/claudedesktop.h"
#include "tools/claudedesktop/claudedesktop_run.h"

namespace trovane {
namespace {

using namespace std::chrono_literals;
using testing::FakeGateway;
using testing::FakeGatewayOptions;
using testing::RecordingReporter;

constexpr std::string_view kKey = "tr_sk_testkey123";

class FakeClaude : public Tool {
 public:
  std::optional<std::string> path = "/home/u/.local/bin/claude";
  bool running = false;
  std::optional<Installation> Find() override {
    if (!path) return std::nullopt;
    return Installation{InstallKind("claude"), *path};
  }
  ErrorOr<Installation> Install(const Context&, Reporter&) override {
    path = "/installed/claude";
    return *Find();
  }
  std::string Name() override { return "Claude Code"; }
  bool Running() override { return running; }
  CloseResult Close() override {
    return {.reopen = [] { return Status(); }};
  }
  Status Launch(const Installation&) override { return {}; }
};

// A Claude Desktop whose files live in a temporary folder. Opening it writes the account id
// after `accountDelay` unless it is already known.
class FakeDesktop : public ClaudeDesktopTool {
 public:
  explicit FakeDesktop(ClaudeDesktopDirs dirs) : dirs_(std::move(dirs)) {}
  ~FakeDesktop() override { app_ = {}; }

  std::optional<std::chrono::milliseconds> accountDelay;  // none: the user never presses it
  std::atomic<bool> running = false;
  std::atomic<int> closes = 0, launches = 0;
  std::optional<Error> closeError, launchError;
  std::vector<std::string> events;  // "close", "launch" with what the prefs held then
  std::function<void()> onLaunch;

  CloseResult Close() override {
    ++closes;
    events.push_back("close");
    CloseResult out{.reopen = [this] { return Open(); }, .err = closeError};
    if (!closeError) running = false;
    return out;
  }
  ClaudeDesktopDirs Dirs() override { return dirs_; }
  std::optional<Installation> Find() override {
    return Installation{InstallKind("claudedesktop"), "C:/AnthropicClaude/claude.exe"};
  }
  ErrorOr<Installation> Install(const Context&, Reporter&) override {
    return Fail(Error("not expected"));
  }
  Status Launch(const Installation&) override {
    ++launches;
    events.push_back("launch" + std::string(bypassWritten() ? " with bypass" : ""));
    if (onLaunch) onLaunch();
    if (launchError) return Fail(*launchError);
    running = true;
    if (accountDelay && ClaudeDesktopAccount(dirs_).empty()) {
      app_ = std::jthread([this, delay = *accountDelay](std::stop_token stop) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        if (cv.wait_for(lock, stop, delay, [] { return false; }) || stop.stop_requested()) return;
        writeJSONFile2(dirs_.appConfig(), json::Object{{"lastKnownAccountUuid", "acc-42"}})
            .ignoreError();
      });
    }
    return {};
  }
  std::string Name() override { return "Claude Desktop"; }
  bool Running() override { return running; }

  bool bypassWritten() const {
    auto prefs = readJSONFile(dirs_.prefs());
    if (!prefs) return false;
    json::Value all(std::move(*prefs));
    const json::Value* gate = all.find("preferences");
    gate = gate ? gate->find("bypassPermissionsGateByAccount") : nullptr;
    return gate && gate->find("acc-42");
  }

 private:
  ClaudeDesktopDirs dirs_;
  std::jthread app_;
};

class ClaudeRun : public ::testing::Test {
 protected:
  testing::TempDir home, state, appData;
  FakeGateway gateway{FakeGatewayOptions{.models = {"claude-sonnet-4-6", "gpt-6-luna"}}};
  std::shared_ptr<FakeClaude> claude = std::make_shared<FakeClaude>();
  ClaudeDesktopDirs dirs{.Roaming = joinPath(appData.str(), "Roaming/Claude"),
                         .Local3p = joinPath(appData.str(), "Local/Claude-3p")};
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>(dirs);
  RecordingReporter reporter;
  std::vector<std::string> questions;

  Options options(std::shared_ptr<Tool> tool = nullptr) {
    return Options{.Base = gateway.base(),
                   .Key = std::string(kKey),
                   .Home = home.str(),
                   .StateDir = state.str(),
                   .Tool = tool ? tool : claude,
                   .Confirm = [this](const std::string& q) {
                     questions.push_back(q);
                     return answer;
                   }};
  }
  bool answer = true;
  DesktopWait quick{.limit = 5s, .poll = 20ms, .settle = 10ms};

  bool has(const std::string& line) const {
    auto lines = reporter.lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

TEST_F(ClaudeRun, ClaudeCodeConfigureThenRestore) {
  std::string settings = ClaudeSettingsFile(home.str());
  std::string stateFile = ClaudeStateFile(home.str());
  ASSERT_TRUE(WriteFileAtomic(settings, R"({"env": {"ANTHROPIC_API_KEY": "sk-own"}})"));
  ASSERT_TRUE(WriteFileAtomic(stateFile, R"({"numStartups": 3})"));
  claude->running = true;

  auto out = ConfigureClaude(Context(), reporter, options());
  ASSERT_FALSE(out.err) << out.err->text();
  ASSERT_TRUE(out.result);
  const Result& r = *out.result;
  std::vector<std::string> want = {
      "step: Проверяю ключ на сервере…",
      "ok: Ключ принят: Claude + ChatGPT, моделей: 2",
      "step: Ищу Claude Code на компьютере…",
      "ok: Claude Code уже установлен: /home/u/.local/bin/claude",
      "step: Сохраняю резервную копию настроек…",
      "ok: Копия старых настроек: " + r.Backup,
      "step: Прописываю trovane в настройки Claude Code…",
      "ok: Настройки записаны: " + settings,
      "step: Пробный запрос к Claude Sonnet 4.6…",
      "ok: Claude Sonnet 4.6 ответила: \"" + r.Replies.at("claude-sonnet-4-6") + "\"",
      "warn: Claude Code сейчас открыт, закройте его и запустите снова, чтобы он увидел ключ",
  };
  EXPECT_EQ(reporter.lines(), want);
  EXPECT_EQ(r.App, (Installation{InstallKind("claude"), "/home/u/.local/bin/claude"}));
  EXPECT_EQ(r.ConfigFile, settings);
  EXPECT_TRUE(r.Running);
  EXPECT_TRUE(ClaudeConnected(home.str()));
  EXPECT_EQ(gateway.requests().back().path, "/v1/messages");

  // The state file got its marks; its old content sits beside the snapshot.
  auto marked = readJSONFile(stateFile);
  ASSERT_TRUE(marked.has_value());
  EXPECT_EQ((*marked)["hasCompletedOnboarding"], json::Value(true));
  EXPECT_EQ((*marked)["numStartups"], json::Value(3));
  std::string project = home.str();
  std::replace(project.begin(), project.end(), '\\', '/');
  EXPECT_TRUE((*marked)["projects"].find(project));
  EXPECT_EQ(readFile(joinPath(r.Backup, "claude.json")), R"({"numStartups": 3})");

  // The user adds an entry of their own; the restore keeps it and brings their key back.
  auto configured = readJSONFile(settings);
  (*configured)["env"].object()->insert_or_assign("MY_VAR", json::Value("1"));
  ASSERT_TRUE(writeJSONFile2(settings, *configured));

  RecordingReporter restoring;
  auto restored = RestoreClaude(restoring, options());
  ASSERT_FALSE(restored.err) << restored.err->text();
  EXPECT_EQ(*readFile(settings),
            "{\n  \"env\": {\n    \"ANTHROPIC_API_KEY\": \"sk-own\",\n    \"MY_VAR\": \"1\"\n  "
            "}\n}\n");
  std::vector<std::string> restoreWant = {
      "step: Возвращаю настройки Claude Code как было…",
      "ok: trovane убран из настроек, ваши прежние значения возвращены: " + settings,
      "ok: Текущие настройки на всякий случай сохранены: " + restored.result.Saved,
      "warn: Claude Code сейчас открыт, перезапустите его",
  };
  EXPECT_EQ(restoring.lines(), restoreWant);
  EXPECT_EQ(restored.result.Restored, std::vector<std::string>{settings});
  EXPECT_FALSE(originalDir(state.str(), "claude").has_value());
  EXPECT_TRUE(readJSONFile(stateFile)->contains("hasCompletedOnboarding"));  // not restored
}

// Untouched after configuring, the user's own layout comes back byte for byte: indentation,
// member order, comments and line ends. (The restore above shows the file changed after
// configuring: the program's entries go, the user's stay.)
TEST_F(ClaudeRun, ClaudeCodeRestoreGivesBackTheUsersBytes) {
  std::string settings = ClaudeSettingsFile(home.str());
  const std::string userFile =
      "{\r\n    // mine\r\n    \"model\": \"opus\",\r\n    \"env\": {\r\n        \"ZED\": "
      "\"1\",\r\n"
      "        \"ANTHROPIC_API_KEY\": \"sk-own\"\r\n    },\r\n    \"alwaysThinkingEnabled\": "
      "true\r\n}";
  ASSERT_TRUE(WriteFileAtomic(settings, userFile));
  Options opts = options();
  opts.SkipTest = true;
  ASSERT_FALSE(ConfigureClaude(Context(), reporter, opts).err);
  ASSERT_NE(readFile(settings).value_or(""), userFile);
  EXPECT_TRUE(ClaudeConnected(home.str()));

  auto restored = RestoreClaude(reporter, options());
  ASSERT_FALSE(restored.err) << restored.err->text();
  EXPECT_EQ(readFile(settings).value_or(""), userFile);
  EXPECT_EQ(restored.result.Restored, std::vector<std::string>{settings});
}

TEST_F(ClaudeRun, ClaudeCodeInstallAndRemovalOfItsOwnFile) {
  claude->path.reset();
  Options opts = options();
  opts.SkipTest = true;
  auto out = ConfigureClaude(Context(), reporter, opts);
  ASSERT_FALSE(out.err) << out.err->text();
  EXPECT_TRUE(has("step: Claude Code не найден, устанавливаю официальным установщиком Anthropic…"));
  EXPECT_TRUE(has("ok: Claude Code установлен: /installed/claude"));
  EXPECT_TRUE(has("ok: Старых настроек не было"));
  EXPECT_TRUE(out.result->Replies.empty());

  RecordingReporter restoring;
  auto restored = RestoreClaude(restoring, options());
  ASSERT_FALSE(restored.err) << restored.err->text();
  std::string settings = ClaudeSettingsFile(home.str());
  EXPECT_FALSE(std::filesystem::exists(pathFromUTF8(settings)));
  EXPECT_EQ(restored.result.Removed, std::vector<std::string>{settings});
  EXPECT_EQ(restoring.lines()[1], "ok: Удалён файл, созданный программой: " + settings);
}

TEST_F(ClaudeRun, DamagedSettingsAreLeftAlone) {
  std::string settings = ClaudeSettingsFile(home.str());
  ASSERT_TRUE(WriteFileAtomic(settings, "{\"env\": "));
  auto out = ConfigureClaude(Context(), reporter, options());
  ASSERT_TRUE(out.err);
  EXPECT_FALSE(out.result);
  // What is shown says what is wrong, with the parser's words, and that the file was not changed.
  std::string shown = Short(*out.err);
  EXPECT_TRUE(shown.starts_with("файл настроек Claude Code повреждён: неверный JSON")) << shown;
  EXPECT_TRUE(shown.ends_with(". Файл " + settings + " не изменён")) << shown;
  EXPECT_EQ(*readFile(settings), "{\"env\": ");
}

TEST_F(ClaudeRun, GPTOnlyKeyStopsBothClaudeTargets) {
  FakeGateway gpt{FakeGatewayOptions{.models = {"gpt-6-luna"}}};
  Options opts = options();
  opts.Base = gpt.base();
  auto code = ConfigureClaude(Context(), reporter, opts);
  ASSERT_TRUE(code.err);
  EXPECT_EQ(code.err->text(),
            "Claude Code работает только с моделями Claude, а ваш ключ открывает только ChatGPT, "
            "для него выберите Codex или ChatGPT");
  opts.Tool = desktop;
  auto app = ConfigureClaudeDesktop(Context(), reporter, opts, quick);
  ASSERT_TRUE(app.err);
  EXPECT_EQ(app.err->text(),
            "Claude Desktop работает только с моделями Claude, а ваш ключ открывает только "
            "ChatGPT");
  EXPECT_FALSE(has("step: Ищу Claude Code на компьютере…"));
  EXPECT_FALSE(has("step: Ищу Claude Desktop на компьютере…"));
}

// A run without its installer ends before the key check: nothing is asked, sent or written.
TEST_F(ClaudeRun, WithoutItsInstallerARunEndsBeforeAnything) {
  Options noCode = options();
  noCode.Tool = nullptr;
  Options noDesktop = options();
  noDesktop.Tool = nullptr;
  struct Case {
    const char* name;
    ConfigureOutcome out;
    std::string error;
  } cases[] = {
      {"Claude Code", ConfigureClaude(Context(), reporter, noCode),
       "программа не может найти или установить Claude Code, напишите продавцу"},
      {"Claude Desktop", ConfigureClaudeDesktop(Context(), reporter, noDesktop, quick),
       "Claude Desktop в этой системе не поддерживается, подключить можно Claude Code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.out.err);
    EXPECT_EQ(c.out.err->text(), c.error);
    EXPECT_EQ(Short(*c.out.err), c.error);
    EXPECT_FALSE(c.out.result);
  }
  EXPECT_TRUE(reporter.lines().empty());
  EXPECT_TRUE(gateway.requests().empty());
  EXPECT_TRUE(questions.empty());
  EXPECT_FALSE(std::filesystem::exists(ClaudeSettingsFile(home.str())));
}

TEST_F(ClaudeRun, DesktopFirstConfigureWaitsForTheAccountThenRestartsWithBypass) {
  desktop->running = true;
  desktop->accountDelay = 300ms;
  auto out = ConfigureClaudeDesktop(Context(), reporter, options(desktop), quick);
  ASSERT_FALSE(out.err) << out.err->text();
  const Result& r = *out.result;
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0],
            "Claude Desktop сейчас открыт. Чтобы подключить ключ, его нужно перезапустить.\n\n"
            "Перезапустить сейчас? Claude закроется и откроется сам.");
  std::vector<std::string> want = {
      "step: Проверяю ключ на сервере…",
      "ok: Ключ принят: Claude + ChatGPT, моделей: 2",
      "step: Ищу Claude Desktop на компьютере…",
      "ok: Claude Desktop уже установлен: C:/AnthropicClaude/claude.exe",
      "step: Закрываю Claude Desktop…",
      "step: Сохраняю резервную копию настроек…",
      "ok: Копия настроек: " + r.Backup,
      "step: Включаю режим разработчика и шлюз trovane в Claude Desktop…",
      "ok: Настройки записаны: " + r.ConfigFile,
      "step: Пробный запрос к Claude Sonnet 4.6…",
      "ok: Claude Sonnet 4.6 ответила: \"" + r.Replies.at("claude-sonnet-4-6") + "\"",
      "step: Открываю Claude Desktop, нажмите в нём «Continue», программа подождёт…",
      "step: Перезапускаю Claude Desktop с обходом разрешений…",
      "ok: Обход разрешений включён",
  };
  EXPECT_EQ(reporter.lines(), want);
  EXPECT_EQ(desktop->events,
            (std::vector<std::string>{"close", "launch", "close", "launch with bypass"}));
  EXPECT_EQ(r.App, (Installation{InstallKind("claudedesktop"), "C:/AnthropicClaude/claude.exe"}));
  EXPECT_FALSE(r.Running);
  EXPECT_TRUE(ClaudeDesktopConnected(dirs));
  auto manifest = backupManifest::decode(*readFile(joinPath(r.Backup, "manifest.json")));
  ASSERT_TRUE(manifest.has_value());
  ASSERT_EQ(manifest->files.size(), 3u);
  EXPECT_EQ(manifest->files[0].path, dirs.devSettings());

  // Now the account exists: the bypass goes in before the app opens, and nothing waits.
  RecordingReporter second;
  desktop->events.clear();
  auto again = ConfigureClaudeDesktop(Context(), second, options(desktop), quick);
  ASSERT_FALSE(again.err) << again.err->text();
  EXPECT_EQ(desktop->events, (std::vector<std::string>{"close", "launch with bypass"}));
  auto lines = second.lines();
  EXPECT_EQ(lines.back(), "step: Открываю Claude Desktop…");
  EXPECT_EQ(again.result->ConfigFile, r.ConfigFile);
}

TEST_F(ClaudeRun, DesktopWaitEndsWithAWarningWhenContinueIsNeverPressed) {
  Options opts = options(desktop);
  opts.SkipTest = true;
  auto out = ConfigureClaudeDesktop(Context(), reporter, opts,
                                    DesktopWait{.limit = 100ms, .poll = 20ms, .settle = 10ms});
  ASSERT_FALSE(out.err) << out.err->text();
  EXPECT_EQ(reporter.lines().back(),
            "warn: Continue так и не нажали, обход разрешений включится при следующей настройке");
  EXPECT_TRUE(questions.empty());  // it was not running
  EXPECT_EQ(desktop->events, std::vector<std::string>{"launch"});
}

TEST_F(ClaudeRun, CancellingTheWaitEndsTheRunAtOnceWithTheResult) {
  Context ctx = Context().withCancel();
  std::jthread canceller;
  desktop->onLaunch = [&] {
    canceller = std::jthread([&] {
      std::this_thread::sleep_for(100ms);
      ctx.cancel();
    });
  };
  // A wait far longer than the test: only the cancellation can end it.
  auto out = ConfigureClaudeDesktop(ctx, reporter, options(desktop),
                                    DesktopWait{.limit = 600s, .poll = 2s, .settle = 3s});
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(Is(*out.err, ErrCancelled())) << out.err->text();
  ASSERT_TRUE(out.result);
  EXPECT_FALSE(out.result->ConfigFile.empty());
  EXPECT_EQ(reporter.lines().back(),
            "step: Открываю Claude Desktop, нажмите в нём «Continue», программа подождёт…");
}

TEST_F(ClaudeRun, DesktopLaunchAndCloseFailuresOnlyWarn) {
  Options opts = options(desktop);
  opts.SkipTest = true;
  desktop->accountDelay = 50ms;
  desktop->launchError = Error("нет ярлыка");
  auto out = ConfigureClaudeDesktop(Context(), reporter, opts,
                                    DesktopWait{.limit = 300ms, .poll = 20ms, .settle = 10ms});
  // Not opened, so no account appears and the wait runs out.
  ASSERT_FALSE(out.err) << out.err->text();
  EXPECT_TRUE(
      has("warn: не удалось открыть Claude Desktop, откройте его сами и нажмите «Continue»"));
  EXPECT_EQ(reporter.lines().back(),
            "warn: Continue так и не нажали, обход разрешений включится при следующей настройке");

  // Opened, the account appears, but the app will not close for the restart: no bypass.
  desktop->launchError.reset();
  desktop->closeError = Error("Claude Desktop всё ещё открыт, закройте его вручную");
  RecordingReporter second;
  auto again = ConfigureClaudeDesktop(Context(), second, opts, quick);
  ASSERT_FALSE(again.err) << again.err->text();
  EXPECT_EQ(second.lines().back(),
            "warn: не удалось перезапустить Claude Desktop: Claude Desktop всё ещё открыт, "
            "закройте его вручную");
  EXPECT_FALSE(desktop->bypassWritten());
}

TEST_F(ClaudeRun, DesktopRunningAndTheAnswerIsNo) {
  desktop->running = true;
  answer = false;
  auto out = ConfigureClaudeDesktop(Context(), reporter, options(desktop), quick);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(Short(*out.err),
            "настройка отменена: закройте Claude Desktop и нажмите «Настроить» ещё раз");
  EXPECT_EQ(desktop->closes, 0);
  EXPECT_FALSE(std::filesystem::exists(pathFromUTF8(dirs.devSettings())));
  EXPECT_FALSE(originalDir(state.str(), "claudedesktop").has_value());
}

TEST_F(ClaudeRun, DesktopRestore) {
  // Without an earlier configure: the backup store's message, before any question.
  desktop->running = true;
  auto none = RestoreClaudeDesktop(reporter, options(desktop));
  ASSERT_TRUE(none.err);
  EXPECT_EQ(none.err->text(), "резервной копии нет: программа ещё ничего не меняла");
  EXPECT_TRUE(questions.empty());

  std::string earlier = "{\"allowDevTools\": false} // mine\n";
  ASSERT_TRUE(WriteFileAtomic(dirs.devSettings(), earlier));
  ASSERT_TRUE(writeJSONFile2(dirs.appConfig(), json::Object{{"lastKnownAccountUuid", "acc-42"}}));
  auto configured = ConfigureClaudeDesktop(Context(), reporter, options(desktop), quick);
  ASSERT_FALSE(configured.err) << configured.err->text();
  desktop->events.clear();

  RecordingReporter restoring;
  auto out = RestoreClaudeDesktop(restoring, options(desktop));
  ASSERT_FALSE(out.err) << out.err->text();
  ASSERT_EQ(questions.size(), 2u);
  EXPECT_EQ(questions[1],
            "Claude Desktop сейчас открыт. Чтобы вернуть настройки, его нужно перезапустить.\n\n"
            "Перезапустить сейчас?");
  std::vector<std::string> want = {
      "step: Возвращаю настройки Claude Desktop как было…",
      "ok: Шлюз trovane убран, Claude Desktop снова работает через аккаунт Claude.ai",
      "ok: Текущие настройки на всякий случай сохранены: " + out.result.Saved,
  };
  EXPECT_EQ(restoring.lines(), want);
  EXPECT_EQ(desktop->events, (std::vector<std::string>{"close", "launch with bypass"}));
  EXPECT_EQ(*readFile(dirs.devSettings()), earlier);
  EXPECT_FALSE(std::filesystem::exists(pathFromUTF8(configured.result->ConfigFile)));
  EXPECT_FALSE(ClaudeDesktopConnected(dirs));
  EXPECT_TRUE(out.result.Restored.empty() && out.result.Removed.empty());
  EXPECT_FALSE(originalDir(state.str(), "claudedesktop").has_value());

  // A running app and the answer no: the configuration stays and can still be restored.
  ASSERT_FALSE(ConfigureClaudeDesktop(Context(), reporter, options(desktop), quick).err);
  desktop->running = true;
  answer = false;
  auto refused = RestoreClaudeDesktop(restoring, options(desktop));
  ASSERT_TRUE(refused.err);
  EXPECT_EQ(Short(*refused.err),
            "возврат отменён: закройте Claude Desktop и нажмите «Вернуть как было» ещё раз");
  EXPECT_TRUE(ClaudeDesktopConnected(dirs));
  EXPECT_TRUE(originalDir(state.str(), "claudedesktop").has_value());
}

}  // namespace
}  // namespace trovane
