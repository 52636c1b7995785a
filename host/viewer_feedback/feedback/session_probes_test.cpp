/*
 * Exercises the session hub's probe, capacity, audio and carrier state from outside, without a
 * network or a real viewer. Each test makes its own hub, which starts with stream 0 at epoch 0,
 * changes it through one group accessor such as probe_topology() or capacity_plan(), and reads the
 * effect back, often through another group. Where the hub calls out to audio, an outbox or a
 * recovery service, small scripted classes stand in and the test sets their fields directly. Times
 * are mostly passed in as arguments, so deadlines are checked to the nanosecond without sleeping.
 * Table-driven tests build a new hub per row, because much of this state can be set only once.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/media/ladder_alloc/registry.h"
#include "host/media/ladder_alloc/session_allocator.h"
#include "host/media/ladder_alloc/split.h"
#include "host/media/ladder_alloc/testing/fake_policy.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "host/viewer_feedback/feedback/switches.h"

namespace tavric_host::feedback {
namespace {

using namespace std::chrono_literals;
using dc_capacity::UnitId;

// The lane present from creation and a lane claimed later must both point at the one key ledger in
// the hub's context. The comparisons are of pointers, so an equal but separate ledger would fail.
TEST(SessionFeedbackLanes, EveryLaneLedgerCarriesTheSessionKeyLedger) {
  const auto hub = SessionFeedback::create();
  ASSERT_NE(hub->context().key_ledger, nullptr);
  EXPECT_EQ(hub->ledger_for(0, 0)->lock().ledger.key_ledger(), hub->context().key_ledger);
  const auto lane = hub->claim_lane(4, 2);
  EXPECT_EQ(lane->lock().ledger.key_ledger(), hub->context().key_ledger);
  // A ledger made outside a hub has an empty slot; its two flags start clear.
  ByteLedger alone;
  EXPECT_EQ(alone.key_ledger(), nullptr);
  EXPECT_FALSE(alone.cell_one()->load());
  // This compares the two pointers, not the flags' values, which are both clear: the flags must be
  // separate objects, or setting one would set the other.
  EXPECT_NE(alone.cell_one(), alone.cell_two());
  // Two hubs keep separate key ledgers.
  EXPECT_NE(SessionFeedback::create()->context().key_ledger, hub->context().key_ledger);
}

// Losing a lane and gaining one both have to undo state that was chosen for the old set of lanes:
// the base-only mark and the capacity plan.
TEST(SessionFeedbackLanes, RetireAndPublishAreTopologyChanges) {
  const auto hub = SessionFeedback::create();
  hub->claim_lane(1, 3);
  EXPECT_EQ(hub->live_lanes(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 0}, {1, 3}}));

  // Both values are set only so that their removal by retire_lane can be seen; neither belongs to
  // stream 1 in particular.
  hub->probe_topology().set_wt_capacity_base_only(true);
  hub->capacity_plan().set_plan(CapacityPlan{7, 2'000'000});
  // Withdrawing the plan counts as a change of plan, so the revision must move by exactly one. Two
  // steps would mean the plan was changed twice for one retirement.
  const auto revision = hub->capacity_plan().revision()->load();
  hub->retire_lane(1);
  EXPECT_EQ(hub->live_lanes(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 0}}));
  EXPECT_EQ(hub->ledger_for(1, 3), nullptr);
  EXPECT_FALSE(hub->capabilities().wt_capacity_base_only());
  EXPECT_EQ(hub->capacity_plan().plan(), std::nullopt);
  EXPECT_EQ(hub->capacity_plan().revision()->load(), revision + 1);

  // The retirement cleared both values, so they are set again; otherwise the checks after
  // publish_lane would pass whatever publishing did.
  hub->probe_topology().set_wt_capacity_base_only(true);
  hub->capacity_plan().set_plan(CapacityPlan{8, 2'000'000});
  hub->publish_lane(1, 4);
  EXPECT_FALSE(hub->capabilities().wt_capacity_base_only());
  EXPECT_EQ(hub->capacity_plan().plan(), std::nullopt);
  // Retiring a stream that has no lane changes no lane.
  hub->retire_lane(9);
  // The two lanes are stream 0 at epoch 0 and stream 1, published again at epoch 4.
  EXPECT_EQ(hub->live_lanes().size(), 2u);
}

// What a lane change resets: the same epoch again changes nothing; a new
// epoch of any stream ends the capacity book; only the primary stream's also
// ends WebTransport probes, queued outcomes and the session's link feedback.
TEST(SessionFeedbackLanes, RepublishingResetsCapacityStatePerStream) {
  // The epoch is that of the second publication; the first is at epoch 5 in each row. same_ledger
  // also gives the expected base-only mark, since both survive only when the lane does not change.
  struct Case {
    const char* what;
    std::uint32_t sid, epoch;
    bool same_ledger, book_left, probe_left, outcomes_left, link_feedback_left, pending_probe_left;
  };
  // In the last row the waiting probe belongs to stream 0, yet a new epoch of stream 2 still drops
  // it, while the WebTransport probe, outcomes and link feedback stay.
  const std::vector<Case> cases = {
      {"same epoch of the primary", 0, 5, true, true, true, true, true, true},
      {"new epoch of the primary", 0, 6, false, false, false, false, false, false},
      {"new epoch of another stream", 2, 6, false, false, true, true, true, false},
  };
  for (const Case& c : cases) {
    const auto hub = SessionFeedback::create();
    hub->publish_lane(0, 5);
    // Both publications come before any state is set, because a new lane would reset it. For
    // stream 0 this second call repeats epoch 5 and returns the existing lane; for stream 2 it
    // makes one.
    const auto before = hub->publish_lane(c.sid, 5);
    hub->probe_topology().set_wt_capacity_base_only(true);
    hub->with_capacity_book([](auto& book) { book = dc_capacity::DcCapacityBook::create({0, 5, 1}, 9, 1'000'000); });
    hub->with_wt_probe([](auto& probe) { probe.begin_capacity({0, 5, 2}, 9, 1'000'000); });
    hub->capacity_outcomes().queue(media_core::ladder::ProbeWindowEvidence{});
    // The values differ from a default LinkFeedback, which is what the check below takes to mean
    // that the feedback was reset.
    hub->link_reports().set_primary(LinkFeedback{1, 2, 3, 4});
    hub->probe_budget().set_missing_units(MissingUnits{{0, 5, 1}, {UnitId::marker(2)}});

    const auto after = hub->publish_lane(c.sid, c.epoch);
    EXPECT_EQ(after == before, c.same_ledger) << c.what;
    EXPECT_EQ(hub->with_capacity_book([](auto& book) { return book.has_value(); }), c.book_left) << c.what;
    EXPECT_EQ(
        hub->with_wt_probe([](auto& probe) { return probe.state() != wt_probe_diag::ProbeReceipts::State::Idle; }),
        c.probe_left)
        << c.what;
    // take() empties the queue, so it is called once per row and its size is compared directly.
    EXPECT_EQ(hub->capacity_outcomes().take().size(), c.outcomes_left ? 1u : 0u) << c.what;
    EXPECT_EQ(hub->link_reports().primary() != LinkFeedback{}, c.link_feedback_left) << c.what;
    // The base-only mark goes with any lane change, whichever stream it was, so its expectation is
    // the same as the ledger's.
    EXPECT_EQ(hub->capabilities().wt_capacity_base_only(), c.same_ledger) << c.what;
    EXPECT_EQ(hub->probe_budget().missing_units().has_value(), c.pending_probe_left) << c.what;
  }
}

// Retiring the primary stream ends the data-channel probe still waiting for
// receipts; retiring another stream leaves it. Either way the session's
// allocator forgets the retired stream's allocation.
TEST(SessionFeedbackLanes, RetiringEndsThePendingProbeAndTheAllocation) {
  struct Case {
    const char* what;
    std::uint32_t sid;
    bool pending_probe_left;
  };
  const std::vector<Case> cases = {{"primary stream", 0, false}, {"another stream", 2, true}};
  constexpr std::uint64_t kNow = 50'000'000;
  for (const Case& c : cases) {
    const auto hub = SessionFeedback::create();
    hub->publish_lane(2, 1);
    // Gives the session's allocator an allocation for both live lanes, stream 0 at epoch 0 and
    // stream 2 at epoch 1. The same kNow is used to read it back, so no time passes in between.
    hub->quality_requests().allocator()->publish_inner_with_intent(6'000'000, {{0, 0}, {2, 1}}, 0, 3'000'000, false,
                                                                   false, true, kNow, 0, std::nullopt);
    // The waiting probe is keyed to stream 0 at epoch 0, so only the first row retires the stream
    // it belongs to.
    hub->probe_budget().set_missing_units(MissingUnits{{0, 0, 1}, {UnitId::marker(2)}});
    hub->retire_lane(c.sid);
    EXPECT_EQ(hub->probe_budget().missing_units().has_value(), c.pending_probe_left) << c.what;
    std::vector<std::uint32_t> allocated;
    for (const auto& row : hub->quality_requests().allocations()->snapshot(kNow)) {
      // Rows with another allocator's id are skipped, so the result does not depend on this hub
      // being the only session in the registry.
      if (row.id != hub->quality_requests().allocator()->id()) continue;
      for (const auto& a : row.allocations) allocated.push_back(a.sid);
    }
    // What remains is the stream that was not retired: retiring 0 leaves 2, and retiring 2 leaves
    // 0.
    EXPECT_EQ(allocated, std::vector<std::uint32_t>{c.sid == 0 ? 2u : 0u}) << c.what;
  }
}

// The focus the session was asked to favour: the claim's under a bound
// policy, else the host-wide request while its controller is current.
TEST(SessionFeedbackLanes, RequestedFocusFollowsTheBoundPolicy) {
  // The generation callback captures this by reference, so the test can switch controllers by
  // assigning to it. It is declared before the hub and therefore outlives it.
  std::atomic<std::uint64_t> generation{3};
  const ladder_alloc::ControllerGen gen([&generation] { return generation.load(); });
  // The host's registry, which holds the host-wide focus request.
  const auto registry = std::make_shared<ladder_alloc::AllocRegistry>();
  // Stream 4 is requested under generation 3, the current one; the request counts only while those
  // two generations agree.
  ASSERT_TRUE(registry->focus_request().set_requested_focus_owned(4, 3, gen));
  const auto hub = SessionFeedback::create(chain_ladder::ChainLadders(nullptr, registry), gen);
  EXPECT_EQ(hub->quality_requests().requested_focus(), 4u);
  generation = 4;  // another controller took over: its predecessor's request lapses
  EXPECT_EQ(hub->quality_requests().requested_focus(), std::nullopt);

  auto policy = std::make_shared<ladder_alloc::testing::FakePolicyState>();
  auto claim = std::make_shared<ladder_alloc::testing::FakeClaim>();
  claim->focus_sid = 2;
  policy->claim_ref = claim;
  ASSERT_TRUE(hub->quality_requests().attach_policy(policy));
  EXPECT_FALSE(hub->quality_requests().attach_policy(policy));  // once
  // Renews the host-wide request under the now current generation 4. Without this the empty
  // results below could come from a lapsed request instead of from the bound policy.
  ASSERT_TRUE(registry->focus_request().set_requested_focus_owned(5, 4, gen));
  EXPECT_EQ(hub->quality_requests().requested_focus(), 2u);  // the claim wins over the host-wide request
  // A claim that names no stream still hides the host-wide request for stream 5; there is no
  // falling back to it once a policy is bound.
  claim->focus_sid.reset();
  EXPECT_EQ(hub->quality_requests().requested_focus(), std::nullopt);
  // The same holds when the policy has no claim at all.
  policy->claim_ref = nullptr;
  EXPECT_EQ(hub->quality_requests().requested_focus(), std::nullopt);

  registry->focus_request().set_requested_focus_owned(std::nullopt, 4, gen);
}

TEST(CapacityPlan, OnlyADifferentPlanAdvancesTheRevisionAndEndsTheTrial) {
  const auto hub = SessionFeedback::create();
  // Subscribed before the first plan is set, so that plan is a change this watcher has not seen.
  auto watcher = hub->capacity_plan().subscribe();
  const auto start = std::chrono::steady_clock::now();
  const CapacityPlan plan{5, 3'000'000};
  hub->capacity_plan().set_plan(plan);
  EXPECT_EQ(hub->capacity_plan().revision()->load(), 1u);
  EXPECT_TRUE(watcher.has_changed().value());
  // Without this the watcher would go on reporting the first plan, and the check that an equal
  // plan wakes nobody could not succeed.
  watcher.mark_unchanged();

  // The trial matches the plan's number and target. It shows that setting an equal plan leaves a
  // running trial alone, while a different plan ends it.
  hub->capacity_plan().set_trial(ActiveTrial{5, 0, 3'000'000, dc_capacity::TrialWindow::starting_at(start)});
  hub->capacity_plan().set_plan(plan);  // equal: nothing changes
  EXPECT_EQ(hub->capacity_plan().revision()->load(), 1u);
  EXPECT_FALSE(watcher.has_changed().value());
  EXPECT_TRUE(hub->capacity_plan().trial().has_value());

  // The trial number is still 5 and only the target is halved. Plans are compared as a whole, so
  // this is a different plan: revision 2, and no trial left.
  hub->capacity_plan().set_plan(CapacityPlan{5, 1'500'000});
  EXPECT_EQ(hub->capacity_plan().revision()->load(), 2u);
  EXPECT_TRUE(watcher.has_changed().value());
  EXPECT_FALSE(hub->capacity_plan().trial().has_value());
}

// take_trial_in_deadline does two things that the table checks apart: it removes the active trial
// when number, target and epoch match, and it returns whether the result also came in time. A late
// result is thus consumed but not counted.
TEST(CapacityPlan, ResultInDeadline) {
  const auto start = std::chrono::steady_clock::now();
  const auto window = dc_capacity::TrialWindow::starting_at(start);
  struct Case {
    const char* name;
    std::uint64_t trial;
    std::uint32_t target;
    std::uint32_t epoch;
    // Offset from the window's start. The window is inclusive: 1500 ms still counts, 1500 ms plus
    // 1 ns does not.
    std::chrono::nanoseconds at;
    bool in_deadline;
    bool trial_taken;
  };
  // The plan and the active trial are {trial 9, 4 Mbit/s, epoch 2}.
  const Case cases[] = {
      {"at the window's last instant", 9, 4'000'000, 2, 1500ms, true, true},
      {"one nanosecond later", 9, 4'000'000, 2, 1500ms + 1ns, false, true},
      {"another trial", 8, 4'000'000, 2, 0ns, false, false},
      {"another target", 9, 3'000'000, 2, 0ns, false, false},
      {"another epoch", 9, 4'000'000, 1, 0ns, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto hub = SessionFeedback::create();
    hub->capacity_plan().set_plan(CapacityPlan{9, 4'000'000});
    hub->capacity_plan().set_trial(ActiveTrial{9, 2, 4'000'000, window});
    EXPECT_EQ(hub->capacity_plan().take_trial_in_deadline(c.trial, c.target, c.epoch, start + c.at), c.in_deadline);
    // A result that does not match must leave the trial in place, so that the trial's own result
    // can still take it.
    EXPECT_EQ(hub->capacity_plan().trial().has_value(), !c.trial_taken);
  }

  // The trial matches but the plan moved on after it began: taken, not in deadline.
  const auto hub = SessionFeedback::create();
  hub->capacity_plan().set_plan(CapacityPlan{9, 4'000'000});
  hub->capacity_plan().set_trial(ActiveTrial{9, 2, 4'000'000, window});
  // A withdrawn plan clears the trial; put it back to see the plan check alone.
  hub->capacity_plan().set_plan(std::nullopt);
  hub->capacity_plan().set_trial(ActiveTrial{9, 2, 4'000'000, window});
  // The time given is the window's first instant, so lateness cannot be the reason for the
  // refusal.
  EXPECT_FALSE(hub->capacity_plan().take_trial_in_deadline(9, 4'000'000, 2, start));
  EXPECT_FALSE(hub->capacity_plan().trial().has_value());
}

// A unit reported missing blocks WebTransport capacity probes. If its receipt does arrive later,
// it was only slow, and both the record of missing units and the block have to go together.
TEST(MissingUnits, ALateReceiptOfAMissingUnitLiftsTheWebTransportBlock) {
  struct Case {
    const char* name;
    std::uint32_t sid, epoch;
    std::uint32_t probe;
    UnitId unit;
    // Whether the probe number must match as well. The second row passes 99 against the recorded
    // 11 and still lifts the block, because the comparison is off.
    bool compare;
    bool lifted;
  };
  // Missing: probe {0, 3, 11}, units marker 4 and media frame 20.
  const Case cases[] = {
      {"missing marker", 0, 3, 11, UnitId::marker(4), true, true},
      {"missing frame, probe not compared", 0, 3, 99, UnitId::media(20), false, true},
      {"other probe", 0, 3, 12, UnitId::marker(4), true, false},
      {"other epoch", 0, 2, 11, UnitId::marker(4), true, false},
      {"other stream", 1, 3, 11, UnitId::marker(4), true, false},
      {"unit not missing", 0, 3, 11, UnitId::marker(5), true, false},
      {"same number, other kind", 0, 3, 11, UnitId::chroma(20), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto hub = SessionFeedback::create();
    hub->probe_budget().set_missing_units(MissingUnits{{0, 3, 11}, {UnitId::marker(4), UnitId::media(20)}});
    // The block lists the same two units by bare number, while the record above keeps their kind.
    // Matching uses the kind too: chroma 20 does not stand for media 20.
    hub->probe_budget().block_wt_capacity({0, 3, 11}, true, 17, {4, 20});
    // One receipt is enough: marker 4 lifts the whole block even though media 20 has still not
    // arrived.
    EXPECT_EQ(hub->probe_budget().observe_dc_late_receipt(c.sid, c.epoch, c.compare, c.probe, c.unit), c.lifted);
    EXPECT_EQ(hub->probe_budget().missing_units().has_value(), !c.lifted);
    const bool blocked =
        hub->probe_budget().with_wt_capacity_budget([](auto& budget) { return budget.blocked().has_value(); });
    EXPECT_EQ(blocked, !c.lifted);
  }
  const auto hub = SessionFeedback::create();
  EXPECT_FALSE(hub->probe_budget().observe_dc_late_receipt(0, 0, false, 0, UnitId::marker(1)));  // nothing missing
  // The block keeps the epoch of the key it is given, here 6, although this hub's primary lane is
  // at epoch 0. The false flag means no acknowledged unit is recorded.
  hub->probe_budget().block_wt_capacity({0, 6, 2}, false, 0, {1, 2});
  hub->probe_budget().with_wt_capacity_budget([](auto& budget) {
    // ASSERT_TRUE returns from the lambda only, and it needs a lambda returning void. It guards
    // the dereferences that follow.
    ASSERT_TRUE(budget.blocked().has_value());
    EXPECT_EQ(budget.blocked()->epoch, 6u);
    EXPECT_EQ(budget.blocked()->missing, (std::vector<std::uint16_t>{1, 2}));
    EXPECT_FALSE(budget.blocked()->acked_present);
  });
}

TEST(CapacityOutcomes, AtMostEightQueuedAndTakenInOrder) {
  const auto hub = SessionFeedback::create();
  // Nine outcomes go into a queue that holds eight, so the oldest, trial 1, is dropped and trials
  // 2 to 9 remain.
  for (std::uint64_t trial = 1; trial <= 9; ++trial) {
    media_core::ladder::ProbeWindowEvidence evidence{};
    evidence.trial_id = trial;
    hub->capacity_outcomes().queue(evidence);
  }
  const auto taken = hub->capacity_outcomes().take();
  ASSERT_EQ(taken.size(), 8u);
  EXPECT_EQ(taken.front().trial_id, 2u);
  EXPECT_EQ(taken.back().trial_id, 9u);
  EXPECT_TRUE(hub->capacity_outcomes().take().empty());
}

// The session has a single chance to begin a WebTransport probe. Each refused attempt is followed
// by a check that the chance was not used up, which relies on begin_wt_probe marking the start
// only after its other conditions hold.
TEST(WebTransportProbe, BeginsOnceForTheCurrentPrimaryLane) {
  const auto hub = SessionFeedback::create();
  hub->probe_topology().set_wt_probe_capable(true);
  EXPECT_FALSE(hub->probe_topology().begin_wt_probe({0, 0, 1}));  // no video permission attached
  EXPECT_FALSE(hub->capabilities().wt_probe_started());
  // begin_wt_probe checks only that a permission callback is attached; it does not call it, so the
  // answer true plays no part here.
  hub->video_permission().attach([](std::uint32_t, std::uint32_t) { return true; });
  hub->probe_topology().set_wt_probe_capable(false);
  EXPECT_FALSE(hub->probe_topology().begin_wt_probe({0, 0, 1}));  // the viewer cannot take probes
  EXPECT_FALSE(hub->capabilities().wt_probe_started());
  hub->probe_topology().set_wt_probe_capable(true);
  EXPECT_FALSE(hub->probe_topology().begin_wt_probe({1, 0, 1}));  // not the primary stream
  EXPECT_FALSE(hub->probe_topology().begin_wt_probe({0, 1, 1}));  // stale epoch
  EXPECT_FALSE(hub->capabilities().wt_probe_started());
  EXPECT_TRUE(hub->probe_topology().begin_wt_probe({0, 0, 1}));
  EXPECT_TRUE(hub->capabilities().wt_probe_started());
  // A new probe number does not help: the started mark is already set. The state below is
  // therefore still that of probe 1.
  EXPECT_FALSE(hub->probe_topology().begin_wt_probe({0, 0, 2}));  // at most once per session
  EXPECT_EQ(hub->with_wt_probe([](auto& probe) { return probe.state(); }), wt_probe_diag::ProbeReceipts::State::Plain);
}

// Resets are filed under stream, epoch and kind. Frames 3 and 6 share a key and come back in the
// order noted, although resets for other keys were noted between them.
TEST(WebTransportFrames, ResetsAreTakenPerLaneAndKindInOrder) {
  const auto hub = SessionFeedback::create();
  hub->frame_streams().note_wt_frame_reset(0, 1, 0, 3);
  hub->frame_streams().note_wt_frame_reset(0, 1, 1, 4);
  hub->frame_streams().note_wt_frame_reset(0, 2, 0, 5);
  hub->frame_streams().note_wt_frame_reset(0, 1, 0, 6);
  EXPECT_EQ(hub->frame_streams().take_wt_frame_resets(0, 1, 0), (std::vector<std::uint32_t>{3, 6}));
  // Taking removes the entries, so each reset is handed out once.
  EXPECT_TRUE(hub->frame_streams().take_wt_frame_resets(0, 1, 0).empty());
  EXPECT_EQ(hub->frame_streams().take_wt_frame_resets(0, 1, 1), (std::vector<std::uint32_t>{4}));
  EXPECT_EQ(hub->frame_streams().take_wt_frame_resets(0, 2, 0), (std::vector<std::uint32_t>{5}));

  const auto a = hub->frame_streams().wt_frame_pressure_handle(0, 1, 0);
  // Asking again with the same key must return the same shared flag; otherwise one holder could
  // raise it and another would not see it.
  EXPECT_EQ(hub->frame_streams().wt_frame_pressure_handle(0, 1, 0), a);
  EXPECT_NE(hub->frame_streams().wt_frame_pressure_handle(0, 1, 1), a);
  EXPECT_FALSE(a->load());
}

TEST(ChromaGate, QuietUnlessBothFlagsOfTheCurrentGateAreSet) {
  const auto hub = SessionFeedback::create();
  // The test keeps its own references to both flags, so it can change them after the gate has been
  // handed over.
  auto one = std::make_shared<std::atomic<bool>>(true);
  auto two = std::make_shared<std::atomic<bool>>(true);
  EXPECT_TRUE(hub->chroma_activity().gate_quiet());                          // no gate
  EXPECT_FALSE(hub->probe_topology().set_wt_chroma_gate(1, 0, {one, two}));  // stream 1: dropped
  EXPECT_FALSE(hub->probe_topology().set_wt_chroma_gate(0, 5, {one, two}));  // stale epoch: dropped
  EXPECT_TRUE(hub->chroma_activity().gate_quiet());
  EXPECT_TRUE(hub->probe_topology().set_wt_chroma_gate(0, 0, {one, two}));
  EXPECT_FALSE(hub->chroma_activity().gate_quiet());
  // The gate is not set again here: gate_quiet() reads the shared flags at each call, so clearing
  // one is enough.
  two->store(false);
  EXPECT_TRUE(hub->chroma_activity().gate_quiet());

  {
    // Each call returns a guard that counts as one activity while it lives. Both must be held in
    // named variables, since a discarded guard would end its count at once; leaving the block
    // brings both counts back to zero.
    const auto write = hub->chroma_activity().begin_mixed_chroma_write();
    const auto task = hub->chroma_activity().begin_mixed_frame_task();
    EXPECT_EQ(hub->chroma_activity().mixed_chroma_writes(), 1u);
    EXPECT_EQ(hub->chroma_activity().mixed_frame_tasks(), 1u);
  }
  EXPECT_EQ(hub->chroma_activity().mixed_chroma_writes(), 0u);
  EXPECT_EQ(hub->chroma_activity().mixed_frame_tasks(), 0u);
}

TEST(ProbeCapabilities, MixedChromaReceiptsSwapAndCapabilitiesStick) {
  const auto hub = SessionFeedback::create();
  // The setter returns the previous value, not success: false on the first call, then true when
  // the setting is turned off again.
  EXPECT_FALSE(hub->probe_topology().set_mixed_chroma_receipts(true));
  EXPECT_TRUE(hub->probe_topology().set_mixed_chroma_receipts(false));
  hub->probe_topology().set_dc_probe_capable(true);
  hub->probe_topology().set_wt_frame_probe_capable(true);
  EXPECT_TRUE(hub->capabilities().dc_probe_capable());
  EXPECT_TRUE(hub->capabilities().wt_frame_probe_capable());
  // Turning on the other two capabilities must not imply this one.
  EXPECT_FALSE(hub->capabilities().wt_probe_capable());
}

// An audio controller whose two answers are plain fields. They are not atomic, so it suits only
// tests that use it from one thread.
class ScriptedAudio : public AudioCtrlView {
 public:
  bool enabled = false;
  std::uint64_t writes = 0;
  bool audio_enabled() const override { return enabled; }
  std::uint64_t wt_audio_writes() const override { return writes; }
};

TEST(AudioBookkeeping, PermissionIsFreshForSixtyMilliseconds) {
  // The permission is only kept while audio is observed.
  platform::env::Switch<bool>::ScopedOverride observed(CAPACITY_SWITCHES.mixed_audio, true);
  // One fixed instant serves as both the time of the note and the base for each row's offset, so
  // the real clock does not affect the outcome.
  const auto noted = std::chrono::steady_clock::now();
  struct Case {
    const char* name;
    std::chrono::nanoseconds after;
    bool granted;
    bool fresh;
  };
  const Case cases[] = {
      {"just granted", 0ns, true, true},     {"60 ms", 60ms, true, true},   {"60 ms and 1 ns", 60ms + 1ns, true, false},
      {"noted after now", -5ms, true, true}, {"denied", 0ns, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto hub = SessionFeedback::create();
    EXPECT_FALSE(hub->audio_capacity().permission_fresh(noted));  // none recorded
    const auto generation = hub->audio_capacity().topology_generation();
    hub->audio_writer().note_audio_permission(c.granted, noted);
    // The first note has no earlier permission to differ from, so even a denial leaves the
    // topology generation as it was.
    EXPECT_EQ(hub->audio_capacity().topology_generation(), generation);  // the first note spoils nothing
    EXPECT_EQ(hub->audio_capacity().permission_fresh(noted + c.after), c.fresh);
  }
}

TEST(AudioBookkeeping, AudioQuietReadsTheControllerOrTheSessionSwitch) {
  const auto hub = SessionFeedback::create();
  EXPECT_FALSE(hub->audio_writer().wt_capacity_audio_quiet());  // no controller, audio not off
  hub->audio_off = true;
  EXPECT_TRUE(hub->audio_writer().wt_capacity_audio_quiet());

  auto ctrl = std::make_shared<ScriptedAudio>();
  EXPECT_TRUE(hub->audio_capacity().set_ctrl(ctrl));
  EXPECT_FALSE(hub->audio_capacity().set_ctrl(std::make_shared<ScriptedAudio>()));  // set once
  EXPECT_TRUE(hub->audio_writer().wt_capacity_audio_quiet());
  ctrl->enabled = true;
  // audio_off is still true here, so this also shows that a live controller's answer outweighs the
  // session switch.
  EXPECT_FALSE(hub->audio_writer().wt_capacity_audio_quiet());
  ctrl->enabled = false;
  ctrl->writes = 1;  // disabled now, but it has written on WebTransport
  EXPECT_FALSE(hub->audio_writer().wt_capacity_audio_quiet());
  ctrl->writes = 0;
  // An offer in flight is checked before the controller, so the session is not quiet even though
  // the controller itself reports no audio and no writes.
  hub->audio_capacity().offers_in_flight().fetch_add(1);
  EXPECT_FALSE(hub->audio_writer().wt_capacity_audio_quiet());
  hub->audio_capacity().offers_in_flight().fetch_sub(1);
  // The hub must not keep the controller alive. If it did, the controller would still answer
  // quiet, as it is disabled with no writes; the false result shows that the switch was read
  // instead.
  ctrl.reset();  // the controller is gone: the session switch decides again
  hub->audio_off = false;
  EXPECT_FALSE(hub->audio_writer().wt_capacity_audio_quiet());
}

// Keeps each accepted frame and drops refused ones, so the number of frames is the number really
// sent.
class RecordingOutbox : public ControlOutbox {
 public:
  bool accept = true;
  std::vector<std::vector<std::uint8_t>> frames;
  bool try_send(std::vector<std::uint8_t> frame) override {
    if (!accept) return false;
    frames.push_back(std::move(frame));
    return true;
  }
};

TEST(CarrierBindings, OutboxFramesNoticesAndRefusalsAreNotSent) {
  const auto hub = SessionFeedback::create();
  EXPECT_FALSE(hub->carriers().queue_notice("{}"));  // no outbox yet
  auto outbox = std::make_shared<RecordingOutbox>();
  EXPECT_TRUE(hub->carriers().set_dc_repair_outbox(outbox));
  EXPECT_FALSE(hub->carriers().set_dc_repair_outbox(std::make_shared<RecordingOutbox>()));
  EXPECT_TRUE(hub->carriers().queue_notice(R"({"t":1})"));
  ASSERT_EQ(outbox->frames.size(), 1u);
  // A frame is a four-byte length, highest byte first, followed by the text. The notice has 7
  // characters, so the prefix is 0, 0, 0, 7 and the frame is 11 bytes long.
  EXPECT_EQ(outbox->frames[0], (std::vector<std::uint8_t>{0, 0, 0, 7, '{', '"', 't', '"', ':', '1', '}'}));
  outbox->accept = false;  // full or closed
  EXPECT_FALSE(hub->carriers().queue_notice("{}"));
  EXPECT_EQ(outbox->frames.size(), 1u);
  EXPECT_EQ(control_frame(std::string(300, 'x'))[2], 1);  // 300 = 0x012C
}

TEST(CarrierBindings, SetOnceCells) {
  const auto hub = SessionFeedback::create();
  int woken = 0;
  hub->carriers().wake();  // no hook: nothing happens
  EXPECT_TRUE(hub->carriers().set_wake_hook([&woken] { ++woken; }));
  // The second hook is refused and the first stays: the wake below still raises the counter to 1.
  EXPECT_FALSE(hub->carriers().set_wake_hook([] {}));
  hub->carriers().wake();
  EXPECT_EQ(woken, 1);

  EXPECT_FALSE(hub->lane_reports().multistream_negotiated());
  hub->lane_reports().negotiated_multistream();
  EXPECT_TRUE(hub->lane_reports().multistream_negotiated());
}

// A recovery service with settable answers. It serves exactly one lane, so both stream and epoch
// must match.
class ScriptedRecovery : public dc_recovery_service::Handle {
 public:
  std::uint64_t reporter = 0;
  std::uint32_t sid = 0, epoch = 0;
  bool current = true;
  std::uint64_t reporter_id() const override { return reporter; }
  bool serves(std::uint32_t s, std::uint32_t e) const override { return s == sid && e == epoch; }
  bool is_current() const override { return current; }
};

// The lookup succeeds only if the service belongs to this session, serves the lane asked for and
// is still current. Each condition is broken in turn with the others intact, and a failure yields
// an expired pointer.
TEST(CarrierBindings, TerminalOwnerIsTheHubsCurrentServiceForTheLane) {
  const auto hub = SessionFeedback::create();
  EXPECT_TRUE(hub->carriers().dc_source_terminal_owner(0, 1).expired());  // none set
  auto service = std::make_shared<ScriptedRecovery>();
  service->reporter = hub->context().reporter_id;
  service->epoch = 1;
  hub->carriers().set_dc_recovery(service);
  EXPECT_EQ(hub->carriers().dc_source_terminal_owner(0, 1).lock(), service);
  EXPECT_TRUE(hub->carriers().dc_source_terminal_owner(0, 2).expired());  // another lane
  service->current = false;
  EXPECT_TRUE(hub->carriers().dc_source_terminal_owner(0, 1).expired());
  service->current = true;
  service->reporter = hub->context().reporter_id + 1;  // another session's service
  EXPECT_TRUE(hub->carriers().dc_source_terminal_owner(0, 1).expired());
}

// A trial derived from the hub's book is read by the capture side while the
// probe logic ends the book under the hub's lock; the liveness flag they share
// is the only thing both touch.
TEST(CapacityBook, TrialsReadLivenessWhileTheBookEnds) {
  const auto hub = SessionFeedback::create();
  const auto t0 = std::chrono::steady_clock::now();
  auto service = std::make_shared<ScriptedRecovery>();
  // This predicate stays true, so binding_current() can turn false only because the book has
  // ended.
  const auto predicate = std::make_shared<const std::function<bool()>>([] { return true; });
  const auto trial = hub->with_capacity_book([&](auto& book) {
    book = dc_capacity::DcCapacityBook::create({0, 0, 1}, 5, 1'000'000);
    book->set_source_binding({1, 2, 3});
    book->set_recovery_service(service);
    // Reserves the unit that is abandoned later, which is what ends the book.
    EXPECT_TRUE(book->reserve_inner(UnitId::media(1), 100, t0, t0));
    return book->source_trial(5, 1'000'000, 0, dc_capacity::TrialWindow::starting_at(t0), predicate);
  });
  // Checked before the reader thread starts. An ASSERT that returned while the thread was still
  // joinable would terminate the whole test program.
  ASSERT_TRUE(trial.has_value());
  EXPECT_EQ(trial->recovery.lock(), service);
  EXPECT_TRUE(trial->binding_current());

  std::atomic<bool> seen_end{false};
  std::thread reader([&trial, &seen_end] {
    // Spins until the end becomes visible through the shared flag. If abandoning the unit did not
    // reach the trial, this loop would not finish and the join below would hang.
    while (trial->binding_current()) {
    }
    seen_end = true;
  });
  // Ends the book under the hub's lock while the reader looks at the trial without taking it.
  hub->with_capacity_book([](auto& book) { book->abandon(UnitId::media(1)); });
  reader.join();
  EXPECT_TRUE(seen_end.load());
}

TEST(CarrierBindings, RouteGeometryEvidenceAndQuicPath) {
  const auto hub = SessionFeedback::create();
  EXPECT_EQ(hub->carriers().dc_route(), std::nullopt);
  // Captured by reference in the reader below, so a later change to it shows up in the next
  // dc_route() call.
  DcRouteIdentity route{1, 2, 3};
  EXPECT_TRUE(hub->carriers().bind_dc_route([&route] { return std::optional(route); }));
  EXPECT_FALSE(hub->carriers().bind_dc_route([] { return std::optional(DcRouteIdentity{}); }));
  EXPECT_EQ(hub->carriers().dc_route(), (DcRouteIdentity{1, 2, 3}));
  route.c = 4;  // the reader is asked each time
  EXPECT_EQ(hub->carriers().dc_route(), (DcRouteIdentity{1, 2, 4}));

  hub->route_evidence().set_route(route);
  EXPECT_EQ(hub->route_evidence().route(), route);
  hub->route_evidence().set_route(std::nullopt);
  EXPECT_EQ(hub->route_evidence().route(), std::nullopt);

  EXPECT_EQ(hub->carriers().quic_path_reading(1), std::nullopt);  // no sampler
  // The sampler stamps each sample with this variable, so the test sets the sample times instead
  // of waiting for them.
  std::uint64_t at = 0;
  EXPECT_TRUE(hub->carriers().install_quic_path_sampler([&at] {
    quic_path::QuicPathSample sample;
    sample.at_us = at;
    sample.rtt_us = 10'000;
    sample.min_rtt_us = 8'000;
    return std::optional(sample);
  }));
  EXPECT_FALSE(hub->carriers().install_quic_path_sampler([] { return std::optional<quic_path::QuicPathSample>(); }));
  at = 1'000'000;
  hub->carriers().record_quic_path_sample();
  at = 2'000'000;
  const auto reading = hub->carriers().quic_path_reading(1'000'000);  // records the 2 s sample first
  ASSERT_TRUE(reading.has_value());
  // The samples lie at 1,000,000 and 2,000,000 microseconds, so the reading spans 1,000,000.
  EXPECT_EQ(reading->span_us, 1'000'000u);
}

}  // namespace
}  // namespace tavric_host::feedback
