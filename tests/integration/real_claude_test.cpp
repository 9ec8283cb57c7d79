// Claude Code itself (the npm package that package.json pins) answers through the settings that
// the console run writes: it lists the gateway's models and streams its answer from the fake
// gateway, with the gateway key, without asking for a sign-in or a permission.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "fake_gateway.h"
#include "real_tools.h"
#include "subprocess.h"

namespace trovane::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kKey = "tr_sk_realclaude4242";
constexpr std::string_view kReply = "Шлюз на связи: 5512";
constexpr std::string_view kQuestion = "Сколько будет три плюс четыре?";

TEST(RealClaude, AnswersThroughTheWrittenSettings) {
  std::optional<std::string> claude = realToolPath("claude");
  if (!claude)
    GTEST_SKIP() << "no Claude Code in " << realToolsBinDir() << ": scripts/deps installs it";

  TempDir home;
  FakeGateway gateway{FakeGatewayOptions{.models = {"claude-sonnet-4-6", "gpt-6-luna"},
                                         .key = std::string(kKey),
                                         .reply = std::string(kReply)}};
  std::map<std::string, std::string> env = {
      {"HOME", home.str()}, {"PATH", realToolsBinDir() + ":/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
  // Claude Code refuses to skip its permission prompts for root outside a sandbox.
  if (geteuid() == 0) env["IS_SANDBOX"] = "1";

  ProcessResult setup = runProcess(
      programPath(),
      {"--cli", "--app", "claude", "--api", gateway.base(), "--key", std::string(kKey)}, env, 90s);
  ASSERT_FALSE(setup.timedOut) << setup.out << setup.err;
  ASSERT_EQ(setup.exitCode, 0) << setup.out << setup.err;
  ASSERT_TRUE(setup.out.ends_with("RESULT: OK claude " + *claude + "\n")) << setup.out;

  // Nothing but the settings file tells it where to go: no key or address in the environment.
  // It runs in the home folder, the project the configure marked as trusted.
  ProcessResult run = runProcess("/bin/sh",
                                 {"-c", "cd \"$0\" && exec \"$@\"", home.str(), *claude, "-p",
                                  std::string(kQuestion), "--model", "claude-sonnet-4-6"},
                                 env, 120s);
  ASSERT_FALSE(run.timedOut) << "claude -p hung\n" << run.out << run.err;
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find(kReply), std::string::npos) << run.out << run.err;

  std::vector<SeenRequest> seen = gateway.seen();
  EXPECT_TRUE(std::ranges::any_of(seen, [](const SeenRequest& r) {
    return r.method == "GET" && r.path == "/v1/models" && r.key == kKey;
  })) << "Claude Code never asked for the model list";
  auto chat = std::ranges::find_if(seen, [](const SeenRequest& r) {
    return r.path == "/v1/messages" && r.lastUserText().find(kQuestion) != std::string::npos;
  });
  ASSERT_NE(chat, seen.end()) << "the gateway never got the question";
  EXPECT_TRUE(chat->streamed);
  EXPECT_EQ(chat->key, kKey);
  EXPECT_EQ(chat->model, "claude-sonnet-4-6");
}

}  // namespace
}  // namespace trovane::testing
