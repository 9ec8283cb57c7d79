// The endpoint choice between two local fake gateways.
#include <gtest/gtest.h>

#include "fake_gateway.h"
#include "setup/route.h"

namespace trovane {
namespace {

using namespace std::chrono_literals;
using testing::FakeGateway;
using testing::GatewayMode;

struct Pick {
  Route route;
  std::chrono::steady_clock::duration took;
};

Pick pick(const std::string& primary, const std::string& alternative,
          const Context& ctx = Context(), std::chrono::milliseconds clientLimit = 2s) {
  auto client = http::NewClient(http::ClientOptions{.overall = clientLimit});
  auto start = std::chrono::steady_clock::now();
  Route route =
      PickRoute(ctx, client, primary, "https://site.example", alternative, alternative + "/site");
  return {route, std::chrono::steady_clock::now() - start};
}

void expectPrimary(const Pick& p, const std::string& primary) {
  EXPECT_FALSE(p.route.alternative);
  EXPECT_EQ(p.route.base, primary);
  EXPECT_EQ(p.route.site, "https://site.example");
}

TEST(PickRoute, PrimaryWheneverItAnswers) {
  FakeGateway primary, alternative;

  // Both fast.
  expectPrimary(pick(primary.base(), alternative.base()), primary.base());

  // The primary answers at once with an error status, the alternative is silent: no waiting.
  primary.setMode(GatewayMode::ServerError);
  alternative.setMode(GatewayMode::Never);
  Pick fast = pick(primary.base(), alternative.base());
  expectPrimary(fast, primary.base());
  EXPECT_LT(fast.took, 1s);

  // The alternative answers first, the primary later: still the primary.
  primary.setMode(GatewayMode::Slow, 600ms);
  alternative.setMode(GatewayMode::Normal);
  Pick slow = pick(primary.base(), alternative.base());
  expectPrimary(slow, primary.base());
  EXPECT_GE(slow.took, 500ms);
}

TEST(PickRoute, AlternativeWhenThePrimaryRefuses) {
  FakeGateway alternative;
  std::string refusing;
  {
    FakeGateway gone;
    refusing = gone.base();
  }
  Pick p = pick(refusing, alternative.base());
  EXPECT_TRUE(p.route.alternative);
  EXPECT_EQ(p.route.base, alternative.base());
  EXPECT_EQ(p.route.site, alternative.base() + "/site");
}

TEST(PickRoute, BothSilentGivesThePrimaryWithinTheLimits) {
  FakeGateway primary, alternative;
  primary.setMode(GatewayMode::Never);
  alternative.setMode(GatewayMode::Never);

  // The client's limit ends the probes.
  Pick byClient = pick(primary.base(), alternative.base(), Context(), 700ms);
  expectPrimary(byClient, primary.base());
  EXPECT_LT(byClient.took, 3s);

  // The caller's deadline comes first.
  Pick byDeadline = pick(primary.base(), alternative.base(), Context().withTimeout(400ms), 30s);
  expectPrimary(byDeadline, primary.base());
  EXPECT_LT(byDeadline.took, 3s);
}

}  // namespace
}  // namespace trovane
