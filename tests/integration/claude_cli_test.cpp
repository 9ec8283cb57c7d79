// The console run configures Claude Code for real: the program runs as a child process against
// the fake gateway, in a fresh home with a Claude Code in ~/.local/bin.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "fake_gateway.h"
#include "os/files.h"
#include "subprocess.h"

namespace trovane::testing {
namespace {

// Runs the program as a child process with --cli and checks its exit code, its printed lines and
// the files it leaves behind. googletest builds the fixture anew for every test, so each has its
// own home, application data and gateway, and SetUp plants a stub claude there before the body
// runs. env() points the child at those folders, and configure() makes the run that the tests then
// judge.
class ClaudeCli : public ::testing::Test {
 protected:
  TempDir home, appData;
  // One Claude and one GPT model: the run prints both families and the count 2 from this list.
  FakeGateway gateway{FakeGatewayOptions{.models = {"claude-sonnet-4-6", "gpt-6-luna"}}};
  std::string claude = home.str() + "/.local/bin/claude";
  std::string settings = home.str() + "/.claude/settings.json";

  void SetUp() override {
    std::filesystem::create_directories(home.path() / ".local" / "bin");
    // The unnamed stream closes at the end of the statement, so the script is complete before
    // chmod makes it executable.
    std::ofstream(claude) << "#!/bin/sh\nexit 0\n";
    chmod(claude.c_str(), 0755);
  }
  std::map<std::string, std::string> env() const {
    // PATH leaves out ~/.local/bin, so the stub has to be found there by other means.
    return {{"HOME", home.str()}, {"APPDATA", appData.str()}, {"PATH", "/usr/bin:/bin"}};
  }
  ProcessResult configure(std::string app = "claude") {
    return runProcess(programPath(),
                      {"--cli", "--app", app, "--api", gateway.base(), "--key", "tr_sk_clitest123"},
                      env());
  }
};

TEST_F(ClaudeCli, ConfigureThenRestore) {
  // The leading comment and the spacing would be lost if the file were parsed and written out
  // again, so the last check holds only for a return of the exact bytes.
  const std::string userFile = "// mine\n{\"model\": \"opus\", \"env\": {\"A\": \"1\"}}";
  ASSERT_TRUE(WriteFileAtomic(settings, userFile));
  ProcessResult r = configure();
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  std::string want =
      "• Проверяю ключ на сервере…\n"
      "  ✓ Ключ принят: Claude + ChatGPT, моделей: 2\n"
      "• Ищу Claude Code на компьютере…\n"
      "  ✓ Claude Code уже установлен: " +
      claude +
      "\n"
      "• Сохраняю резервную копию настроек…\n";
  EXPECT_TRUE(r.out.starts_with(want)) << r.out;
  EXPECT_NE(r.out.find("  ✓ Настройки записаны: " + settings +
                       "\n"
                       "• Пробный запрос к Claude Sonnet 4.6…\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("RESULT: OK claude " + claude + "\n")) << r.out;

  auto written = readJSONFile(settings);
  ASSERT_TRUE(written.has_value());
  const json::Value& envs = (*written)["env"];
  EXPECT_EQ(envs.getString("ANTHROPIC_AUTH_TOKEN"), "tr_sk_clitest123");
  EXPECT_EQ(envs.getString("ANTHROPIC_BASE_URL"), gateway.base());
  EXPECT_EQ(envs.getString("A"), "1");
  auto state = readJSONFile(home.str() + "/.claude.json");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ((*state)["hasCompletedOnboarding"], json::Value(true));

  // No key and no gateway address here: restoring has to work from what the first run left on
  // disk.
  ProcessResult restored =
      runProcess(programPath(), {"--cli", "--app", "claude", "--restore"}, env());
  ASSERT_EQ(restored.exitCode, 0) << restored.out << restored.err;
  EXPECT_NE(restored.out.find("  ✓ trovane убран из настроек, ваши прежние значения возвращены: " +
                              settings),
            std::string::npos)
      << restored.out;
  // Nothing but the program changed the file: it comes back as the user wrote it.
  EXPECT_EQ(*readFile(settings), userFile);
}

TEST_F(ClaudeCli, MissingClaudeCodeNamesTheInstallCommand) {
  std::filesystem::remove(claude);
  ProcessResult r = configure();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.out.ends_with(
      "RESULT: ERROR Claude Code не установлен: установите его в терминале командой «curl -fsSL "
      "https://claude.ai/install.sh | bash» и запустите настройку ещё раз\n"))
      << r.out;
  EXPECT_FALSE(std::filesystem::exists(settings));
}

TEST_F(ClaudeCli, ClaudeDesktopIsNotAvailableHere) {
  ProcessResult r = configure("claudedesktop");
  EXPECT_EQ(r.exitCode, 1);
  // The whole output is compared, so the refusal comes before any step line is printed.
  EXPECT_EQ(r.out,
            "RESULT: ERROR Claude Desktop в этой системе не поддерживается, подключить можно "
            "Claude Code\n");
  ProcessResult restore =
      runProcess(programPath(), {"--cli", "--app", "claudedesktop", "--restore"}, env());
  EXPECT_EQ(restore.exitCode, 1);
  EXPECT_NE(restore.out.find("не поддерживается"), std::string::npos) << restore.out;
}

}  // namespace
}  // namespace trovane::testing
