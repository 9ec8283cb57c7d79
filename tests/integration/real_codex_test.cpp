// Codex itself (the npm package that package.json pins) keeps the user's chat through a switch
// to the gateway and back: a chat made under a provider of the user's own is continued with
// `codex exec resume --last` after the console run configured Codex (the gateway sees the first
// question again, with the gateway key), and again after the restore (with the user's key).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "codex_store.h"
#include "fake_gateway.h"
#include "os/files.h"
#include "real_tools.h"
#include "subprocess.h"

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

  void SetUp() override {
    if (!codex) GTEST_SKIP() << "no Codex in " << realToolsBinDir() << ": scripts/deps installs it";
    // The user's own provider: the same fake, another key.
    ASSERT_TRUE(WriteFileAtomic(joinPath(codexHome, "config.toml"),
                                "model = \"gpt-6-luna\"\nmodel_provider = \"mine\"\n\n"
                                "[model_providers.mine]\nname = \"mine\"\nbase_url = \"" +
                                    gateway.base() +
                                    "/v1\"\nwire_api = \"responses\"\n"
                                    "experimental_bearer_token = \"" +
                                    std::string(kOwnKey) + "\"\n"));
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

  ProcessResult setup =
      program({"--app", "codex", "--api", gateway.base(), "--key", std::string(kGatewayKey)});
  ASSERT_TRUE(setup.out.ends_with("RESULT: OK codex " + *codex + "\n")) << setup.out;
  EXPECT_NE(setup.out.find("  ✓ Старые чаты перенесены на ключ: 1"), std::string::npos)
      << setup.out;
  EXPECT_EQ(provider(), "trovane");
  resumeCarriesTheChat("Какое слово я просил запомнить?", kGatewayKey);

  ProcessResult restored = program({"--app", "codex", "--restore"});
  EXPECT_NE(restored.out.find("  ✓ Чаты возвращены обратно: 1"), std::string::npos) << restored.out;
  EXPECT_EQ(provider(), "mine");
  resumeCarriesTheChat("Повтори это слово ещё раз", kOwnKey);
}

}  // namespace
}  // namespace trovane::testing
