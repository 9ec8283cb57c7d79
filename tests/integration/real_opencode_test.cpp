// OpenCode itself (the npm package that package.json pins) chats through the settings that the
// console run writes: with a Claude model over the Messages API and with a GPT model over the
// Responses API, both answered by the fake gateway as a stream. On Linux the console run does
// not install OpenCode; it finds the one on PATH.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "fake_gateway.h"
#include "real_tools.h"
#include "subprocess.h"

namespace trovane::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kKey = "tr_sk_realopencode42";
constexpr std::string_view kReply = "Шлюз на связи: 7341";

// One fresh home per test, configured by the console run against the fake gateway.
class RealOpenCode : public ::testing::Test {
 protected:
  void SetUp() override {
    std::optional<std::string> found = realToolPath("opencode");
    if (!found)
      GTEST_SKIP() << "no OpenCode in " << realToolsBinDir() << ": scripts/deps installs it";
    opencode = *found;
    ProcessResult setup = runProcess(
        programPath(),
        {"--cli", "--app", "opencode", "--api", gateway.base(), "--key", std::string(kKey)}, env,
        90s);
    ASSERT_FALSE(setup.timedOut) << setup.out << setup.err;
    ASSERT_EQ(setup.exitCode, 0) << setup.out << setup.err;
    ASSERT_TRUE(setup.out.ends_with("RESULT: OK cli " + opencode + "\n")) << setup.out;
  }

  // `opencode run` with a model as the written settings name it ("provider/model"); the
  // gateway must get the question on `path`, streamed, with the key, and OpenCode must print
  // the gateway's reply.
  void chat(const std::string& model, const std::string& path, const std::string& question) {
    // Slow on a busy machine (it starts a whole local server), hence the generous limit.
    ProcessResult run = runProcess(opencode, {"run", "--model", model, question}, env, 240s);
    ASSERT_FALSE(run.timedOut) << "opencode run did not end\n" << run.out << run.err;
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find(kReply), std::string::npos) << run.out << run.err;

    std::vector<SeenRequest> seen = gateway.seen();
    auto asked = std::ranges::find_if(seen, [&](const SeenRequest& r) {
      return r.path == path && r.lastUserText().find(question) != std::string::npos;
    });
    ASSERT_NE(asked, seen.end()) << "the gateway never got the question on " << path;
    EXPECT_TRUE(asked->streamed);
    EXPECT_EQ(asked->key, kKey);
    EXPECT_EQ(asked->model, model.substr(model.find('/') + 1));
  }

  TempDir home;
  FakeGateway gateway{FakeGatewayOptions{.models = {"claude-sonnet-4-6", "gpt-6-luna"},
                                         .key = std::string(kKey),
                                         .reply = std::string(kReply)}};
  // OpenCode is found on PATH; everything it keeps goes under the temporary home.
  std::map<std::string, std::string> env = {
      {"HOME", home.str()}, {"PATH", realToolsBinDir() + ":/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
  std::string opencode;
};

TEST_F(RealOpenCode, ChatsWithClaudeOverMessages) {
  chat("trovane/claude-sonnet-4-6", "/v1/messages", "Сколько будет два плюс два?");
}

TEST_F(RealOpenCode, ChatsWithGPTOverResponses) {
  chat("trovane-gpt/gpt-6-luna", "/v1/responses", "Назови столицу Франции.");
}

}  // namespace
}  // namespace trovane::testing
