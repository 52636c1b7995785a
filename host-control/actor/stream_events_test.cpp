// The stream events reducer and the host-policy items that have no domain yet.
#include "host-control/actor/testing/reducer_harness.h"

namespace tavric_host_control::actor {
namespace {

using namespace testing;

// Until the host-policy domain exists its items are still classified into
// their own arms, so they materialise and are answered instead of halting
// the actor as a materialisation defect.
TEST(HostPolicyReducer, ItemsOfTheUnbuiltDomainAreAnsweredNotHalted) {
  struct Case {
    const char* name;
    command::LifecycleCommand command;
    std::optional<command::CommandOutcomeTarget> outcome;
    bool fatal;
    bool refused_receipt;
    bool stop_reply;
  };
  const std::vector<Case> cases{
      {"host stop with a receipt", command::HostStop{}, command::CommandOutcomeTarget{ids::ReceiptTarget{90}}, false,
       true, false},
      {"host stop with a reply", command::HostStop{}, command::CommandOutcomeTarget{ids::ReplyTarget{91}}, false, false,
       true},
      {"host stop unanswered", command::HostStop{}, std::nullopt, false, false, false},
      {"secure desktop goes away", command::SecureDesktopChanged{false}, std::nullopt, false, false, false},
      // Streaming on would show the secure desktop: the actor must stop.
      {"secure desktop comes up", command::SecureDesktopChanged{true}, std::nullopt, true, false, false},
  };
  for (const auto& c : cases) {
    Harness h;
    const auto streams_before = h.state.streams.size();
    auto decision = h.serve(LifecycleEnvelope{c.command, c.outcome});
    EXPECT_EQ(decision.fatal.has_value(), c.fatal) << c.name;
    EXPECT_EQ(decision.receipts.size(), c.refused_receipt ? 1U : 0U) << c.name;
    if (c.refused_receipt && !decision.receipts.empty()) {
      EXPECT_EQ(decision.receipts[0].second.kind, outcome::ReceiptOutcome::Kind::Refused) << c.name;
    }
    EXPECT_EQ(decision.replies.size(), c.stop_reply ? 1U : 0U) << c.name;
    if (c.stop_reply && !decision.replies.empty()) {
      // Honest: nothing was stopped.
      EXPECT_EQ(std::get<outcome::StopFinished>(decision.replies[0].second).stopped, 0U) << c.name;
    }
    EXPECT_EQ(h.state.streams.size(), streams_before) << c.name;
    EXPECT_FALSE(h.state.secure_desktop_active) << c.name;
  }
}

// A chain's reports about the primary stream, applied to its row. Each case
// starts from the given phase with the chain on lease 5.
TEST(StreamEventsReducer, ChainReportsMoveTheRowOrLeaveANote) {
  using model::stream::BackendPauseReason;
  using model::stream::ChainActivity;
  using model::stream::SourceClaim;
  using model::stream::SourceSel;
  const SourceClaim claim = SourceClaim::of(SourceSel::display(0));
  const ids::ChainLease lease{5};
  struct Case {
    const char* name;
    model::stream::StreamPhase from;
    notification::BackendNotification event;
    std::optional<ids::ReadinessEpisodeId> episode;
    bool secure_overlay;
    std::string_view phase_after;
    std::optional<std::string_view> note;
    ids::ChainLease chain_lease = ids::ChainLease{5};
  };
  const std::vector<Case> cases{
      {"a pause pauses", ph::Active{claim, lease, false},
       notification::ChainPauseStateChanged{ChainActivity::paused(BackendPauseReason::Minimized)}, std::nullopt, false,
       "Paused", std::nullopt},
      {"running again waits for a frame", ph::Paused{claim, lease, false, BackendPauseReason::Minimized},
       notification::ChainPauseStateChanged{ChainActivity::running()}, ids::ReadinessEpisodeId{7}, false, "Resuming",
       std::nullopt},
      {"the awaited frame makes it active", ph::Resuming{claim, lease, ids::ReadinessEpisodeId{7}, false},
       notification::ChainProducing{}, ids::ReadinessEpisodeId{7}, false, "Active", std::nullopt},
      {"no resume under the secure overlay", ph::Resuming{claim, lease, ids::ReadinessEpisodeId{7}, false},
       notification::ChainProducing{}, ids::ReadinessEpisodeId{7}, true, "Resuming",
       "resume withheld by secure overlay"},
      {"a producing report without its episode", ph::Resuming{claim, lease, ids::ReadinessEpisodeId{7}, false},
       notification::ChainProducing{}, std::nullopt, false, "Resuming", std::nullopt},
      {"another chain's report is stale", ph::Active{claim, lease, false},
       notification::ChainPauseStateChanged{ChainActivity::paused(BackendPauseReason::Minimized)}, std::nullopt, false,
       "Active", "chain evidence not current", ids::ChainLease{6}},
      {"a paused frame of an older secure epoch is stale",
       ph::Paused{claim, lease, false, BackendPauseReason::Minimized},
       notification::ChainPausedProducing{ids::SecureEpoch{9}}, std::nullopt, false, "Paused",
       "chain evidence not current"},
      {"the chain ends", ph::Active{claim, lease, false},
       notification::ChainTerminated{
           model::stream::FailureReason::of(model::stream::FailureReason::Kind::CaptureFailed)},
       std::nullopt, false, "PrimaryDetached", std::nullopt},
      {"its observer is lost", ph::Active{claim, lease, false}, notification::NotificationSourceLost{}, std::nullopt,
       false, "PrimaryDetached", std::nullopt},
  };
  for (const auto& c : cases) {
    Harness h;
    auto& row = h.state.streams.at(ids::kPrimaryStream);
    row.phase = c.from;
    h.state.secure_desktop_active = c.secure_overlay;
    auto decision = h.serve(notification::BackendNotificationEnvelope{
        ids::NotificationSourceId{3}, ids::NotificationSequence{1},
        notification::ChainBinding{ids::kPrimaryStream, row.generation, c.chain_lease}, c.episode, c.event});
    EXPECT_FALSE(decision.fatal.has_value()) << c.name;
    ASSERT_TRUE(h.state.streams.contains(ids::kPrimaryStream)) << c.name;
    EXPECT_EQ(h.state.streams.at(ids::kPrimaryStream).phase.name(), c.phase_after) << c.name;
    if (c.note) {
      const bool noted = std::any_of(decision.diagnostics.begin(), decision.diagnostics.end(),
                                     [&](const auto& note) { return note.text == *c.note; });
      EXPECT_TRUE(noted) << c.name << ": " << *c.note;
    }
  }
}

}  // namespace
}  // namespace tavric_host_control::actor
