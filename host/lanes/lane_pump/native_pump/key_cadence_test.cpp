#include "host/lanes/lane_pump/native_pump/key_cadence.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavric_host::lane_pump::native_pump {
namespace {

using namespace std::chrono_literals;
constexpr rt::Instant kT0{std::chrono::seconds(1000)};

TEST(KeyCadence, ThreeSecondsOfDeltasGiveOneCadenceRequest) {
  KeyCadence c(kT0);
  c.classify({.key = true}, kT0, {});
  std::vector<rt::Duration> requested;
  for (auto t = 33ms; t <= 4s; t += 33ms) {
    const auto v = c.classify({}, kT0 + t, {});
    EXPECT_TRUE(v.send);
    if (v.request) {
      EXPECT_EQ(*v.request, KeyReason::NativeCadence);
      requested.push_back(t);
    }
  }
  EXPECT_EQ(requested, std::vector<rt::Duration>{3003ms}) << "the first delta past 3 s";
  // An idle refresh restarts the count without a request.
  KeyCadence idle(kT0);
  EXPECT_FALSE(idle.classify({.idle_refresh = true}, kT0 + 5s, {}).request);
  EXPECT_FALSE(idle.classify({}, kT0 + 7s, {}).request);
  EXPECT_TRUE(idle.classify({}, kT0 + 8100ms, {}).request);
}

TEST(KeyCadence, FifteenSecondIntervalDefersWhileTheViewerProgresses) {
  bool progressing = true;
  const CadenceEnv env{.budget_interval = [](rt::Duration, std::uint64_t) -> rt::Duration { return 15s; },
                       .viewer_progressing = [&] { return progressing; }};
  KeyCadence c(kT0);
  c.classify({.key = true, .bytes = 90'000}, kT0, env);
  EXPECT_FALSE(c.classify({}, kT0 + 15s, env).request);
  const auto began = c.classify({}, kT0 + 16s, env);
  EXPECT_TRUE(began.deferral_began && !began.request);
  EXPECT_EQ(c.deferral_deadline(), kT0 + 30s);
  EXPECT_FALSE(c.classify({}, kT0 + 29s, env).request);
  const auto due = c.classify({}, kT0 + 30s, env);
  EXPECT_TRUE(due.deferral_ended);
  EXPECT_EQ(due.request, KeyReason::NativeCadence);

  // Progress stops during a deferral: the next delta asks, ending it.
  KeyCadence stop(kT0);
  stop.classify({.key = true}, kT0, env);
  progressing = true;
  stop.classify({}, kT0 + 16s, env);
  progressing = false;
  const auto ended = stop.classify({}, kT0 + 17s, env);
  EXPECT_TRUE(ended.deferral_ended);
  EXPECT_EQ(ended.request, KeyReason::NativeCadence);
  // Game mode: the fixed 3 s, no deferral.
  CadenceEnv game = env;
  game.game_mode = true;
  KeyCadence g(kT0);
  EXPECT_EQ(g.classify({}, kT0 + 3100ms, game).request, KeyReason::NativeCadence);
}

TEST(KeyCadence, LagClosesTheGateAndAlwaysLeadsToAKey) {
  KeyCadence c(kT0);
  c.classify({.key = true}, kT0, {});
  // Within 700 ms of the key: no request now, one armed for the spacing's end.
  EXPECT_EQ(c.on_lagged(kT0 + 200ms), std::nullopt);
  EXPECT_FALSE(c.classify({}, kT0 + 250ms, {}).send) << "deltas dropped until a key";
  EXPECT_EQ(c.on_lagged(kT0 + 400ms), std::nullopt);
  EXPECT_EQ(c.lag_request_due(), kT0 + 700ms) << "one request armed, not two";
  EXPECT_EQ(c.take_due_lag_request(kT0 + 699ms), std::nullopt);
  EXPECT_EQ(c.take_due_lag_request(kT0 + 700ms), KeyReason::NativeLag);
  EXPECT_EQ(c.take_due_lag_request(kT0 + 800ms), std::nullopt);
  // Past the spacing a lag asks at once; a second 500 ms later does not.
  EXPECT_EQ(c.on_lagged(kT0 + 1500ms), KeyReason::NativeLag);
  EXPECT_EQ(c.on_lagged(kT0 + 2000ms), std::nullopt);
  // A key that comes first disarms the pending request and reopens the gate.
  EXPECT_TRUE(c.classify({.key = true}, kT0 + 2100ms, {}).send);
  EXPECT_EQ(c.lag_request_due(), std::nullopt);
  EXPECT_TRUE(c.classify({}, kT0 + 2133ms, {}).send);
  // A pending warm fence keeps the gate shut even on a key.
  c.on_lagged(kT0 + 5s);
  c.classify({.key = true}, kT0 + 5100ms, {.warm_fence_pending = true});
  EXPECT_FALSE(c.deltas_open());
}

// A unit stopped part-way asks as a lag does, and ends a periodic deferral:
// the key it asks for is the one the deferral was holding back.
TEST(KeyCadence, AWithheldUnitClosesTheGateAsksAndEndsADeferral) {
  const CadenceEnv env{.budget_interval = [](rt::Duration, std::uint64_t) -> rt::Duration { return 15s; },
                       .viewer_progressing = [] { return true; }};
  KeyCadence c(kT0);
  c.classify({.key = true}, kT0, env);
  EXPECT_TRUE(c.classify({}, kT0 + 16s, env).deferral_began);
  EXPECT_EQ(c.continuity_lost(kT0 + 17s), KeyReason::NativeLag);
  EXPECT_EQ(c.deferral_deadline(), std::nullopt);
  EXPECT_FALSE(c.classify({}, kT0 + 17100ms, env).send);
  // Within the spacing of that request: armed for its end, not asked twice.
  EXPECT_EQ(c.continuity_lost(kT0 + 17200ms), std::nullopt);
  EXPECT_EQ(c.lag_request_due(), kT0 + 17700ms);
}

// With the gate admitting nothing the loss asks nothing now, even long after
// the last key; the request is armed a spacing on, and a later loss in the
// same state pushes it on rather than bringing it nearer.
TEST(KeyCadence, ALossWhileUnadmittedArmsTheRequestInsteadOfAsking) {
  KeyCadence c(kT0);
  c.classify({.key = true}, kT0, {});
  c.continuity_lost_unadmitted(kT0 + 10s);
  EXPECT_FALSE(c.deltas_open());
  EXPECT_EQ(c.lag_request_due(), kT0 + 10700ms);
  c.continuity_lost_unadmitted(kT0 + 10300ms);
  EXPECT_EQ(c.lag_request_due(), kT0 + 11s);
  EXPECT_EQ(c.take_due_lag_request(kT0 + 10900ms), std::nullopt);
  EXPECT_EQ(c.take_due_lag_request(kT0 + 11s), KeyReason::NativeLag);
}

TEST(KeyCadence, SpacingAndSummary) {
  SpacedRequest s;
  EXPECT_TRUE(s.allow(kT0));
  EXPECT_FALSE(s.allow(kT0 + 699ms));
  EXPECT_TRUE(s.allow(kT0 + 700ms));
  std::vector<std::uint64_t> due;
  for (std::uint64_t n = 1; n <= 700; ++n) {
    if (summary_due(n)) due.push_back(n);
  }
  EXPECT_EQ(due, (std::vector<std::uint64_t>{1, 301, 601}));
}

}  // namespace
}  // namespace tavric_host::lane_pump::native_pump
