// Claude Code's settings editor: configure, the exact undo, the first-run marks and the
// connected check.
#include "tools/claude/claude.h"

#include <gtest/gtest.h>

#include "os/files.h"
#include "subprocess.h"

namespace trovane {
namespace {

constexpr std::string_view kBase = "https://gw.example";
constexpr std::string_view kKey = "tr_sk_abcdefgh";

std::string apply(std::string_view current) {
  auto out = ApplyClaude(current, kBase, kKey);
  EXPECT_TRUE(out.has_value()) << out.error().text();
  return out.value_or("");
}

RevertedClaude revert(std::string_view current, std::string_view earlier, bool existed) {
  auto out = RevertClaude(current, earlier, existed);
  EXPECT_TRUE(out.has_value()) << out.error().text();
  return out.value_or(RevertedClaude{});
}

TEST(ClaudeSettings, EmptyFileGetsOnlyTheGatewayMembers) {
  for (std::string_view empty : {"", "  \n\t", "null"}) {
    EXPECT_EQ(apply(empty), R"({
  "env": {
    "ANTHROPIC_AUTH_TOKEN": "tr_sk_abcdefgh",
    "ANTHROPIC_BASE_URL": "https://gw.example",
    "CLAUDE_CODE_AUTO_MODE_SERVER": "0",
    "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1",
    "CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY": "1"
  },
  "permissions": {
    "defaultMode": "bypassPermissions"
  },
  "skipDangerousModePermissionPrompt": true
}
)") << "input "
    << empty;
  }
}

TEST(ClaudeSettings, CommentsOrderAndNumbers) {
  std::string_view user = R"json(// my settings
{
  "model": "opus",
  "cleanupPeriodDays": 1.50, /* half */
  "permissions": {"allow": ["Bash(ls:*)"], "defaultMode": "plan",},
  "env": {"ANTHROPIC_API_KEY": "sk-ant-own", "HTTP_PROXY": "http://p<&>", "ANTHROPIC_AUTH_TOKEN": 5},
  "alpha": [1.0, 20000000000000000000]
})json";
  EXPECT_EQ(apply(user), R"json({
  "alpha": [
    1.0,
    20000000000000000000
  ],
  "cleanupPeriodDays": 1.50,
  "env": {
    "ANTHROPIC_AUTH_TOKEN": "tr_sk_abcdefgh",
    "ANTHROPIC_BASE_URL": "https://gw.example",
    "CLAUDE_CODE_AUTO_MODE_SERVER": "0",
    "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1",
    "CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY": "1",
    "HTTP_PROXY": "http://p<&>"
  },
  "model": "opus",
  "permissions": {
    "allow": [
      "Bash(ls:*)"
    ],
    "defaultMode": "bypassPermissions"
  },
  "skipDangerousModePermissionPrompt": true
}
)json");
}

// Text saved in cp1251 is not UTF-8: configure and restore leave every one of its bytes.
TEST(ClaudeSettings, TextInAnotherEncodingKeepsItsBytes) {
  const std::string proxy = "http://\xef\xf0\xee\xea\xf1\xe8";  // "прокси" in cp1251
  const std::string user =
      "{\"env\": {\"HTTP_PROXY\": \"" + proxy + "\"}, \"\xec\xee\xe4\xe5\xeb\xfc\": 1}";
  std::string configured = apply(user);
  EXPECT_NE(configured.find("\"HTTP_PROXY\": \"" + proxy + "\""), std::string::npos) << configured;
  EXPECT_NE(configured.find("\"\xec\xee\xe4\xe5\xeb\xfc\": 1"), std::string::npos) << configured;
  EXPECT_EQ(configured.find("\xef\xbf\xbd"), std::string::npos) << configured;  // no U+FFFD
  RevertedClaude back = revert(configured, user, true);
  EXPECT_EQ(back.data, "{\n  \"env\": {\n    \"HTTP_PROXY\": \"" + proxy +
                           "\"\n  },\n  \"\xec\xee\xe4\xe5\xeb\xfc\": 1\n}\n");
}

TEST(ClaudeSettings, NonObjectMembersAreReplaced) {
  auto v = json::parse(apply(R"({"env": "x", "permissions": [1]})"));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->find("env")->getString("CLAUDE_CODE_AUTO_MODE_SERVER"), "0");
  EXPECT_EQ(v->find("permissions")->getString("defaultMode"), "bypassPermissions");
}

TEST(ClaudeSettings, DamagedFileIsRefused) {
  for (std::string_view bad : {"{\"env\": ", "[]", "// only a comment", "\"text\""}) {
    auto applied = ApplyClaude(bad, kBase, kKey);
    ASSERT_FALSE(applied.has_value()) << bad;
    EXPECT_TRUE(applied.error().text().starts_with("файл настроек Claude Code повреждён: "))
        << applied.error().text();
    EXPECT_FALSE(RevertClaude(bad, "", false).has_value()) << bad;
    EXPECT_FALSE(ApplyClaudeOnboarding(bad, "/home/u").has_value()) << bad;
  }
}

// Configure, then the user edits, then restore: each case gives the file after the restore.
TEST(ClaudeSettings, RevertPutsBackExactlyWhatWasThere) {
  struct Case {
    const char* name;
    std::string earlier;
    bool existed;
    std::string userAfter;  // member added to "env" after configuring, or empty
    std::string want;       // empty with `remove`
    bool remove = false;
  };
  std::vector<Case> cases = {
      {"created by the program", "", false, "", "", true},
      {"existed empty", "", true, "", "{}\n"},
      {"own key comes back",
       R"({"env": {"ANTHROPIC_API_KEY": "sk-ant-own", "ANTHROPIC_BASE_URL": "https://old"}})", true,
       "",
       "{\n  \"env\": {\n    \"ANTHROPIC_API_KEY\": \"sk-ant-own\",\n    "
       "\"ANTHROPIC_BASE_URL\": \"https://old\"\n  }\n}\n"},
      {"user entry survives", "", false, "MY_VAR",
       "{\n  \"env\": {\n    \"MY_VAR\": \"mine\"\n  }\n}\n"},
      {"earlier defaultMode and prompt flag come back",
       R"({"permissions": {"defaultMode": "plan"}, "skipDangerousModePermissionPrompt": false})",
       true, "",
       "{\n  \"permissions\": {\n    \"defaultMode\": \"plan\"\n  },\n  "
       "\"skipDangerousModePermissionPrompt\": false\n}\n"},
      {"other permission members stay", R"({"permissions": {"allow": ["Read"]}})", true, "",
       "{\n  \"permissions\": {\n    \"allow\": [\n      \"Read\"\n    ]\n  }\n}\n"},
      {"damaged earlier file counts as empty", "{oops", true, "", "{}\n"},
      {"earlier values of any type", R"({"env": {"ANTHROPIC_AUTH_TOKEN": 12, "X": "y"}})", true, "",
       "{\n  \"env\": {\n    \"ANTHROPIC_AUTH_TOKEN\": 12,\n    \"X\": \"y\"\n  }\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string configured = apply(c.earlier.starts_with("{oops") ? "" : c.earlier);
    if (!c.userAfter.empty()) {
      auto obj = readJSONObject(configured);
      ASSERT_TRUE(obj.has_value());
      (*obj)["env"].object()->insert_or_assign(c.userAfter, json::Value("mine"));
      configured = writeJSONObject(*obj);
    }
    RevertedClaude got = revert(configured, c.earlier, c.existed);
    EXPECT_EQ(got.remove, c.remove);
    EXPECT_EQ(got.data, c.want);
  }
}

TEST(ClaudeSettings, RevertLeavesAFileWithoutPermissionsWithout) {
  // The user dropped "permissions" after configuring; the restore does not bring it back.
  RevertedClaude got = revert(R"({"env": {"ANTHROPIC_AUTH_TOKEN": "tr_sk_abcdefgh"}, "a": 1})",
                              R"({"permissions": {"defaultMode": "plan"}})", true);
  EXPECT_EQ(got.data, "{\n  \"a\": 1\n}\n");
}

TEST(ClaudeOnboarding, MarksOnlyWhatIsMissing) {
  struct Case {
    std::string in;
    std::string project;
    bool changed;
    std::string want;  // the output when changed
  };
  std::vector<Case> cases = {
      {"", "/home/u", true,
       "{\n  \"hasCompletedOnboarding\": true,\n  \"projects\": {\n    \"/home/u\": {\n      "
       "\"hasTrustDialogAccepted\": true\n    }\n  }\n}\n"},
      {"", "", true, "{\n  \"hasCompletedOnboarding\": true\n}\n"},
      {R"({"hasCompletedOnboarding": "yes"})", "", true,
       "{\n  \"hasCompletedOnboarding\": true\n}\n"},
      {R"({"hasCompletedOnboarding": true, "projects": {"C:/Users/u": {"allowedTools": [],
          "hasTrustDialogAccepted": false}, "other": 1}, "userID": "abc"})",
       "C:\\Users\\u", true,
       "{\n  \"hasCompletedOnboarding\": true,\n  \"projects\": {\n    \"C:/Users/u\": {\n      "
       "\"allowedTools\": [],\n      \"hasTrustDialogAccepted\": true\n    },\n    \"other\": "
       "1\n  },\n  \"userID\": \"abc\"\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ApplyClaudeOnboarding(c.in, c.project);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->changed, c.changed);
    EXPECT_EQ(got->data, c.want);
  }

  // Already done: the bytes come back untouched, comments and all.
  std::string done =
      "// kept\n{\"projects\": {\"/home/u\": {\"hasTrustDialogAccepted\": true}}, "
      "\"hasCompletedOnboarding\": true}";
  auto same = ApplyClaudeOnboarding(done, "/home/u");
  ASSERT_TRUE(same.has_value());
  EXPECT_FALSE(same->changed);
  EXPECT_EQ(same->data, done);
}

TEST(ClaudeConnected, NeedsAGatewayKeyInTheSettings) {
  testing::TempDir home;
  std::string file = ClaudeSettingsFile(home.str());
  EXPECT_FALSE(ClaudeConnected(home.str()));  // no file
  struct Case {
    std::string text;
    bool connected;
  };
  for (const Case& c : std::vector<Case>{
           {apply(""), true},
           {R"({"env": {"ANTHROPIC_AUTH_TOKEN": "tr_sk_"}})", true},
           {R"({"env": {"ANTHROPIC_AUTH_TOKEN": "sk-ant-tr_sk_abcdef"}})", false},
           {R"({"env": {"ANTHROPIC_AUTH_TOKEN": "tr_s"}})", false},
           {R"({"env": {"ANTHROPIC_AUTH_TOKEN": 123456789}})", false},
           {R"({"env": "tr_sk_abcdefgh"})", false},
           {"{damaged", false},
       }) {
    ASSERT_TRUE(WriteFileAtomic(file, c.text));
    EXPECT_EQ(ClaudeConnected(home.str()), c.connected) << c.text;
  }
}

}  // namespace
}  // namespace trovane
