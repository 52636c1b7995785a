// The stream events reducer, and the host-policy items answered without
// stopping anything (the secure desktop's over no secondary stream, and host
// stops with no stream to stop or no reply to carry the answer).
#include "host-control/actor/stream_events.h"
#include "host-control/actor/testing/reducer_harness.h"

#include <limits>

namespace tavric_host_control::actor {
namespace {

using namespace testing;

bool lets_go(const outcome::Decision& decision, ids::ChainLease lease) {
  return std::find(decision.directives.begin(), decision.directives.end(),
                   effect::SupervisorDirective{effect::directive::ReleaseChain{lease}}) != decision.directives.end();
}

// Host-policy items that stop no stream are answered at once, never
// left waiting and never halting the actor.
TEST(HostPolicyReducer, ItemsThatStopNothingAreAnsweredNotHalted) {
  struct Case {
    const char* name;
    command::LifecycleCommand command;
    std::optional<command::CommandOutcomeTarget> outcome;
    bool refused_receipt;
    bool stop_reply;
    bool secure_after;
  };
  const std::vector<Case> cases{
      {"host stop with a receipt", command::HostStop{}, command::CommandOutcomeTarget{ids::ReceiptTarget{90}}, true,
       false, false},
      {"host stop with a reply", command::HostStop{}, command::CommandOutcomeTarget{ids::ReplyTarget{91}}, false, true,
       false},
      {"host stop unanswered", command::HostStop{}, std::nullopt, false, false, false},
      {"secure desktop goes away", command::SecureDesktopChanged{false}, std::nullopt, false, false, false},
      {"secure desktop comes up", command::SecureDesktopChanged{true}, std::nullopt, false, false, true},
  };
  for (const auto& c : cases) {
    Harness h;
    const auto streams_before = h.state.streams.size();
    auto decision = h.serve(LifecycleEnvelope{c.command, c.outcome});
    EXPECT_FALSE(decision.fatal.has_value()) << c.name;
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
    EXPECT_EQ(h.state.secure_desktop_active, c.secure_after) << c.name;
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
    // Only a row left without its chain lets the supervisor retire it.
    EXPECT_EQ(lets_go(decision, lease), c.phase_after == "PrimaryDetached") << c.name;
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

// As settle_consequences, but the sessions' ports answer: every viewer ends
// up with lanes for what it receives.
void deliver_rows(Harness& h) {
  auto reserved = ReservedRegistrations::reserve(h.budget, 0, 8);
  ASSERT_TRUE(reserved.has_value());
  for (const auto& [session, sid] : consequences::egress_growth_upper(h.state)) {
    reserved->grant_lane_epoch(session, sid, ids::EgressLaneEpoch{h.next_lane_epoch++});
  }
  outcome::Decision decision;
  consequences::ConsequenceSet set;
  set.rederive_delivery = true;
  set.advance_fence = true;
  consequences::apply(h.state, set, *reserved, decision);
  for (const auto& issued : decision.effects) h.outstanding.push_back(issued);
  ASSERT_TRUE(reserved->reclaim(h.budget).has_value());
  h.drain();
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
    // A stop that lands lets the stopped chain go; one the row refuses does not.
    EXPECT_EQ(lets_go(decision, ids::ChainLease{5}), !c.note.has_value()) << c.name;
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

// A swap on sid 1 (owned by session 1, generation 3) or on sid 0, with the
// chain on lease 5 under operation 3; the retarget answers for window 8.
ph::PendingSwap swap_of(model::stream::CarriedPrior prior, bool secondary = true) {
  ph::PendingSwap swap;
  swap.owner = secondary ? std::optional(ids::SessionId{1}) : std::nullopt;
  swap.current = SourceClaim::of(secondary ? SourceSel::window(7) : SourceSel::display(0));
  swap.target = SourceClaim::of(SourceSel::window(8));
  swap.outcome = model::stream::OwedOutcome{ids::ReplyTarget{40}, std::nullopt};
  swap.requested = "window:8";
  swap.operation = ids::OperationToken{3};
  swap.lease = ids::ChainLease{5};
  swap.prior = prior;
  swap.secondary = secondary;
  return swap;
}

c::RetargetFinished retarget_report(ids::StreamId sid, bool accepted, std::uint64_t operation = 3) {
  c::RetargetFinished done;
  done.effect = ids::EffectId{30};
  done.sid = sid;
  done.disposition = accepted ? model::stream::RetargetDisposition::AcceptedMayHaveMoved
                              : model::stream::RetargetDisposition::RefusedNoMove;
  done.rebound_lease = ids::ChainLease{6};
  done.rebound_source = SourceSel::window(8);
  done.provenance = ids::CaptureSourceGeneration{2};
  done.to_generation = ids::Generation{4};
  done.operation = ids::OperationToken{operation};
  done.episode = ids::ReadinessEpisodeId{9};
  return done;
}

template <typename R>
std::vector<R> requests_of(const outcome::Decision& decision) {
  std::vector<R> out;
  for (const auto& issued : decision.effects) {
    if (const auto* request = std::get_if<R>(&issued.request)) out.push_back(*request);
  }
  return out;
}

// The retarget effect's report settles the swap it carries: refused, the row
// goes back to what it was doing; accepted, it takes the new source and
// generation and, for a secondary row, waits for a key frame under a 5 s
// deadline; a swap told to end meanwhile stops the chain where it now runs.
TEST(StreamEventsReducer, ARetargetReportSettlesTheSwapItCarries) {
  ph::SettlingSwap ending{std::nullopt,
                          SourceClaim::of(SourceSel::window(7)),
                          SourceClaim::of(SourceSel::window(8)),
                          model::stream::OwedOutcome{ids::ReplyTarget{40}, std::nullopt},
                          "window:8",
                          ids::OperationToken{3},
                          ids::ChainLease{5},
                          model::stream::prior::Ready{},
                          true,
                          model::stream::SettleEnded{0}};
  const ph::RetryingSwap retrying{ids::SessionId{1},
                                  SourceClaim::of(SourceSel::window(8)),
                                  FailureReason::of(FailureReason::Kind::WindowGone),
                                  std::nullopt,
                                  "window:8",
                                  ids::OperationToken{3},
                                  ids::ChainLease{5}};
  struct Case {
    const char* name;
    ids::StreamId sid;
    model::stream::StreamPhase from;
    c::RetargetFinished report;
    std::string_view phase_after;
    std::uint32_t generation_after;
    bool deadline;                      // a confirm deadline scheduled for the new generation
    std::optional<std::uint64_t> stop;  // the lease a stop was sent to
    std::optional<std::string_view> note;
  };
  const ids::StreamId one{1};
  const std::vector<Case> cases{
      {"accepted, a secondary row confirms the new source", one, swap_of(model::stream::prior::Ready{}),
       retarget_report(one, true), "ConfirmingRetarget", 4, true, std::nullopt, std::nullopt},
      {"refused, it runs on where it was", one, swap_of(model::stream::prior::Ready{}), retarget_report(one, false),
       "Active", 3, false, std::nullopt, std::nullopt},
      {"accepted, a retry of a failed row confirms its target", one, retrying, retarget_report(one, true),
       "ConfirmingRetarget", 4, true, std::nullopt, std::nullopt},
      {"accepted, sid 0 confirms without a deadline", ids::kPrimaryStream,
       swap_of(model::stream::prior::Ready{}, false), retarget_report(ids::kPrimaryStream, true), "PrimaryConfirming",
       4, false, std::nullopt, std::nullopt},
      {"accepted while ending, the rebound chain stops", one, ending, retarget_report(one, true), "StoppingClaimed", 3,
       false, 6, std::nullopt},
      {"refused while ending, the chain stops where it was", one, ending, retarget_report(one, false),
       "StoppingClaimed", 3, false, 5, std::nullopt},
      {"another operation's report changes nothing", one, swap_of(model::stream::prior::Ready{}),
       retarget_report(one, true, 7), "PendingSwap", 3, false, std::nullopt, "RetargetFinished"},
      {"a report for a row that is gone", ids::StreamId{9}, swap_of(model::stream::prior::Ready{}),
       retarget_report(ids::StreamId{9}, true), "PendingSwap", 3, false, std::nullopt, "RetargetFinished sid"},
  };
  for (const auto& c : cases) {
    Harness h;
    put_live(h, 1);
    const ids::StreamId held = c.from.secondary() ? one : ids::kPrimaryStream;
    if (c.from.secondary()) {
      put_secondary(h, c.from);
    } else {
      h.state.primary().phase = c.from;
      h.state.primary().generation = ids::Generation{3};
    }
    settle_consequences(h);
    const auto deadlines_before = h.state.next_deadline_id;
    auto decision = h.serve(effect::Completion{c.report});
    EXPECT_FALSE(decision.fatal.has_value()) << c.name;
    const auto& row = h.state.streams.at(held);
    EXPECT_EQ(row.phase.name(), c.phase_after) << c.name;
    EXPECT_EQ(row.generation, ids::Generation{c.generation_after}) << c.name;
    if (c.generation_after == 4) {
      EXPECT_EQ(row.source, SourceSel::window(8)) << c.name;
      EXPECT_EQ(row.label, "window:8") << c.name;
      EXPECT_EQ(row.phase.current_lease(), ids::ChainLease{6}) << c.name;
    }
    const auto deadlines = requests_of<r::ScheduleDeadline>(decision);
    ASSERT_EQ(deadlines.size(), c.deadline ? 1U : 0U) << c.name;
    if (c.deadline) {
      EXPECT_EQ(deadlines[0].due, ids::Timestamp{kStart + 5'000'000}) << c.name;
      const effect::DeadlineOwner owner{effect::owner::RetargetConfirm{held, ids::Generation{c.generation_after}}};
      EXPECT_EQ(deadlines[0].owner, owner) << c.name;
      const auto* confirming = row.phase.get_if<ph::ConfirmingRetarget>();
      ASSERT_NE(confirming, nullptr) << c.name;
      EXPECT_EQ(confirming->deadline, deadlines[0].deadline) << c.name;
    } else {
      EXPECT_EQ(h.state.next_deadline_id, deadlines_before) << c.name << ": no deadline id is spent";
    }
    const auto stops = requests_of<r::StopChain>(decision);
    ASSERT_EQ(stops.size(), c.stop ? 1U : 0U) << c.name;
    if (c.stop) {
      EXPECT_EQ(stops[0].lease, ids::ChainLease{*c.stop}) << c.name;
      // The stop's answer names that lease, and the row must take it.
      EXPECT_EQ(row.phase.current_lease(), ids::ChainLease{*c.stop}) << c.name;
    }
    if (c.note) EXPECT_TRUE(noted(decision, *c.note)) << c.name << ": " << *c.note;
  }
}

// The confirm deadline of an accepted secondary swap is 5 s after the turn:
// a turn too close to the end of time is fatal and changes nothing.
TEST(StreamEventsReducer, AConfirmDeadlineBeyondTheClockIsFatalAndChangesNothing) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t now;
    bool fatal;
  };
  for (const Case c : {Case{kMax - 5'000'000, false}, Case{kMax - 4'999'999, true}}) {
    Harness h;
    put_live(h, 1);
    put_secondary(h, swap_of(model::stream::prior::Ready{}));
    settle_consequences(h);
    h.now = ids::Timestamp{c.now};
    auto decision = h.serve(effect::Completion{retarget_report(ids::StreamId{1}, true)});
    ASSERT_EQ(decision.fatal.has_value(), c.fatal) << c.now;
    const auto& row = h.state.streams.at(ids::StreamId{1});
    EXPECT_EQ(row.phase.name(), c.fatal ? "PendingSwap" : "ConfirmingRetarget") << c.now;
    EXPECT_EQ(row.generation, ids::Generation{c.fatal ? 3U : 4U}) << c.now;
  }
}

// A viewer receiving a secondary stream whose swap was accepted while the
// chain was resuming stops receiving it until the new source is confirmed;
// the turn must have room for the reconcile that says so.
TEST(StreamEventsReducer, AnAcceptedSwapOfALiveRowReconcilesItsViewers) {
  for (const model::stream::CarriedPrior prior :
       {model::stream::CarriedPrior{model::stream::prior::Ready{}},
        model::stream::CarriedPrior{model::stream::prior::Resuming{ids::ReadinessEpisodeId{2}}},
        model::stream::CarriedPrior{model::stream::prior::SecureResuming{std::nullopt}}}) {
    Harness h;
    make_primary_active(h);
    live_viewer(h, 1, 4);
    h.drain();
    put_secondary(h, swap_of(prior));
    deliver_rows(h);
    ASSERT_TRUE(h.session(1).lanes.contains(ids::StreamId{1})) << prior.index();
    auto decision = h.serve(effect::Completion{retarget_report(ids::StreamId{1}, true)});
    EXPECT_FALSE(decision.fatal.has_value()) << prior.index();
    EXPECT_EQ(count_effects<r::ReconcileEgress>(decision), 1U) << prior.index();
  }
}

}  // namespace
}  // namespace tavric_host_control::actor
