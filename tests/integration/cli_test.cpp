// The console run of the real binary, started as a child process with a fresh home.
#include <gtest/gtest.h>

#include "subprocess.h"

namespace trovane::testing {
namespace {

class Cli : public ::testing::Test {
 protected:
  TempDir home, appData;
  std::map<std::string, std::string> env() const {
    return {{"HOME", home.str()}, {"APPDATA", appData.str()}, {"PATH", "/usr/bin:/bin"}};
  }
};

TEST_F(Cli, NoKeyAnywhereEndsWithEmptyKeyResult) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--cli"}, {"--cli", "--app", "claude"}, {"-cli", "-app=foo"}}) {
    ProcessResult r = runProcess(programPath(), args, env());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "RESULT: ERROR вставьте ключ, он начинается с tr_sk_\n");
  }
}

TEST_F(Cli, BadCommandLineAndHelp) {
  ProcessResult bad = runProcess(programPath(), {"--nope"}, env());
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("-cli"), std::string::npos);
  ProcessResult help = runProcess(programPath(), {"-help"}, env());
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.err.find("-with-cli"), std::string::npos);
}

TEST_F(Cli, StateFolderIsNotCreatedByStartUp) {
  runProcess(programPath(), {"--cli"}, env());
  EXPECT_FALSE(std::filesystem::exists(appData.path() / "trovane-setup"));
}

}  // namespace
}  // namespace trovane::testing
