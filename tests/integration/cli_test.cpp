// The console run of the real binary, started as a child process with a fresh home.
#include <gtest/gtest.h>

#include "setup/keystore.h"
#include "subprocess.h"

namespace trovane::testing {
namespace {

// Starts the program with an almost empty environment and checks how the console run answers
// before any app is configured: a missing or stored key, bad flags, help and the classic window.
// Each test gets new folders, so a key exists only where the test itself saves one under APPDATA.
class Cli : public ::testing::Test {
 protected:
  TempDir home, appData;
  std::map<std::string, std::string> env() const {
    return {{"HOME", home.str()}, {"APPDATA", appData.str()}, {"PATH", "/usr/bin:/bin"}};
  }
};

TEST_F(Cli, NoKeyAnywhereEndsWithEmptyKeyResult) {
  // The three spellings must end alike: one or two dashes, a value after a space or after "=", and
  // any app named, since the missing key is reported first.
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

TEST_F(Cli, ClassicWindowIsWindowsOnly) {
  auto e = env();
  // A loopback address, so a request sent to it would stay on this machine.
  e["TROVANE_API"] = "http://127.0.0.1:9";
  ProcessResult r = runProcess(programPath(), {"--classic"}, e);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("только в Windows"), std::string::npos) << r.err;
}

TEST_F(Cli, StateFolderIsNotCreatedByStartUp) {
  runProcess(programPath(), {"--cli"}, env());
  EXPECT_FALSE(std::filesystem::exists(appData.path() / "trovane-setup"));
}

TEST_F(Cli, StoredKeyIsUsedWhenNoneIsGiven) {
  std::string stateDir = appData.str() + "/trovane-setup";
  ASSERT_TRUE(SaveKey(stateDir, "tr_sk_abcdEFGH1234").has_value());
  ProcessResult stored = runProcess(programPath(), {"--cli"}, env());
  // Only the absence of the missing-key message is checked; the exit code is left open, as no
  // gateway runs here.
  EXPECT_EQ(stored.out.find("вставьте ключ"), std::string::npos) << stored.out;

  // A stored text that is not a key reads as no key at all.
  ASSERT_TRUE(SaveKey(stateDir, "not a key").has_value());
  ProcessResult broken = runProcess(programPath(), {"--cli"}, env());
  EXPECT_EQ(broken.out, "RESULT: ERROR вставьте ключ, он начинается с tr_sk_\n");
}

}  // namespace
}  // namespace trovane::testing
