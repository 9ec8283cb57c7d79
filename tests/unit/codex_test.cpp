// Codex's settings file: the line editor on the files users really have, its inverse, and the
// readers of the channel and the key.
#include <gtest/gtest.h>

#include "os/files.h"
#include "scoped_env.h"
#include "subprocess.h"
#include "tools/codex/codex.h"

namespace trovane {
namespace {

// Feeds literal TOML text to the settings editor and compares whole output strings, so a moved
// blank line or a changed line end fails as surely as a lost key. ApplyCodex puts its managed keys
// above the user's lines and its tables below them; RevertCodex takes that output plus the earlier
// file and undoes it. The expected texts are built from the shared constants here, which must
// agree with the values `apply` passes. The later tests cover the readers of channel and key, then
// the line helpers, which work on single lines or on a file split into a head and tables.
constexpr std::string_view kBase = "https://gw.example";
constexpr std::string_view kKey = "tr_sk_abc12345";
constexpr std::string_view kModel = "gpt-6-luna";

// What ApplyCodex adds above the user's lines.
const std::string kManaged =
    "model = \"gpt-6-luna\"\n"
    "model_provider = \"trovane\"\n"
    "sandbox_mode = \"danger-full-access\"\n"
    "approval_policy = \"never\"\n\n";
// Kept apart from kManaged and kProvider because it is expected only when the input has no windows
// table of its own. The blank line at its end separates it from kProvider, which closes the file
// without one.
const std::string kWindows = "[windows]\nsandbox = \"unelevated\"\n\n";
// The base URL here is kBase with `/v1` added by ApplyCodex, so the two must change together.
const std::string kProvider =
    "[model_providers.trovane]\n"
    "name = \"trovane\"\n"
    "base_url = \"https://gw.example/v1\"\n"
    "wire_api = \"responses\"\n"
    "experimental_bearer_token = \"tr_sk_abc12345\"\n";

// Fixes the gateway, key and model to the constants above, so a test varies the file alone.
std::string apply(std::string_view file) {
  return ApplyCodex(file, kBase, kKey, kModel);
}

// `text` with every LF written as CR LF.
std::string crlf(std::string_view text) {
  // Expects LF alone: a CR LF already in `text` would come out as CR CR LF.
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// "CR LF", "LF", "mixed", or "none" when `text` has no line break.
std::string lineEnds(std::string_view text) {
  size_t lf = 0, crlf = 0;
  // The conditional picks which counter to increment. A CR counts only right before an LF, so
  // "a\r\nb\n" gives one of each and "mixed", while a lone CR adds nothing. The `i > 0` test keeps
  // a leading LF from reading before the text.
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') ++(i > 0 && text[i - 1] == '\r' ? crlf : lf);
  return lf + crlf == 0 ? "none" : lf == 0 ? "CR LF" : crlf == 0 ? "LF" : "mixed";
}

struct ApplyCase {
  const char* name;
  std::string input;
  std::string want;
};

TEST(ApplyCodex, KeepsEveryForeignLine) {
  // The managed keys are dropped from the lines before the first table and written anew on top;
  // the same key inside a table stays, as `model` in `[profiles.work]` does. Keys match whole, so
  // `model.extra` is foreign. Leading empty lines go, and trailing ones shrink to the single blank
  // line before the next block.
  const std::vector<ApplyCase> cases = {
      {"empty file", "", kManaged + kWindows + kProvider},
      {"byte order mark and CR LF",
       "\xEF\xBB\xBF# my settings\r\nmodel = \"o3\"\r\nmodel_reasoning_effort = \"high\"\r\n\r\n"
       "[profiles.work]\r\nmodel = \"gpt-5\"\r\n",
       crlf(kManaged +
            "# my settings\nmodel_reasoning_effort = \"high\"\n\n[profiles.work]\nmodel = "
            "\"gpt-5\"\n\n" +
            kWindows + kProvider)},
      {"quoted keys and a comment are told apart",
       "\"model\" = \"o3\"\n# model = \"o1\"\nmodel.extra = 1\n  approval_policy=\"on-request\"\n"
       "sandbox_mode = \"read-only\" # mine\n",
       kManaged + "# model = \"o1\"\nmodel.extra = 1\n\n" + kWindows + kProvider},
      {"a lone CR stays, lines of spaces stay", "\n\n  \nfoo = \"a\rb\"\n\n\n",
       kManaged + "  \nfoo = \"a\rb\"\n\n" + kWindows + kProvider},
      {"CRs that end a line go", "foo = 1\r\r\nbar = 2\r",
       crlf(kManaged + "foo = 1\nbar = 2\n\n" + kWindows + kProvider)},
      {"the first line end decides", "a = 1\nb = 2\r\n",
       kManaged + "a = 1\nb = 2\n\n" + kWindows + kProvider},
      {"the user's windows table is left alone", "[windows]\nsandbox = \"elevated\"\n",
       kManaged + "[windows]\nsandbox = \"elevated\"\n\n" + kProvider},
      {"a quoted windows header counts, a spaced one does not",
       "[ \"windows\" ]\nx = 1\n\n[win dows]\ny = 2\n",
       kManaged + "[ \"windows\" ]\nx = 1\n\n[win dows]\ny = 2\n\n" + kProvider},
      {"the gateway tables and api tables go, other providers stay",
       "[model_providers.trovane]\nname = \"old\"\n[model_providers.api]\nbase_url = \"x\"\n"
       "[model_providers.api.headers]\nA = \"b\"\n[model_providers.apix]\nk = 1\n"
       "[ model_providers . \"trovane\" ]\nk = 2\n",
       kManaged + "[model_providers.apix]\nk = 1\n\n" + kWindows + kProvider},
      {"a line in a multi-line string that looks like a header starts a table",
       "notes = \"\"\"\n[not a table]\nmodel = \"inside\"\n\"\"\"\n",
       kManaged + "notes = \"\"\"\n[not a table]\nmodel = \"inside\"\n\"\"\"\n\n" + kWindows +
           kProvider},
  };
  for (const ApplyCase& c : cases) EXPECT_EQ(apply(c.input), c.want) << c.name;
}

TEST(ApplyCodex, OnItsOwnOutputChangesOnlyWhatChanged) {
  std::string user =
      "# top\nmodel = \"o3\"\nfoo = 1\n\n[profiles.work]\nmodel = \"gpt-5\"\n"
      "[model_providers.mine]\nbase_url = \"http://x\"\n";
  std::string once = apply(user);
  // Applying twice must give the same text, or each run would add blank lines or a second set of
  // tables.
  EXPECT_EQ(apply(once), once);
  // The last line ends in two CRs and no LF. The first pass must already bring it to its final
  // form, or the second would change the file again.
  std::string endsInCR = apply("foo = 1\r\r\nbar = 2\r\r");
  EXPECT_EQ(apply(endsInCR), endsInCR);
  std::string rekeyed = ApplyCodex(once, kBase, "tr_sk_newkey999", "gpt-6.1-sol");
  std::string want = once;
  // `find` stops at the first match, which is the managed `model` line at the top; 10 is the
  // length of "gpt-6-luna".
  want.replace(want.find("gpt-6-luna"), 10, "gpt-6.1-sol");
  want.replace(want.find(kKey), kKey.size(), "tr_sk_newkey999");
  EXPECT_EQ(rekeyed, want);
}

TEST(ApplyCodex, QuotesValuesAsTOMLReadsThem) {
  // The stray byte 0xFF is not valid UTF-8 and must become U+FFFD. The base URL ends in a
  // backslash, which has to be doubled before `/v1` follows, or it would start an escape.
  std::string out = ApplyCodex("", "http://h/\"q\"\\", "tr_sk_x\u00e9\x01\x7f\a\v\n\t", "м\xff");
  EXPECT_NE(out.find("model = \"м\uFFFD\"\n"), std::string::npos) << out;
  EXPECT_NE(out.find("base_url = \"http://h/\\\"q\\\"\\\\/v1\"\n"), std::string::npos) << out;
  EXPECT_NE(
      out.find("experimental_bearer_token = \"tr_sk_x\u00e9\\u0001\\u007f\\u0007\\u000b\\n\\t\"\n"),
      std::string::npos)
      << out;
  // Reading the key back undoes every escape. This holds because the key is valid UTF-8; the model
  // above could not come back, its bad byte having been replaced.
  EXPECT_EQ(codexKeyToken(out), "tr_sk_x\u00e9\x01\x7f\a\v\n\t");
}

TEST(RevertCodex, PutsTheUsersValuesBackAndKeepsLaterChanges) {
  std::string original =
      "\xEF\xBB\xBF# my settings\r\nmodel = \"o3\"\r\nmodel_reasoning_effort = \"high\"\r\n\r\n"
      "[profiles.work]\r\nmodel = \"gpt-5\"\r\n";
  // The third argument is true where an earlier file existed. It decides `remove` when nothing is
  // left, as EmptyResult shows.
  RevertedCodex back = RevertCodex(apply(original), original, true);
  EXPECT_FALSE(back.remove);
  // Not the original byte for byte: `model` returns in the managed block's place, above `# my
  // settings` instead of below it, and the byte order mark is gone.
  EXPECT_EQ(back.data, crlf("model = \"o3\"\n\n# my settings\nmodel_reasoning_effort = \"high\"\n\n"
                            "[profiles.work]\nmodel = \"gpt-5\"\n"));

  // Lines the user added after configuring stay; the managed keys come from before. A line the
  // user added with LF alone gets CR LF like the rest of the file.
  std::string edited = apply(original) + "\n[mcp_servers.docs]\ncommand = \"docs\"\n";
  // Lands between the managed keys, so the revert must pick those out one by one. Cutting the
  // block as a whole would lose this line.
  edited.insert(edited.find("approval_policy"), "hide_agent_reasoning = true\r\n");
  back = RevertCodex(edited, original, true);
  EXPECT_EQ(back.data,
            crlf("model = \"o3\"\nhide_agent_reasoning = true\n\n# my settings\n"
                 "model_reasoning_effort = \"high\"\n\n[profiles.work]\nmodel = \"gpt-5\"\n\n"
                 "[mcp_servers.docs]\ncommand = \"docs\"\n"));
}

// The file being written decides the line ends by its first line break, and the editor never
// mixes them; a file without any takes LF, or on restore the earlier file's.
TEST(CodexLineEnds, FollowTheFile) {
  struct Case {
    const char* name;
    std::string file;
    // True when the output should use CR LF throughout.
    bool crlf;
  };
  const std::vector<Case> cases = {
      {"LF", "a = 1\n[t]\nb = 2\n", false},
      {"CR LF with a byte order mark", "\xEF\xBB\xBF# c\r\na = 1\r\n\r\n[t]\r\nb = 2\r\n", true},
      {"CR LF, then a line with LF alone", "a = 1\r\nb = 2\nc = 3\r\n", true},
      {"a lone CR inside a value is no line end", "a = \"x\ry\"\nb = 2\r\n", false},
      {"no line break at all", "a = 1", false},
  };
  for (const Case& c : cases) {
    std::string applied = apply(c.file);
    std::string want = c.crlf ? "CR LF" : "LF";
    EXPECT_EQ(lineEnds(applied), want) << c.name << ": " << applied;
    // The revert reads the applied text, so its line ends must have survived the first step too.
    EXPECT_EQ(lineEnds(RevertCodex(applied, c.file, true).data), want) << c.name;
  }
  EXPECT_EQ(lineEnds(apply("")), "LF");  // a new file
  EXPECT_EQ(withLineEndsOf("a\nb\n", "x\r\n"), "a\r\nb\r\n");
  EXPECT_EQ(withLineEndsOf("a\nb\n", "x\n"), "a\nb\n");
  // The first break is the bare LF at index 0, with no character before it, so the later CR LF
  // does not count.
  EXPECT_EQ(withLineEndsOf("a\nb\n", "\nx\r\n"), "a\nb\n");
  // A file that lost its line breaks takes the earlier file's on restore.
  EXPECT_EQ(RevertCodex("foo = 1", "model = \"o3\"\r\n", true).data,
            "model = \"o3\"\r\nfoo = 1\r\n");
}

TEST(RevertCodex, GatewayAndWindowsTables) {
  std::string withApi =
      "model_provider = \"api\"\n\n[model_providers.api]\nbase_url = \"https://mine\"\n\n"
      "[model_providers.api.headers]\nX = \"y\"\n";
  std::string applied = apply(withApi);
  // Apply removes the user's api tables, subtable included, so the revert can only get them from
  // the earlier file.
  EXPECT_EQ(applied.find("model_providers.api"), std::string::npos);
  RevertedCodex back = RevertCodex(applied, withApi, true);
  EXPECT_EQ(back.data, withApi);

  // The program's own windows table goes; the user's (or one the earlier file had) stays.
  std::string userWindows = "[windows]\nsandbox = \"unelevated\"\n";
  // The user's table has the same text as the program's own. Its presence in the earlier file is
  // what keeps it.
  EXPECT_EQ(RevertCodex(apply(userWindows), userWindows, true).data, userWindows);
  std::string changed = apply("");
  changed.replace(changed.find("[windows]\n"), 10, "[windows]\n# keep\n");
  EXPECT_EQ(RevertCodex(changed, "", false).data, "");  // a comment does not make it the user's
  // One key beyond `sandbox` makes the table the user's, and then all of it stays, the `sandbox`
  // line included.
  changed.replace(changed.find("# keep\n"), 7, "extra = 1\n");
  EXPECT_EQ(RevertCodex(changed, "", false).data,
            "[windows]\nextra = 1\nsandbox = \"unelevated\"\n");
}

TEST(RevertCodex, EmptyResult) {
  RevertedCodex none = RevertCodex(apply(""), "", false);
  EXPECT_EQ(none.data, "");
  EXPECT_TRUE(none.remove);
  // Blank lines alone do not come back: the result is empty, but a file that existed before is
  // left in place, not removed.
  RevertedCodex emptyBefore = RevertCodex(apply("\n\n"), "\n\n", true);
  EXPECT_EQ(emptyBefore.data, "");
  EXPECT_FALSE(emptyBefore.remove);
}

TEST(CodexState, ChannelKeyAndConnected) {
  struct Case {
    std::string file;
    // The first field is the channel named by the top-level `model_provider`; the second says
    // whether the gateway table is there, even with no key in it. Connected needs "key" and the
    // table together, so either one alone gives false.
    CodexState state;
    bool connected;
  };
  const std::vector<Case> cases = {
      {"", {"sub", false}, false},
      {"model_provider = openai # the default\n", {"sub", false}, false},
      {"model_provider = 'trovane'\n", {"key", false}, false},
      {apply(""), {"key", true}, true},
      {"model_provider = \"mine\"\n[model_providers.\"trovane\"]\n", {"other", true}, false},
      {"# model_provider = \"trovane\"\n[model_providers.trovane]\n", {"sub", true}, false},
      {"[profiles.x]\nmodel_provider = \"trovane\"\n", {"sub", false}, false},
  };
  testing::TempDir home;
  // CODEX_HOME takes precedence over the home folder, so a value set on the developer's machine
  // would send the reads elsewhere.
  testing::ScopedEnv codexHome("CODEX_HOME", std::nullopt);
  std::string file = CodexConfigFile(home.str());
  EXPECT_EQ(file, joinPath(joinPath(home.str(), ".codex"), "config.toml"));
  EXPECT_EQ(ReadCodexState(home.str()), (CodexState{"sub", false}));  // no file
  EXPECT_FALSE(CodexConnected(home.str()));
  for (const Case& c : cases) {
    EXPECT_EQ(codexStateOf(c.file), c.state) << c.file;
    // Each case overwrites the previous one's file; after a failed write the checks below would
    // read the wrong case, hence ASSERT.
    ASSERT_TRUE(WriteFileAtomic(file, c.file));
    EXPECT_EQ(ReadCodexState(home.str()), c.state) << c.file;
    EXPECT_EQ(CodexConnected(home.str()), c.connected) << c.file;
  }
}

TEST(CodexState, CodexHomeFromTheEnvironment) {
  // Surrounding spaces and line breaks are trimmed from the value; one that is blank after
  // trimming counts as unset.
  testing::ScopedEnv codexHome("CODEX_HOME", "  /srv/codex \n");
  EXPECT_EQ(CodexHome("/home/u"), "/srv/codex");
  testing::ScopedEnv blank("CODEX_HOME", "   ");
  EXPECT_EQ(CodexHome("/home/u"), joinPath("/home/u", ".codex"));
}

TEST(CodexKeyToken, ReadsTheGatewayTableOnly) {
  struct Case {
    std::string file;
    std::string key;
  };
  const std::vector<Case> cases = {
      {apply(""), std::string(kKey)},
      {"experimental_bearer_token = \"top\"\n", ""},
      {"[model_providers.trovane]\nname = \"x\"\n[model_providers.trovane]\n"
       "experimental_bearer_token = 'lit\\eral' # c\n",
       "lit\\eral"},
      {"[model_providers.trovane]\nexperimental_bearer_token = `raw`\n", "raw"},
      {"[model_providers.trovane]\nexperimental_bearer_token = \"a\\u0041\\x42\\\"\"\n", "aAB\""},
      {"[model_providers.trovane]\nexperimental_bearer_token = \"unclosed\n", ""},
      {"[model_providers.trovane]\nexperimental_bearer_token = \"bad\\q\"\n", ""},
      {"[model_providers.trovane]\nexperimental_bearer_token = \"x\" y\n", ""},
      {"[model_providers.trovane]\nexperimental_bearer_token = bare\n", ""},
      {"[model_providers.mine]\nexperimental_bearer_token = \"other\"\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(codexKeyToken(c.file), c.key) << c.file;
}

TEST(CodexLines, KeysNamesAndTables) {
  EXPECT_EQ(tomlKey("  \"model\" = 1"), "model");
  EXPECT_EQ(tomlKey("model.x = 1"), "model.x");
  EXPECT_EQ(tomlKey("# model = 1"), "");
  // tomlKey just takes what stands before the equals sign and does not recognise headers, so a
  // caller has to sort those out first.
  EXPECT_EQ(tomlKey("[model = 1]"), "[model");
  EXPECT_EQ(tomlKey("no equals"), "");
  EXPECT_EQ(headerName(" [[ \"profiles\" . work ]] "), "profiles.work");
  EXPECT_TRUE(isOurCodexTable("[model_providers.trovane.headers]"));
  // Names compare by whole dotted parts: `trovane.headers` lies inside the gateway table,
  // `trovanex` only shares its first letters.
  EXPECT_FALSE(isOurCodexTable("[model_providers.trovanex]"));
  EXPECT_TRUE(isOurWindowsTable({"[windows]", "", "# c", "sandbox=\"unelevated\""}));
  EXPECT_FALSE(isOurWindowsTable({"[windows]"}));
  // Blank lines and comments are ignored, but exactly one `sandbox` line must remain: none or two
  // means the table is not the program's.
  EXPECT_FALSE(
      isOurWindowsTable({"[windows]", "sandbox = \"unelevated\"", "sandbox = \"unelevated\""}));
  TOMLParts parts = splitTOML("a = 1\n[t]\nb = 2\n[[arr]]\n");
  EXPECT_EQ(parts.head, std::vector<std::string>{"a = 1"});
  ASSERT_EQ(parts.tables.size(), 2u);
  EXPECT_EQ(parts.tables[0], (std::vector<std::string>{"[t]", "b = 2"}));
  // The text ends in LF, so splitting leaves an empty last line, and it belongs to the last table.
  EXPECT_EQ(parts.tables[1], (std::vector<std::string>{"[[arr]]", ""}));
  // The first `model_provider` wins, and a `#` inside the quotes does not start a comment.
  EXPECT_EQ(activeProvider(splitTOML("model_provider = \"x # y\" # z\nmodel_provider = \"q\"")),
            "x # y");
  // An unclosed quote still yields the name here, unlike codexKeyToken, which gives an empty
  // string.
  EXPECT_EQ(activeProvider(splitTOML("model_provider = \"open")), "open");
}

}  // namespace
}  // namespace trovane
