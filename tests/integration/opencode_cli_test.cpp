// The console run configures OpenCode for real: the program runs as a child process against the
// fake gateway, in a fresh home with an OpenCode for the terminal already installed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "fake_gateway.h"
#include "os/files.h"
#include "subprocess.h"

namespace trovane::testing {
namespace {

// Runs the real program as a child process against a fake gateway and checks its exit code, its
// console text and the settings file it leaves behind. The fixture gives each test fresh home and
// application data folders and puts a stub script where the program is expected to find OpenCode.
// Tests set up their case before the child starts, by switching the gateway's mode or removing the
// stub, then compare the output with exact Russian strings, so a change of wording in the program
// has to be repeated here.
class OpenCodeCli : public ::testing::Test {
 protected:
  TempDir home, appData;
  FakeGateway gateway{FakeGatewayOptions{.models = {"claude-sonnet-4-6", "gpt-6-luna"}}};
  // Built from home, so home must stay declared above it: members are initialised in order of
  // declaration.
  std::string opencode = home.str() + "/.opencode/bin/opencode";

  void SetUp() override {
    // The folders come first because ofstream creates a file but not its parent directories.
    std::filesystem::create_directories(home.path() / ".opencode" / "bin");
    // The stream is a temporary, closed at the end of this statement, so the script is complete
    // before its mode changes.
    std::ofstream(opencode) << "#!/bin/sh\nexit 0\n";
    chmod(opencode.c_str(), 0755);
  }
  std::map<std::string, std::string> env() const {
    return {{"HOME", home.str()}, {"APPDATA", appData.str()}, {"PATH", "/usr/bin:/bin"}};
  }
  std::string configFile() const { return home.str() + "/.config/opencode/opencode.json"; }
};

TEST_F(OpenCodeCli, ConfigureThenRestore) {
  // The key goes in with quotes and a "Bearer " prefix around it; the check of the written file
  // below expects the bare tr_sk_clitest123.
  ProcessResult r = runProcess(programPath(),
                               {"--cli", "--app", "opencode", "--api", gateway.base(), "--key",
                                "\"Bearer tr_sk_clitest123\""},
                               env());
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  // The count of 2 in this text follows from the two models the fixture's gateway offers, so the
  // two change together.
  std::string want =
      "• Проверяю ключ на сервере…\n"
      "  ✓ Ключ принят: Claude + ChatGPT, моделей: 2\n"
      "• Ищу OpenCode на компьютере…\n"
      "  ✓ OpenCode уже установлен: " +
      opencode +
      "\n"
      "• Сохраняю резервную копию настроек…\n"
      "  ✓ Старых настроек не было\n"
      "• Прописываю trovane в настройки OpenCode…\n"
      "  ✓ Настройки записаны: " +
      configFile() +
      "\n"
      "• Пробный запрос к Claude Sonnet 4.6…\n";
  // Only the start is compared in full; after the first trial request, just the second model's
  // line and the closing RESULT line are checked.
  EXPECT_TRUE(r.out.starts_with(want)) << r.out;
  EXPECT_NE(r.out.find("• Пробный запрос к GPT-6 Luna…\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("RESULT: OK cli " + opencode + "\n")) << r.out;
  auto written = readJSONFile(configFile());
  ASSERT_TRUE(written.has_value());
  EXPECT_NE(readFile(configFile())->find("\"apiKey\": \"tr_sk_clitest123\""), std::string::npos);

  // No settings file existed before the configure, so restoring means deleting the one it created.
  ProcessResult restored = runProcess(programPath(), {"--cli", "--restore"}, env());
  ASSERT_EQ(restored.exitCode, 0) << restored.out << restored.err;
  EXPECT_FALSE(std::filesystem::exists(configFile()));
  EXPECT_NE(restored.out.find("  ✓ Удалён файл, созданный программой: " + configFile()),
            std::string::npos)
      << restored.out;
  EXPECT_EQ(restored.out.find("RESULT"), std::string::npos);  // a restore prints no RESULT line

  // The first restore leaves nothing to go back to, so a second one must fail with exit code 1.
  ProcessResult again = runProcess(programPath(), {"--cli", "--restore"}, env());
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_TRUE(
      again.out.ends_with("RESULT: ERROR резервной копии нет: программа ещё ничего не меняла\n"))
      << again.out;
}

// "--app opencode-cli" sets up OpenCode for the terminal only, as the web window's row does:
// it looks only for the CLI and says how to start it.
TEST_F(OpenCodeCli, OpenCodeCLITargetHandlesOnlyTheTerminal) {
  ProcessResult r = runProcess(programPath(),
                               {"--cli", "--app", "opencode-cli", "--no-test", "--api",
                                gateway.base(), "--key", "tr_sk_clitest123"},
                               env());
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("• Ищу OpenCode для терминала…\n  ✓ OpenCode для терминала уже "
                       "установлен: " +
                       opencode + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Ищу OpenCode на компьютере"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  ✓ Откройте новое окно терминала и запустите opencode\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("RESULT: OK cli " + opencode + "\n")) << r.out;
  EXPECT_NE(readFile(configFile())->find("\"apiKey\": \"tr_sk_clitest123\""), std::string::npos);
}

TEST_F(OpenCodeCli, KeyRejectedIsReportedWithItsFullText) {
  // Set before the run, since the child talks to the gateway while runProcess waits for it.
  gateway.setMode(GatewayMode::KeyRejected);
  ProcessResult r = runProcess(
      programPath(), {"--cli", "--api", gateway.base(), "--key", "tr_sk_clitest123"}, env());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.out.ends_with(
      "RESULT: ERROR сервер не принял ключ: проверьте, что он скопирован целиком; если ключ "
      "верный, напишите продавцу\n"))
      << r.out;
}

TEST_F(OpenCodeCli, MissingOpenCodeSaysHowToInstall) {
  // SetUp installs the stub for every test, so the missing program has to be made here.
  std::filesystem::remove(opencode);
  ProcessResult r = runProcess(
      programPath(), {"--cli", "--api", gateway.base(), "--key", "tr_sk_clitest123"}, env());
  EXPECT_EQ(r.exitCode, 1);
  // Only the error prefix is checked, which leaves the advice after it free to change.
  EXPECT_NE(r.out.find("RESULT: ERROR "), std::string::npos) << r.out;
  EXPECT_FALSE(std::filesystem::exists(configFile()));
}

}  // namespace
}  // namespace trovane::testing
