// The stream events reducer and the host-policy items that have no domain yet.
#include "host-control/actor/stream_events.h"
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

using model::stream::FailureReason;
using model::stream::SourceClaim;
using model::stream::SourceSel;

// A secondary row owned by session 1, holding one of the host's secondary permits.
model::stream::StreamRecord& put_secondary(Harness& h, model::stream::StreamPhase phase) {
  const ids::StreamId sid{1};
  h.state.streams.insert_or_assign(
      sid, model::stream::StreamRecord{ids::SessionId{1}, SourceSel::window(7), std::move(phase), "Editor", sid,
                                       ids::Generation{3}});
  h.state.secondary_in_use = 1;
  return h.state.streams.at(sid);
}

// Brings the input fence and every session's delivery up to date, as the
// turns before this one would have, and forgets the effects that took.
void settle_consequences(Harness& h) {
  auto reserved = ReservedRegistrations::reserve(h.budget, 0, 8);
  ASSERT_TRUE(reserved.has_value());
  outcome::Decision decision;
  consequences::ConsequenceSet set;
  set.rederive_delivery = true;
  set.advance_fence = true;
  consequences::apply(h.state, set, *reserved, decision);
  for (const auto& issued : decision.effects) h.budget.release(issued.registration);
  ASSERT_TRUE(reserved->reclaim(h.budget).has_value());
}

bool noted(const outcome::Decision& decision, std::string_view text) {
  return std::any_of(decision.diagnostics.begin(), decision.diagnostics.end(),
                     [&](const auto& note) { return note.text == text; });
}

// The chain port's answer to a stop. Each case stops a row whose stop effect
// is 40 on lease 5.
TEST(StreamEventsReducer, AStopLandsOnlyOnItsOwnChainAndDetachesThePrimaryByItsCause) {
  const SourceClaim display = SourceClaim::of(SourceSel::display(0));
  auto stopping = [&](std::uint8_t cause, bool secondary) {
    ph::StoppingClaimed phase;
    phase.stop_effect = ids::EffectId{40};
    phase.claim = secondary ? SourceClaim::of(SourceSel::window(7)) : display;
    phase.lease = ids::ChainLease{5};
    phase.secondary = secondary;
    phase.end_cause = cause;
    return phase;
  };
  struct Case {
    const char* name;
    ids::StreamId sid;
    model::stream::StreamPhase from;
    ids::ChainLease lease;
    ids::EffectId effect;
    std::optional<std::string_view> phase_after;  // none: the row is gone
    std::optional<model::stream::DetachRecord> detached_with;
    std::optional<std::string_view> note;
    bool demand_raised;
  };
  const auto failure = [](FailureReason::Kind kind, std::string text = {}) {
    return model::stream::DetachRecord{FailureReason::of(kind, std::move(text))};
  };
  const std::vector<Case> cases{
      {"the primary stopped for a capture change detaches as asked", ids::kPrimaryStream,
       stopping(stream_events::kEndPrimaryCaptureChange, false), ids::ChainLease{5}, ids::EffectId{40},
       "PrimaryDetached", model::stream::DetachRecord{model::stream::DetachRequested{}}, std::nullopt, true},
      {"a mismatched adoption detaches without a restart", ids::kPrimaryStream,
       stopping(stream_events::kEndAdoptionMismatch, false), ids::ChainLease{5}, ids::EffectId{40}, "PrimaryDetached",
       failure(FailureReason::Kind::AdoptionMismatch), std::nullopt, false},
      {"any other cause is a failed capture", ids::kPrimaryStream, stopping(1, false), ids::ChainLease{5},
       ids::EffectId{40}, "PrimaryDetached", failure(FailureReason::Kind::CaptureFailed, "stopped"), std::nullopt,
       true},
      {"a stop of an older chain leaves the row stopping", ids::kPrimaryStream, stopping(1, false), ids::ChainLease{4},
       ids::EffectId{40}, "StoppingClaimed", std::nullopt, "ChainStopped lease", false},
      {"another stop effect is refused by the phase", ids::kPrimaryStream, stopping(1, false), ids::ChainLease{5},
       ids::EffectId{41}, "StoppingClaimed", std::nullopt, "ChainStopped", false},
      {"a stop of a row that is gone", ids::StreamId{9}, stopping(1, false), ids::ChainLease{5}, ids::EffectId{40},
       "StoppingClaimed", std::nullopt, "ChainStopped sid", false},
      {"a stopped secondary row ends", ids::StreamId{1}, stopping(0, true), ids::ChainLease{5}, ids::EffectId{40},
       std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    Harness h;
    put_live(h, 2);
    if (c.from.secondary()) {
      put_secondary(h, c.from);
    } else {
      h.state.primary().phase = c.from;
    }
    const ids::StreamId held = c.from.secondary() ? ids::StreamId{1} : ids::kPrimaryStream;
    settle_consequences(h);
    const auto demand_before = h.state.demand_revision;
    auto decision = h.serve(effect::Completion{c::ChainStopped{c.effect, c.sid, c.lease}});
    EXPECT_FALSE(decision.fatal.has_value()) << c.name;
    if (c.phase_after) {
      ASSERT_TRUE(h.state.streams.contains(held)) << c.name;
      EXPECT_EQ(h.state.streams.at(held).phase.name(), *c.phase_after) << c.name;
    } else {
      EXPECT_FALSE(h.state.streams.contains(held)) << c.name;
      EXPECT_EQ(h.state.secondary_in_use, 0U) << c.name;
    }
    if (c.detached_with) {
      const auto* detached = h.state.primary().phase.get_if<ph::PrimaryDetached>();
      ASSERT_NE(detached, nullptr) << c.name;
      EXPECT_EQ(detached->last_failure, c.detached_with) << c.name;
    }
    if (c.note) EXPECT_TRUE(noted(decision, *c.note)) << c.name << ": " << *c.note;
    EXPECT_EQ(h.state.demand_revision != demand_before, c.demand_raised) << c.name;
  }
}

// The permit a stopped secondary row gives back is counted once, and the
// count never goes below zero.
TEST(StreamEventsReducer, AStoppedSecondaryReturnsItsPermitOnce) {
  for (const std::uint32_t in_use : {2U, 0U}) {
    Harness h;
    ph::StoppingReleased stopping;
    stopping.stop_effect = ids::EffectId{40};
    stopping.lease = ids::ChainLease{5};
    put_secondary(h, stopping);
    h.state.secondary_in_use = in_use;
    settle_consequences(h);
    h.serve(effect::Completion{c::ChainStopped{ids::EffectId{40}, ids::StreamId{1}, ids::ChainLease{5}}});
    EXPECT_FALSE(h.state.streams.contains(ids::StreamId{1}));
    EXPECT_EQ(h.state.secondary_in_use, in_use == 0 ? 0U : in_use - 1) << in_use;
    h.serve(effect::Completion{c::ChainStopped{ids::EffectId{40}, ids::StreamId{1}, ids::ChainLease{5}}});
    EXPECT_EQ(h.state.secondary_in_use, in_use == 0 ? 0U : in_use - 1) << in_use;
  }
}

// A retarget's confirm deadline: it fails the row only while it is still
// the row's own deadline.
TEST(StreamEventsReducer, AConfirmDeadlineFailsOnlyTheRowThatStillWaitsOnIt) {
  const SourceClaim window = SourceClaim::of(SourceSel::window(7));
  const ph::ConfirmingRetarget confirming{window,
                                          ids::ChainLease{5},
                                          ids::ReadinessEpisodeId{6},
                                          ids::CaptureSourceGeneration{0},
                                          ids::DeadlineId{8},
                                          ids::OperationToken{2}};
  ph::PendingSwap swapping;
  swapping.current = window;
  swapping.lease = ids::ChainLease{5};
  swapping.operation = ids::OperationToken{3};
  swapping.prior = model::stream::prior::Confirming{ids::ReadinessEpisodeId{6}, ids::DeadlineId{8}, {}};
  struct Case {
    const char* name;
    model::stream::StreamPhase from;
    ids::DeadlineId deadline;
    ids::Generation generation;
    std::string_view phase_after;
    std::optional<std::string_view> note;
  };
  const std::vector<Case> cases{
      {"the row still confirming fails", confirming, ids::DeadlineId{8}, ids::Generation{3}, "FailedHeld",
       std::nullopt},
      {"a swap over a confirming row keeps going", swapping, ids::DeadlineId{8}, ids::Generation{3}, "PendingSwap",
       std::nullopt},
      {"another deadline is not the row's", confirming, ids::DeadlineId{9}, ids::Generation{3}, "ConfirmingRetarget",
       "RetargetConfirm owner"},
      {"a deadline of an earlier generation is not the row's", confirming, ids::DeadlineId{8}, ids::Generation{2},
       "ConfirmingRetarget", "RetargetConfirm owner"},
  };
  for (const auto& c : cases) {
    Harness h;
    put_secondary(h, c.from);
    settle_consequences(h);
    auto decision = h.serve(effect::Completion{c::DeadlineElapsed{
        ids::EffectId{30}, c.deadline, effect::owner::RetargetConfirm{ids::StreamId{1}, c.generation}}});
    EXPECT_FALSE(decision.fatal.has_value()) << c.name;
    const auto& phase = h.state.streams.at(ids::StreamId{1}).phase;
    EXPECT_EQ(phase.name(), c.phase_after) << c.name;
    if (const auto* failed = phase.get_if<ph::FailedHeld>()) {
      EXPECT_EQ(failed->reason, FailureReason::of(FailureReason::Kind::CaptureFailed, "confirm timeout")) << c.name;
      EXPECT_EQ(failed->hold, model::stream::Hold::Held) << c.name;
    }
    if (const auto* swap = phase.get_if<ph::PendingSwap>()) {
      // A refused swap now fails the row instead of confirming past its deadline.
      EXPECT_TRUE(std::holds_alternative<model::stream::prior::ConfirmExpired>(swap->prior)) << c.name;
    }
    if (c.note) EXPECT_TRUE(noted(decision, *c.note)) << c.name << ": " << *c.note;
  }
}

}  // namespace
}  // namespace tavric_host_control::actor
