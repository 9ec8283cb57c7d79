// Codex itself (the npm package that package.json pins) keeps the user's chat through a switch
// to the gateway and back: a chat made under a provider of the user's own is continued with
// `codex exec resume --last` after the console run configured Codex (the gateway sees the first
// question again, with the gateway key), and again after the restore (with the user's key).
// The same holds through the channel switch and the reset, and Codex accepts every settings file
// they write.
//
// The fake gateway seals the reasoning and compacted history it returns for the key that asked,
// and refuses them from any other key, as the real API does for another account: a chat moved
// without taking them out of its rollout file dies on the next message.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "base/text.h"
#include "codex_store.h"
#include "fake_codex_installer.h"
#include "fake_gateway.h"
#include "os/files.h"
#include "os/sqlite.h"
#include "real_tools.h"
#include "recording_reporter.h"
#include "scoped_env.h"
#include "subprocess.h"
#include "tools/codex/codex.h"
#include "tools/codex/codex_channel.h"
#include "tools/codex/codex_rollout.h"

namespace trovane::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kGatewayKey = "tr_sk_realcodex4242";
constexpr std::string_view kOwnKey = "sk-users-own-provider-key";
constexpr std::string_view kFirst = "Запомни слово: фиалка";

class RealCodex : public ::testing::Test {
 protected:
  TempDir home, appData, work;
  FakeGateway gateway{FakeGatewayOptions{.models = {"gpt-6-luna"}, .reply = "Запомнил"}};
  std::optional<std::string> codex = realToolPath("codex");
  std::string codexHome = joinPath(home.str(), ".codex");
  std::string configFile = joinPath(codexHome, "config.toml");
  // The user's own provider: the same fake, another key.
  std::string userConfig =
      "model = \"gpt-6-luna\"\nmodel_provider = \"mine\"\n\n"
      "[model_providers.mine]\nname = \"mine\"\nbase_url = \"" +
      gateway.base() +
      "/v1\"\nwire_api = \"responses\"\n"
      "experimental_bearer_token = \"" +
      std::string(kOwnKey) + "\"\n";

  void SetUp() override {
    if (!codex) GTEST_SKIP() << "no Codex in " << realToolsBinDir() << ": scripts/deps installs it";
    ASSERT_TRUE(WriteFileAtomic(configFile, userConfig));
  }
  std::map<std::string, std::string> env() const {
    return {{"HOME", home.str()},
            {"APPDATA", appData.str()},
            {"PATH", realToolsBinDir() + ":/usr/bin:/bin"},
            {"LANG", "C.UTF-8"}};
  }
  ProcessResult codexExec(std::vector<std::string> args) {
    args.insert(args.begin(), {"exec", "--skip-git-repo-check", "--cd", work.str()});
    ProcessResult r = runProcess(*codex, args, env(), 120s);
    EXPECT_FALSE(r.timedOut) << "codex exec hung\n" << r.out << r.err;
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    return r;
  }
  ProcessResult program(std::vector<std::string> args) {
    args.insert(args.begin(), "--cli");
    ProcessResult r = runProcess(programPath(), args, env(), 90s);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    return r;
  }
  // The chat requests that carried `question` as the last thing the user said.
  std::vector<SeenRequest> asked(std::string_view question) const {
    std::vector<SeenRequest> out;
    for (const SeenRequest& r : gateway.seen())
      if (r.path == "/v1/responses" && r.lastUserText().find(question) != std::string::npos)
        out.push_back(r);
    return out;
  }
  // Continues the last chat and checks that Codex sent the first question along.
  void resumeCarriesTheChat(std::string_view question, std::string_view key) {
    codexExec({"resume", "--last", std::string(question)});
    std::vector<SeenRequest> seen = asked(question);
    ASSERT_FALSE(seen.empty()) << "the gateway never got " << question;
    EXPECT_EQ(seen.back().key, key);
    const auto& texts = seen.back().userTexts;
    EXPECT_TRUE(std::ranges::any_of(texts, [](const std::string& t) {
      return t.find(kFirst) != std::string::npos;
    })) << "the resumed chat is not the first one";
  }
  // Every request the gateway saw carried only content sealed for its own key.
  void expectNoForeignSeals() const {
    for (const SeenRequest& r : gateway.seen())
      for (const std::string& seal : r.seals)
        EXPECT_TRUE(sealedFor(seal, r.key)) << r.path << " carried " << seal << " with " << r.key;
  }
  // The chat's rollout file.
  std::string rollout() const {
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(joinPath(codexHome, "sessions"), ec))
      if (entry.path().extension() == ".jsonl") return readFile(entry.path().string()).value_or("");
    return "";
  }
  std::string provider() const {
    std::string db = joinPath(codexHome, "state_5.sqlite");
    auto read = readCodexProviders(db);
    if (!read || read->byId.size() != 1) return "?";
    return read->byId.begin()->second.value_or("NULL");
  }
};

TEST_F(RealCodex, ChatSurvivesConfigureAndRestore) {
  codexExec({std::string(kFirst)});
  ASSERT_EQ(asked(kFirst).size(), 1u);
  EXPECT_EQ(asked(kFirst).front().key, kOwnKey);
  ASSERT_EQ(provider(), "mine");
  ASSERT_NE(rollout().find("\"encrypted_content\""), std::string::npos)
      << "Codex kept no sealed reasoning: the move has nothing to prove";

  ProcessResult setup =
      program({"--app", "codex", "--api", gateway.base(), "--key", std::string(kGatewayKey)});
  ASSERT_TRUE(setup.out.ends_with("RESULT: OK codex " + *codex + "\n")) << setup.out;
  std::string moved = "  ✓ Старые чаты перенесены на ключ: 1 (копия базы чатов: ";
  size_t at = setup.out.find(moved);
  ASSERT_NE(at, std::string::npos) << setup.out;
  std::string copy = setup.out.substr(at + moved.size());
  copy = copy.substr(0, copy.find(")\n"));
  EXPECT_EQ(provider(), "trovane");
  // The reasoning went to the backup beside the database copy, and nothing else went.
  std::error_code ec;
  auto kept = std::filesystem::directory_iterator(joinPath(dirName(copy), "rollout-lines"), ec);
  ASSERT_FALSE(ec) << ec.message();
  std::string lines = readFile(kept->path().string()).value_or("");
  EXPECT_NE(lines.find(R"(\"type\":\"reasoning\")"), std::string::npos) << lines;
  EXPECT_EQ(rollout().find("\"encrypted_content\""), std::string::npos);
  resumeCarriesTheChat("Какое слово я просил запомнить?", kGatewayKey);

  ProcessResult restored = program({"--app", "codex", "--restore"});
  EXPECT_NE(restored.out.find("  ✓ Чаты возвращены обратно: 1"), std::string::npos) << restored.out;
  EXPECT_EQ(provider(), "mine");
  resumeCarriesTheChat("Повтори это слово ещё раз", kOwnKey);
  expectNoForeignSeals();
}

// The fake is as strict as the real API: a chat moved only in name, its reasoning still sealed
// for the user's own key, dies on the next message with the gateway key.
TEST_F(RealCodex, ReasoningOfAnotherKeyIsRefused) {
  codexExec({std::string(kFirst)});
  ASSERT_EQ(provider(), "mine");
  std::string db = joinPath(codexHome, "state_5.sqlite");
  {
    auto opened = sqlite::Database::open(db, 5s);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    ASSERT_TRUE(opened->exec("UPDATE threads SET model_provider = 'trovane'"));
  }
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(joinPath(codexHome, "sessions"), ec)) {
    if (entry.path().extension() != ".jsonl") continue;
    std::string path = entry.path().string();
    ASSERT_TRUE(writeFile(
        path,
        rolloutWithProvider(readFile(path).value_or(""), "trovane").value_or("<no provider>")));
  }
  ASSERT_TRUE(WriteFileAtomic(
      configFile, ApplyCodex(userConfig, gateway.base(), std::string(kGatewayKey), "gpt-6-luna")));

  ProcessResult r = runProcess(
      *codex,
      {"exec", "--skip-git-repo-check", "--cd", work.str(), "resume", "--last", "Какое слово?"},
      env(), 120s);
  EXPECT_NE(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find(R"("code": "invalid_encrypted_content")"), std::string::npos)
      << r.out << r.err;
}

// Codex compacts a long chat through the API when the provider is OpenAI's (the subscription's
// way): the summary comes back sealed and replaces the history in the rollout. The move takes the
// sealed summary out, so Codex replays the whole conversation from the file's earlier lines, and
// the run says how many chats that concerned.
TEST_F(RealCodex, CompactedChatContinuesWhole) {
  std::string compacting = "model_auto_compact_token_limit = 5\n" + userConfig;
  compacting.replace(compacting.find("name = \"mine\""), 13, "name = \"OpenAI\"");
  ASSERT_TRUE(WriteFileAtomic(configFile, compacting));
  codexExec({std::string(kFirst)});
  codexExec({"resume", "--last", "И ещё одно слово: сирень"});
  ASSERT_NE(rollout().find(R"("type":"compacted")"), std::string::npos);
  ASSERT_NE(rollout().find(R"("type":"compaction")"), std::string::npos)
      << "Codex compacted the chat without the API";

  ProcessResult setup =
      program({"--app", "codex", "--api", gateway.base(), "--key", std::string(kGatewayKey)});
  ASSERT_TRUE(setup.out.ends_with("RESULT: OK codex " + *codex + "\n")) << setup.out;
  EXPECT_NE(setup.out.find("  ✓ Сжатая история чатов заменена полной: 1\n"), std::string::npos)
      << setup.out;
  EXPECT_EQ(rollout().find("\"encrypted_content\""), std::string::npos);
  resumeCarriesTheChat("Какое слово я просил запомнить?", kGatewayKey);
  expectNoForeignSeals();
}

// A token in the shape Codex reads from a ChatGPT sign-in; nobody checks its signature here.
std::string fakeJWT(std::string_view payload) {
  auto part = [](std::string_view json) {
    std::string b = base64Encode(json);
    std::ranges::replace(b, '+', '-');
    std::ranges::replace(b, '/', '_');
    while (b.ends_with('=')) b.pop_back();
    return b;
  };
  return part(R"({"alg":"none","typ":"JWT"})") + "." + part(payload) + ".c2ln";
}

// The channel runs are called in-process, as the window calls them; Codex runs as a child on the
// files they leave.
class RealCodexChannel : public RealCodex {
 protected:
  ScopedEnv codexHomeEnv{"CODEX_HOME", std::nullopt};  // the runs find Codex's home by HOME
  std::shared_ptr<FakeCodexInstaller> installer = std::make_shared<FakeCodexInstaller>();

  Options options() {
    installer->path = codex;
    return Options{.Base = gateway.base(),
                   .Key = std::string(kGatewayKey),
                   .Home = home.str(),
                   .StateDir = joinPath(appData.str(), "trovane-setup"),
                   .Tool = installer,
                   .SkipTest = true,
                   .Confirm = [](const std::string& q) {
                     ADD_FAILURE() << "unexpected question: " << q;
                     return false;
                   }};
  }
  static std::string joined(const RecordingReporter& r) {
    std::string out;
    for (const std::string& line : r.lines()) out += line + "\n";
    return out;
  }
  std::string config() const { return readFile(configFile).value_or("<no config.toml>"); }
  // A ChatGPT sign-in as Codex writes it; Codex here never gets to use it.
  void signInToChatGPT() {
    std::string jwt = fakeJWT(R"({"email":"user@example.com","https://api.openai.com/auth":)"
                              R"({"chatgpt_plan_type":"plus","chatgpt_account_id":"acc-1"}})");
    ASSERT_TRUE(writeFile(joinPath(codexHome, "auth.json"),
                          R"({"auth_mode":"chatgpt","OPENAI_API_KEY":null,"tokens":{"id_token":")" +
                              jwt + R"(","access_token":")" + jwt +
                              R"(","refresh_token":"rt-1","account_id":"acc-1"}})"));
    ASSERT_TRUE(CodexSubscriptionAvailable(home.str()));
  }
};

TEST_F(RealCodexChannel, CodexAcceptsEverySwitchAndTheReset) {
  codexExec({std::string(kFirst)});
  ASSERT_EQ(provider(), "mine");
  ProcessResult setup =
      program({"--app", "codex", "--api", gateway.base(), "--key", std::string(kGatewayKey)});
  ASSERT_TRUE(setup.out.ends_with("RESULT: OK codex " + *codex + "\n")) << setup.out;
  resumeCarriesTheChat("Какое слово я просил запомнить?", kGatewayKey);

  // To the subscription. The real Codex cannot reach OpenAI here, so only its loading of the
  // settings and the sign-in is checked: `codex login status` does both without the network.
  signInToChatGPT();
  RecordingReporter toSub;
  ConfigureOutcome sub = SwitchCodex(Context(), false, toSub, options());
  ASSERT_FALSE(sub.err) << sub.err->text() << "\n" << joined(toSub);
  ASSERT_EQ(codexStateOf(config()).channel, "sub") << config();
  EXPECT_EQ(provider(), "openai");
  ProcessResult status = runProcess(*codex, {"login", "status"}, env(), 60s);
  EXPECT_EQ(status.exitCode, 0) << "Codex rejects the subscription settings:\n"
                                << config() << status.out << status.err;
  EXPECT_NE((status.out + status.err).find("Logged in using ChatGPT"), std::string::npos)
      << status.out << status.err;

  // Back to the key: the quick way, without a word to the gateway.
  size_t requests = gateway.seen().size();
  RecordingReporter toKey;
  ConfigureOutcome key = SwitchCodex(Context(), true, toKey, options());
  ASSERT_FALSE(key.err) << key.err->text() << "\n" << joined(toKey);
  EXPECT_EQ(gateway.seen().size(), requests) << "the quick switch spoke to the gateway";
  EXPECT_EQ(provider(), "trovane");
  resumeCarriesTheChat("Назови то слово снова", kGatewayKey);

  RecordingReporter resetting;
  RestoreOutcome reset = ResetCodex(resetting, options());
  ASSERT_FALSE(reset.err) << reset.err->text() << "\n" << joined(resetting);
  EXPECT_EQ(config(), userConfig) << "the reset did not give back the user's own file";
  EXPECT_EQ(provider(), "mine");
  resumeCarriesTheChat("Повтори это слово ещё раз", kOwnKey);
  expectNoForeignSeals();
}

}  // namespace
}  // namespace trovane::testing
