// OpenCode itself (the npm package that package.json pins) chats through the settings that the
// console run writes: with a Claude model over the Messages API and with a GPT model over the
// Responses API, both answered by the fake gateway as a stream.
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

TEST(RealOpenCode, ChatsWithClaudeAndGPTThroughTheWrittenSettings) {
  std::optional<std::string> opencode = realToolPath("opencode");
  if (!opencode)
    GTEST_SKIP() << "no OpenCode in " << realToolsBinDir() << ": scripts/deps installs it";

  TempDir home;
  FakeGateway gateway{FakeGatewayOptions{.models = {"claude-sonnet-4-6", "gpt-6-luna"},
                                         .key = std::string(kKey),
                                         .reply = std::string(kReply)}};
  // OpenCode is found on PATH; everything it keeps goes under the temporary home.
  std::map<std::string, std::string> env = {
      {"HOME", home.str()}, {"PATH", realToolsBinDir() + ":/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};

  ProcessResult setup = runProcess(
      programPath(),
      {"--cli", "--app", "opencode", "--api", gateway.base(), "--key", std::string(kKey)}, env,
      90s);
  ASSERT_FALSE(setup.timedOut) << setup.out << setup.err;
  ASSERT_EQ(setup.exitCode, 0) << setup.out << setup.err;
  ASSERT_TRUE(setup.out.ends_with("RESULT: OK cli " + *opencode + "\n")) << setup.out;

  struct Case {
    std::string model;  // as the written settings name it
    std::string path;   // the API that provider speaks
    std::string question;
  } cases[] = {
      {"trovane/claude-sonnet-4-6", "/v1/messages", "Сколько будет два плюс два?"},
      {"trovane-gpt/gpt-6-luna", "/v1/responses", "Назови столицу Франции."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    ProcessResult run = runProcess(*opencode, {"run", "--model", c.model, c.question}, env, 120s);
    ASSERT_FALSE(run.timedOut) << "opencode run hung\n" << run.out << run.err;
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find(kReply), std::string::npos) << run.out << run.err;

    std::vector<SeenRequest> seen = gateway.seen();
    auto chat = std::ranges::find_if(seen, [&](const SeenRequest& r) {
      return r.path == c.path && r.lastUserText().find(c.question) != std::string::npos;
    });
    ASSERT_NE(chat, seen.end()) << "the gateway never got the question on " << c.path;
    EXPECT_TRUE(chat->streamed);
    EXPECT_EQ(chat->key, kKey);
    EXPECT_EQ(chat->model, c.model.substr(c.model.find('/') + 1));
  }
}

}  // namespace
}  // namespace trovane::testing
