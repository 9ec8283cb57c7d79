#include "app/options.h"

#include <gtest/gtest.h>

namespace trovane {
namespace {

TEST(Options, Grammar) {
  struct Case {
    std::vector<std::string> args;
    int exit;  // -1: parsed
    std::function<void(const CommandLine&)> check;
  } cases[] = {
      {{},
       -1,
       [](const CommandLine& l) {
         EXPECT_FALSE(l.cli);
         EXPECT_EQ(l.app, "opencode");
       }},
      {{"-cli"}, -1, [](const CommandLine& l) { EXPECT_TRUE(l.cli); }},
      {{"--cli", "--no-test"}, -1, [](const CommandLine& l) { EXPECT_TRUE(l.cli && l.noTest); }},
      {{"--cli=false"}, -1, [](const CommandLine& l) { EXPECT_FALSE(l.cli); }},
      {{"-cli=true", "-restore=1"},
       -1,
       [](const CommandLine& l) { EXPECT_TRUE(l.cli && l.restore); }},
      {{"--key", "tr_sk_x"}, -1, [](const CommandLine& l) { EXPECT_EQ(l.key, "tr_sk_x"); }},
      {{"-key=tr_sk_y=z"}, -1, [](const CommandLine& l) { EXPECT_EQ(l.key, "tr_sk_y=z"); }},
      {{"--app", "--cli"},
       -1,
       [](const CommandLine& l) {
         EXPECT_EQ(l.app, "--cli");  // a text option takes the next argument as it is
         EXPECT_FALSE(l.cli);
       }},
      {{"--api="}, -1, [](const CommandLine& l) { EXPECT_EQ(l.api, ""); }},
      {{"--cli", "extra", "--restore"},
       -1,
       [](const CommandLine& l) {
         EXPECT_TRUE(l.cli);
         EXPECT_FALSE(l.restore);  // everything after the options is ignored
       }},
      {{"--", "--cli"}, -1, [](const CommandLine& l) { EXPECT_FALSE(l.cli); }},
      {{"--with-cli", "--classic", "--auto", "--updated", "--chats=sub"},
       -1,
       [](const CommandLine& l) {
         EXPECT_TRUE(l.withCLI && l.classic && l.autoStart && l.updated);
         EXPECT_EQ(l.chats, "sub");
       }},
      {{"--unknown"}, 2, nullptr},
      {{"--cli=yes"}, 2, nullptr},
      {{"--key"}, 2, nullptr},
      {{"---cli"}, 2, nullptr},
      {{"-=x"}, 2, nullptr},
      {{"-h"}, 0, nullptr},
      {{"--help"}, 0, nullptr},
      {{"--cli", "-help"}, 0, nullptr},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    ParsedCommandLine p = parseCommandLine(c.args);
    if (c.exit < 0) {
      ASSERT_TRUE(p.line.has_value()) << joined << p.message;
      c.check(*p.line);
    } else {
      EXPECT_FALSE(p.line.has_value()) << joined;
      EXPECT_EQ(p.exitCode, c.exit) << joined;
      EXPECT_NE(p.message.find(usageText()), std::string::npos) << joined;
    }
  }
}

TEST(Options, UsageListsEveryOptionWithHelp) {
  std::string usage = usageText();
  for (const char* want : {"-cli", "-key text", "the tr_sk_ key", "-api text",
                           "gateway address (default https://api.trovane.ru)", "-with-cli",
                           "-updated", "started by a self-update"})
    EXPECT_NE(usage.find(want), std::string::npos) << want;
}

}  // namespace
}  // namespace trovane
