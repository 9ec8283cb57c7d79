// The target table as every front end uses it: the options a run gets, and which rows can
// restart the program that a configure found open.
#include "tools/table.h"

#include <map>

#include <gtest/gtest.h>

namespace trovane {
namespace {

TEST(Targets, RunOptionsTakeTheEnvironmentAndTheRow) {
  Targets table;
  table.rows = {Target{.id = "app"}, Target{.id = "cli", .onlyCLI = true}};
  std::vector<std::string> equipped;
  table.equip = [&](Options& opts, const Target* t) {
    equipped.push_back(t ? t->id : "");
    opts.Tool = nullptr;
  };
  RunEnv env{.base = "http://gw", .home = "/home/u", .stateDir = "/state", .skipTest = true};
  Options cli = table.options(env, table.find("cli"));
  EXPECT_EQ(cli.Base, "http://gw");
  EXPECT_EQ(cli.Home, "/home/u");
  EXPECT_EQ(cli.StateDir, "/state");
  EXPECT_TRUE(cli.SkipTest);
  EXPECT_TRUE(cli.OnlyCLI);
  EXPECT_TRUE(cli.HTTP);
  EXPECT_TRUE(cli.Key.empty());
  EXPECT_FALSE(cli.WithCLI);
  EXPECT_FALSE(cli.Confirm);
  EXPECT_FALSE(table.options(env, table.find("app")).OnlyCLI);
  EXPECT_FALSE(table.options({}, nullptr).OnlyCLI);
  EXPECT_EQ(equipped, (std::vector<std::string>{"cli", "app", ""}));
}

// The program's own table: only the OpenCode CLI row runs for the terminal alone, and every row
// gets its own tool (Claude Desktop's only where it exists), OpenCode's rows their CLI too.
TEST(Targets, DefaultTableEquipsEveryRow) {
  auto targets = DefaultTargets();
  std::map<std::string, std::string> names = {{"opencode", "OpenCode"},
                                              {"opencode-cli", "OpenCode для терминала"},
                                              {"claudedesktop", "Claude Desktop"},
                                              {"claude", "Claude Code"},
                                              {"chatgpt", "ChatGPT"},
                                              {"codex", "Codex"}};
  for (const Target& t : targets->rows) {
    SCOPED_TRACE(t.id);
    Options opts = targets->options({.home = "/home/u"}, &t);
    EXPECT_EQ(opts.OnlyCLI, t.id == "opencode-cli");
    EXPECT_EQ(opts.CLI != nullptr, t.id.starts_with("opencode"));
    if (!opts.Tool && t.id == "claudedesktop") continue;  // not made for this platform
    ASSERT_TRUE(opts.Tool);
    EXPECT_EQ(opts.Tool->Name(), names[t.id]);
  }
  // A Codex switch or reset works on the Codex CLI.
  Options none = targets->options({.home = "/home/u"}, nullptr);
  ASSERT_TRUE(none.Tool);
  EXPECT_EQ(none.Tool->Name(), "Codex");
}

TEST(Targets, RestartIsOfferedOnlyWhereItReachesTheOpenProgram) {
  auto targets = DefaultTargets();
  struct Case {
    const char* id;
    const char* kind;  // the installation the configure returned
    bool running;
    bool canRestart;
  } cases[] = {
      {"opencode", "desktop", true, true},
      {"opencode", "cli", true, false},  // the restart reaches only the desktop application
      {"opencode", "desktop", false, false},
      {"opencode-cli", "cli", true, false},
      {"claude", "claude", true, false},  // Claude Code is closed and reopened by the user
      {"claudedesktop", "claudedesktop", true, true},
      {"chatgpt", "chatgpt", true, true},
      {"codex", "codex", true, true},
      {"codex", "codex", false, false},
  };
  for (const Case& c : cases) {
    const Target* t = targets->find(c.id);
    ASSERT_TRUE(t) << c.id;
    Result result{.App = {.Kind = InstallKind(c.kind)}, .Running = c.running};
    EXPECT_EQ(t->canRestart(result), c.canRestart) << c.id << " " << c.kind << " " << c.running;
  }
}

}  // namespace
}  // namespace trovane
