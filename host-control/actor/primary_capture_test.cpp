// The controller's switch for the primary stream, and the maintenance that
// stops an unwanted primary chain.
#include "host-control/actor/primary_capture.h"

#include "host-control/actor/testing/reducer_harness.h"

namespace tavric_host_control::actor {
namespace {

using namespace testing;
using model::session::SubscriptionMode;
using outcome::WireReason;

constexpr std::uint64_t kViewer = 1;

// An Active primary with one viewer that may steer it. Draining settles the viewer's first
// reconcile, which would otherwise hold stop_due back.
struct CaptureWorld {
  CaptureWorld() {
    make_primary_active(h);
    live_viewer(h, kViewer, 4);
    h.drain();
  }
  // The result points into `last`, so the next call overwrites it; it is null when no StreamAck
  // went to this command's own reply target.
  const outcome::StreamAck* set(bool enabled, std::uint64_t session = kViewer) {
    // Worked out before the command is sent, because sending it moves the harness's target counter
    // on.
    const std::uint64_t target = h.next_target + 1;
    last = h.command(session, command::SetPrimaryCapture{ids::ClientOperationId{"cap"}, enabled}, true);
    for (const auto& [to, reply] : last.replies) {
      if (to.value() == target) return std::get_if<outcome::StreamAck>(&reply);
    }
    return nullptr;
  }
  outcome::Decision maintenance() { return h.serve(LifecycleEnvelope{command::PrimaryMaintenance{}, std::nullopt}); }

  Harness h;
  outcome::Decision last;
};
struct PrimaryCapture : ::testing::Test, CaptureWorld {};

TEST_F(PrimaryCapture, EnablingAnExplicitListPutsThePrimaryFirstWithinTheCap) {
  auto& viewer = h.state.sessions.at(ids::SessionId{kViewer});
  viewer.subscription = SubscriptionMode::of({ids::StreamId{3}, ids::StreamId{5}});
  const auto* ack = set(true);
  ASSERT_NE(ack, nullptr);
  EXPECT_TRUE(ack->ok);
  EXPECT_EQ(ack->op, ids::ClientOperationId{"cap"});
  // The ack names sid 0 alone, although the subscription now holds 3 and 5 as well.
  EXPECT_EQ(ack->sids, std::vector<ids::StreamId>{ids::kPrimaryStream});
  EXPECT_EQ(h.state.sessions.at(ids::SessionId{kViewer}).subscription,
            SubscriptionMode::of({ids::kPrimaryStream, ids::StreamId{3}, ids::StreamId{5}}));
  EXPECT_TRUE(h.state.primary_capture_enabled);

  // A second world, since the first has already been switched. Adding sid 0 to {3, 5} makes three
  // streams against a cap of 2, and the refusal must leave both list and flag alone.
  CaptureWorld capped;
  auto& small = capped.h.state.sessions.at(ids::SessionId{kViewer});
  small.subscription = SubscriptionMode::of({ids::StreamId{3}, ids::StreamId{5}});
  small.advertised_max_streams = 2;
  const auto* over = capped.set(true);
  ASSERT_NE(over, nullptr);
  EXPECT_FALSE(over->ok);
  EXPECT_EQ(over->reason, WireReason::OverCap);
  EXPECT_EQ(capped.h.state.sessions.at(ids::SessionId{kViewer}).subscription,
            SubscriptionMode::of({ids::StreamId{3}, ids::StreamId{5}}));
  EXPECT_FALSE(capped.h.state.primary_capture_enabled);
}

TEST_F(PrimaryCapture, OnlyTheStableControllerMaySwitchIt) {
  // Session 2 is live, but viewer 1 holds control.
  put_live(h, 2);
  const auto* ack = set(true, 2);
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->reason, WireReason::NotAuthorized);
  EXPECT_FALSE(h.state.primary_capture_enabled);
}

// Before any SetPrimaryCapture, a viewer that only takes the secondaries does
// not stop the primary; after the controller switched it off, it does.
TEST_F(PrimaryCapture, ThePrimaryIsStoppedForLackOfDemandOnlyAfterTheSwitch) {
  h.state.sessions.at(ids::SessionId{kViewer}).subscription = SubscriptionMode::secondaries();
  // With the lanes gone and no demand, the unset capture flag is the one thing left that keeps
  // stop_due false.
  h.state.sessions.at(ids::SessionId{kViewer}).lanes.clear();
  EXPECT_FALSE(primary_capture::stop_due(h.state));
  auto quiet = maintenance();
  EXPECT_EQ(count_effects<effect::request::StopChain>(quiet), 0U);
  EXPECT_TRUE(h.state.primary().phase.is<ph::Active>());

  // The mode is already Secondaries and stays so; what this accepted disable changes is the
  // capture flag.
  const auto* ack = set(false);
  ASSERT_NE(ack, nullptr);
  EXPECT_TRUE(ack->ok);
  EXPECT_TRUE(ack->sids.empty());
  h.drain();
  // Removed by hand so that a leftover sid 0 lane cannot hold the stop back.
  h.state.sessions.at(ids::SessionId{kViewer}).lanes.erase(ids::kPrimaryStream);
  ASSERT_TRUE(primary_capture::stop_due(h.state));
  auto stopped = maintenance();
  EXPECT_EQ(count_effects<effect::request::StopChain>(stopped), 1U);
  // Either stopping phase will do: the test is about the stop being issued, not about how the row
  // gives up its claim.
  EXPECT_TRUE(h.state.primary().phase.is<ph::StoppingClaimed>() || h.state.primary().phase.is<ph::StoppingReleased>());
}

}  // namespace
}  // namespace tavric_host_control::actor
