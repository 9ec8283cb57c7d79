// The OpenCode configure and restore runs against the fake gateway, with a fake installer.
#include <gtest/gtest.h>

#include <filesystem>

#include "fake_gateway.h"
#include "os/env.h"
#include "os/files.h"
#include "recording_reporter.h"
#include "scoped_env.h"
#include "setup/backup.h"
#include "setup/keystore.h"
#include "setup/run.h"
#include "subprocess.h"
#include "tools/opencode/opencode.h"
#include "tools/opencode/opencode_run.h"

namespace trovane {
namespace {

using testing::FakeGateway;
using testing::FakeGatewayOptions;
using testing::GatewayMode;
using testing::RecordingReporter;

// OpenCode's desktop application; its terminal form is `terminal`.
class FakeInstaller : public Tool {
 public:
  std::optional<Installation> desktop{
      Installation{InstallKind("desktop"), "C:/OpenCode/OpenCode.exe"}};
  std::optional<Installation> cli;
  bool running = false;
  std::function<void()> onFind;  // runs between the key check and the write
  std::optional<Error> installError;

  std::optional<Installation> Find() override {
    if (onFind) onFind();
    return desktop;
  }
  std::optional<Installation> FindCLI() { return cli; }
  ErrorOr<Installation> Install(const Context&, Reporter&) override {
    if (installError) return Fail(*installError);
    desktop = Installation{InstallKind("desktop"), "C:/Installed/OpenCode.exe"};
    return *desktop;
  }
  ErrorOr<Installation> InstallCLI(const Context&, Reporter&) {
    if (installError) return Fail(*installError);
    cli = Installation{InstallKind("cli"), "C:/Users/u/.opencode/bin/opencode.exe"};
    return *cli;
  }
  bool Running() override { return running; }
  std::string Name() override { return "OpenCode"; }
  CloseResult Close() override {
    return {.reopen = [] { return Status(); }};
  }
  Status Launch(const Installation&) override { return {}; }

  // The terminal form, through the same state.
  class CLI : public Tool {
   public:
    explicit CLI(FakeInstaller& app) : app_(app) {}
    std::optional<Installation> Find() override { return app_.FindCLI(); }
    ErrorOr<Installation> Install(const Context& ctx, Reporter& r) override {
      return app_.InstallCLI(ctx, r);
    }
    bool Running() override { return app_.Running(); }
    std::string Name() override { return "OpenCode для терминала"; }
    CloseResult Close() override { return app_.Close(); }
    Status Launch(const Installation& found) override { return app_.Launch(found); }

   private:
    FakeInstaller& app_;
  };
  std::shared_ptr<Tool> terminal = std::make_shared<CLI>(*this);
};

class OpenCodeRun : public ::testing::Test {
 protected:
  testing::TempDir home, state;
  testing::ScopedEnv xdg{"XDG_CONFIG_HOME", std::nullopt};
  std::unique_ptr<FakeGateway> gateway;
  std::shared_ptr<FakeInstaller> installer = std::make_shared<FakeInstaller>();
  RecordingReporter reporter;

  void startGateway(std::vector<std::string> models = {"claude-sonnet-4-6", "gpt-6-luna"}) {
    gateway = std::make_unique<FakeGateway>(FakeGatewayOptions{.models = std::move(models)});
  }
  Options options(std::string key = "tr_sk_testkey123") {
    return Options{.Base = gateway->base(),
                   .Key = std::move(key),
                   .Home = home.str(),
                   .StateDir = state.str(),
                   .Tool = installer,
                   .CLI = installer->terminal};
  }
  std::string configFile() const {
    return pathToUTF8(pathFromUTF8(home.str()) / ".config" / "opencode" / "opencode.json");
  }
  json::Value writtenConfig() const {
    auto data = readFile(configFile());
    EXPECT_TRUE(data.has_value());
    auto v = json::parse(data.value_or("{}"));
    return v.value_or(json::Value());
  }
};

TEST_F(OpenCodeRun, FirstConfigureMessagesInOrder) {
  startGateway();
  installer->running = true;
  auto out = ConfigureOpenCode(Context(), reporter, options());
  ASSERT_FALSE(out.err) << out.err->text();
  ASSERT_TRUE(out.result);
  std::string file = configFile();
  std::vector<std::string> want = {
      "step: Проверяю ключ на сервере…",
      "ok: Ключ принят: Claude + ChatGPT, моделей: 2",
      "step: Ищу OpenCode на компьютере…",
      "ok: OpenCode уже установлен: C:/OpenCode/OpenCode.exe",
      "step: Сохраняю резервную копию настроек…",
      "ok: Старых настроек не было",
      "step: Прописываю trovane в настройки OpenCode…",
      "ok: Настройки записаны: " + file,
      "step: Пробный запрос к Claude Sonnet 4.6…",
      "ok: Claude Sonnet 4.6 ответила: \"" + out.result->Replies["claude-sonnet-4-6"] + "\"",
      "step: Пробный запрос к GPT-6 Luna…",
      "ok: GPT-6 Luna ответила: \"" + out.result->Replies["gpt-6-luna"] + "\"",
      "warn: OpenCode сейчас открыт, его нужно перезапустить, чтобы он увидел новые настройки",
  };
  EXPECT_EQ(reporter.lines(), want);
  EXPECT_TRUE(out.result->Running);
  EXPECT_EQ(out.result->App.Kind, InstallKind("desktop"));
  EXPECT_EQ(out.result->ConfigFile, file);
  EXPECT_EQ(out.result->Replies.size(), 2u);
  EXPECT_FALSE(out.result->Replies["claude-sonnet-4-6"].empty());
  json::Value cfg = writtenConfig();
  EXPECT_EQ(cfg.getString("model"), "trovane/claude-sonnet-4-6");
  EXPECT_EQ(cfg.find("provider")->find("trovane")->find("options")->getString("apiKey"),
            "tr_sk_testkey123");
  EXPECT_EQ(LoadKey(state.str()), "tr_sk_testkey123");
  EXPECT_TRUE(originalDir(state.str(), "opencode").has_value());

  // Restore: the file did not exist before, so it goes away.
  RecordingReporter restoreReporter;
  auto restored = RestoreOpenCode(restoreReporter, options());
  ASSERT_FALSE(restored.err) << restored.err->text();
  EXPECT_FALSE(std::filesystem::exists(pathFromUTF8(file)));
  std::vector<std::string> restoreWant = {
      "step: Возвращаю настройки OpenCode как было…",
      "ok: Удалён файл, созданный программой: " + file,
      "ok: Текущие настройки на всякий случай сохранены: " + restored.result.Saved,
  };
  EXPECT_EQ(restoreReporter.lines(), restoreWant);
  EXPECT_FALSE(originalDir(state.str(), "opencode").has_value());
}

TEST_F(OpenCodeRun, OnlyOtherVendorModels) {
  startGateway({"kimi-k2", "glm-5", "test-kimi", "deepseek-v3"});
  auto out = ConfigureOpenCode(Context(), reporter, options());
  ASSERT_FALSE(out.err) << out.err->text();
  auto lines = reporter.lines();
  EXPECT_EQ(lines[1], "ok: Ключ принят: Модели по вашему ключу, моделей: 3");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("step: Пробный"); }),
            1);
  EXPECT_EQ(out.result->Replies.count("kimi-k2"), 1u);  // the first of the sorted line
  json::Value cfg = writtenConfig();
  EXPECT_EQ(cfg.find("provider")->object()->size(), 1u);
  EXPECT_EQ(cfg.getString("model"), "trovane-models/kimi-k2");
  auto sent = gateway->requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().path, "/v1/responses");
}

TEST_F(OpenCodeRun, SkipTestSendsNoTestRequest) {
  startGateway();
  Options opts = options();
  opts.SkipTest = true;
  auto out = ConfigureOpenCode(Context(), reporter, opts);
  ASSERT_FALSE(out.err) << out.err->text();
  EXPECT_TRUE(out.result->Replies.empty());
  for (const auto& l : reporter.lines()) EXPECT_FALSE(l.starts_with("step: Пробный")) << l;
  EXPECT_EQ(gateway->requests().size(), 1u);
}

TEST_F(OpenCodeRun, ExistingEmptyAndDamagedFiles) {
  startGateway();
  ASSERT_TRUE(WriteFileAtomic(configFile(), "").has_value());
  Options opts = options();
  opts.SkipTest = true;
  auto out = ConfigureOpenCode(Context(), reporter, opts);
  ASSERT_FALSE(out.err) << out.err->text();
  EXPECT_EQ(reporter.lines()[5], "ok: Старых настроек не было");
  auto original = OriginalFile(state.str(), "opencode", configFile());
  ASSERT_TRUE(original.has_value());
  EXPECT_TRUE(original->existed);  // an empty file is still a file

  ASSERT_TRUE(WriteFileAtomic(configFile(), "{\"theme\": ").has_value());
  RecordingReporter second;
  out = ConfigureOpenCode(Context(), second, opts);
  ASSERT_FALSE(out.err) << out.err->text();
  auto lines = second.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "warn: Файл настроек OpenCode повреждён, записываю новый. Старый файл "
                      "останется в резервной копии"),
            lines.end());
  EXPECT_EQ(readFile(pathToUTF8(pathFromUTF8(out.result->Backup) / "0-opencode.json")).value(),
            "{\"theme\": ");
  EXPECT_EQ(writtenConfig().getString("model"), "trovane/claude-sonnet-4-6");
}

TEST_F(OpenCodeRun, NumbersBeyondADoubleKeepEveryMember) {
  startGateway();
  ASSERT_TRUE(makeDirAll(dirName(configFile()), 0755));
  ASSERT_TRUE(writeFile(
      configFile(), R"({"theme": "tokyonight", "limits": {"huge": 1e400, "tiny": -2.5E-400}})"));
  Options opts = options();
  opts.SkipTest = true;
  auto out = ConfigureOpenCode(Context(), reporter, opts);
  ASSERT_FALSE(out.err) << out.err->text();
  for (const auto& l : reporter.lines()) EXPECT_EQ(l.find("повреждён"), std::string::npos) << l;
  json::Value cfg = writtenConfig();
  EXPECT_EQ(cfg.getString("theme"), "tokyonight");
  EXPECT_EQ(cfg.getString("model"), "trovane/claude-sonnet-4-6");
  std::string written = readFile(configFile()).value_or("");
  EXPECT_NE(written.find("\"huge\": 1e400"), std::string::npos) << written;
  EXPECT_NE(written.find("\"tiny\": -2.5E-400"), std::string::npos) << written;
}

// A file hand-saved in cp1251 is not UTF-8; its text is the user's and keeps every byte.
TEST_F(OpenCodeRun, TextInAnotherEncodingKeepsItsBytes) {
  startGateway();
  // "Мой проект" and the key "заметка" in cp1251, and a lone UTF-8 lead byte before a quote.
  const std::string project = "\xcc\xee\xe9 \xef\xf0\xee\xe5\xea\xf2";
  const std::string note = "\xe7\xe0\xec\xe5\xf2\xea\xe0";
  const std::string original =
      "{\"theme\": \"" + project + "\", \"" + note + "\": [\"a\\\"\xd0\", 1.50]}\n";
  ASSERT_TRUE(makeDirAll(dirName(configFile()), 0755));
  ASSERT_TRUE(writeFile(configFile(), original));
  Options opts = options();
  opts.SkipTest = true;
  auto out = ConfigureOpenCode(Context(), reporter, opts);
  ASSERT_FALSE(out.err) << out.err->text();
  for (const auto& l : reporter.lines()) EXPECT_EQ(l.find("повреждён"), std::string::npos) << l;

  std::string written = readFile(configFile()).value_or("");
  EXPECT_NE(written.find("\"theme\": \"" + project + "\""), std::string::npos) << written;
  EXPECT_NE(written.find("\"" + note + "\": [\n    \"a\\\"\xd0\",\n    1.50\n  ]"),
            std::string::npos)
      << written;
  EXPECT_EQ(written.find("\xef\xbf\xbd"), std::string::npos) << written;  // no U+FFFD
  EXPECT_EQ(writtenConfig().getString("model"), "trovane/claude-sonnet-4-6");

  RecordingReporter restoring;
  auto restored = RestoreOpenCode(restoring, opts);
  ASSERT_FALSE(restored.err) << restored.err->text();
  EXPECT_EQ(readFile(configFile()).value_or(""), original);
}

TEST_F(OpenCodeRun, PastedKeyAndBaseWithSlash) {
  startGateway();
  Options opts = options("  «Bearer tr_sk_testkey123»\n");
  opts.Base = gateway->base() + "/";
  auto out = ConfigureOpenCode(Context(), reporter, opts);
  ASSERT_FALSE(out.err) << out.err->text();
  for (const auto& req : gateway->requests()) {
    EXPECT_FALSE(req.path.starts_with("//")) << req.path;
    EXPECT_EQ(req.header("x-api-key"), "tr_sk_testkey123");
  }
  EXPECT_EQ(LoadKey(state.str()), "tr_sk_testkey123");
  json::Value cfg = writtenConfig();
  const json::Value* options = cfg.find("provider")->find("trovane")->find("options");
  EXPECT_EQ(options->getString("baseURL"), gateway->base() + "/v1");
  EXPECT_EQ(options->getString("apiKey"), "tr_sk_testkey123");
}

TEST_F(OpenCodeRun, TestRequestFailsAfterWrite) {
  startGateway();
  installer->onFind = [&] { gateway->setMode(GatewayMode::ServerError); };
  auto out = ConfigureOpenCode(Context(), reporter, options());
  ASSERT_TRUE(out.err);
  ASSERT_TRUE(out.result);  // the result travels with the error
  EXPECT_EQ(Short(*out.err),
            "настройки записаны, но пробный запрос не прошёл: сервер ответил ошибкой 500: "
            "пустой ответ");
  EXPECT_TRUE(std::filesystem::exists(pathFromUTF8(configFile())));
}

TEST_F(OpenCodeRun, KeyCheckFailuresEndTheRunEarly) {
  startGateway();
  gateway->setMode(GatewayMode::KeyRejected);
  auto out = ConfigureOpenCode(Context(), reporter, options());
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(Is(*out.err, ErrKeyRejected()));
  EXPECT_FALSE(out.result);
  EXPECT_EQ(reporter.lines(), std::vector<std::string>{"step: Проверяю ключ на сервере…"});
  EXPECT_FALSE(std::filesystem::exists(pathFromUTF8(configFile())));

  RecordingReporter quiet;
  out = ConfigureOpenCode(Context(), quiet, options("sk-foreign"));
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(quiet.lines().empty());  // a malformed key is refused before any message

  startGateway({"dall-e-3", "gpt-image-2"});
  out = ConfigureOpenCode(Context(), quiet, options());
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->text(),
            "ключ рабочий, но не открывает ни одной доступной модели, напишите продавцу");
}

TEST_F(OpenCodeRun, InstallsWhatIsMissing) {
  startGateway();
  installer->desktop.reset();
  Options opts = options();
  opts.SkipTest = true;
  opts.WithCLI = true;
  auto out = ConfigureOpenCode(Context(), reporter, opts);
  ASSERT_FALSE(out.err) << out.err->text();
  auto lines = reporter.lines();
  std::vector<std::string> middle(lines.begin() + 2, lines.begin() + 7);
  std::vector<std::string> want = {
      "step: Ищу OpenCode на компьютере…",
      "step: OpenCode не найден, скачиваю и устанавливаю…",
      "ok: OpenCode установлен: C:/Installed/OpenCode.exe",
      "step: Устанавливаю OpenCode для терминала (CLI)…",
      "ok: OpenCode для терминала установлен: команда opencode в новом окне терминала",
  };
  EXPECT_EQ(middle, want);
  EXPECT_EQ(out.result->CLI.Kind, InstallKind("cli"));

  // Only the terminal CLI, already there.
  RecordingReporter onlyCLI;
  opts.OnlyCLI = true;
  out = ConfigureOpenCode(Context(), onlyCLI, opts);
  ASSERT_FALSE(out.err) << out.err->text();
  EXPECT_EQ(out.result->App, out.result->CLI);
  lines = onlyCLI.lines();
  EXPECT_EQ(lines[2], "step: Ищу OpenCode для терминала…");
  EXPECT_EQ(lines[3], "ok: OpenCode для терминала уже установлен: " + installer->cli->Path);
  EXPECT_EQ(lines.back(), "ok: Откройте новое окно терминала и запустите opencode");

  installer->desktop.reset();
  installer->installError = UserError("не удалось установить OpenCode");
  opts.OnlyCLI = false;
  out = ConfigureOpenCode(Context(), reporter, opts);
  ASSERT_TRUE(out.err);
  EXPECT_FALSE(out.result);
}

TEST_F(OpenCodeRun, RestoreWithoutBackup) {
  startGateway();
  auto out = RestoreOpenCode(reporter, options());
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->text(), "резервной копии нет: программа ещё ничего не меняла");
  EXPECT_EQ(reporter.lines(),
            std::vector<std::string>{"step: Возвращаю настройки OpenCode как было…"});
}

}  // namespace
}  // namespace trovane
