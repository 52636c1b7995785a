// Explicit capacity probes end to end on the hub: what refuses a begin, a
// scripted train that yields its probe-window evidence, what a finish keeps
// or drops, receipts, deadlines and the WebTransport block; then the
// capacity switches, audio flags, video permission and audio topology.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "host/media/game_mode/game_mode.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "host/viewer_feedback/feedback/switches.h"
#include "host/viewer_feedback/wt_probe_diag/switches.h"
#include "platform/runtime/panic.h"
#include "platform/runtime/testing/panic_capture.h"

namespace tavric_host::feedback {
namespace {

using namespace std::chrono_literals;
using dc_capacity::ProbeKey;
using dc_capacity::UnitId;
using BoolSwitch = platform::env::Switch<bool>;

// The id ready_hub puts in the plan; begin is asked for the same id, so the tests that expect a
// probe to start depend on the two agreeing.
constexpr std::uint64_t kTrial = 7;
// Bits per second, matched to the train in run_train: 30,000 bytes are 240,000 bits, and one
// marker per 30 ms gives 240,000 / 0.03 = 8,000,000. Changing this or the train's spacing or size
// breaks the exact rate checked below.
constexpr std::uint32_t kTarget = 8'000'000;
// Stream 0, epoch 0, probe id 1. A fresh hub has its stream 0 at epoch 0, so this identity is
// current without any further setup.
constexpr ProbeKey kProbe{0, 0, 1};

// A data-channel session ready for a probe of the planned trial.
std::shared_ptr<SessionFeedback> ready_hub() {
  // The setters below each meet one of the conditions that begin checks, and BeginRefusals undoes
  // several of them one at a time. A condition added to begin has to be met here too, or the tests
  // that start a probe fail at their first ASSERT.
  auto hub = SessionFeedback::create();
  hub->probe_topology().set_dc_probe_capable(true);
  // With audio off the session counts as quiet, so no test needs an audio offer history before it
  // can begin. BeginRefusals turns this back to false to get its audio refusal.
  hub->audio_off = true;
  hub->probe_topology().set_wt_capacity_base_only(true);
  // The plan must agree with begin on both trial id and target: a begin for kTarget - 1 is refused
  // even though the id matches.
  hub->capacity_plan().set_plan(CapacityPlan{kTrial, kTarget});
  return hub;
}

// Eleven 30,000-byte markers sent 30 ms apart and received 30 ms apart
// (viewer stamps in µs); each receipt arrives 20 ms after its send.
void run_train(SessionFeedback& hub, Instant t0, std::size_t receipted = 11) {
  // Markers 0 to 10 leave at t0, t0 + 30 ms and so on up to t0 + 300 ms, so the eleven sends
  // enclose ten gaps.
  for (std::uint16_t i = 0; i < 11; ++i) {
    const Instant at = t0 + i * 30ms;
    hub.with_capacity_book([&](auto& book) {
      // Each marker is reserved in the book before it is completed, and both happen before its
      // receipt, so the receipt finds a unit that has been sent.
      ASSERT_TRUE(book->reserve_inner(UnitId::marker(i), 30'000, at, at));
      ASSERT_TRUE(book->complete(UnitId::marker(i), at));
    });
    // A smaller count leaves the tail of the train without receipts: with 9, markers 9 and 10 are
    // sent but never receipted.
    if (i < receipted) {
      // The sequence carries a bit above the low 16, so a receipt matches marker i only if the hub
      // drops the upper bits. The viewer stamps start at an arbitrary 5,000,000 µs because only
      // their differences enter the receive span. The last receipt arrives at t0 + 320 ms.
      hub.explicit_probes().receipt_explicit_capacity_marker(kProbe, 0x10000u | i, 5'000'000 + i * 30'000ull, false,
                                                             false, at + 20ms);
    }
  }
}

// What a data-channel lane reads to annotate its frames: the running
// probe's identity on its own stream and epoch, for its first 300 ms.
TEST(ExplicitCapacityProbe, ALaneSeesTheProbeOnItsStreamForItsFirst300Ms) {
  const auto hub = ready_hub();
  const Instant t0 = Instant{} + 100s;
  EXPECT_EQ(hub->explicit_probes().explicit_capacity_id(0, 0, t0), std::nullopt);  // no probe yet
  ASSERT_TRUE(hub->explicit_probes().begin_explicit_capacity_probe(kProbe, kTrial, kTarget, t0, false, false));
  EXPECT_EQ(hub->explicit_probes().explicit_capacity_id(0, 0, t0), kProbe);
  // The window is half open: one nanosecond before 300 ms the lane still sees the probe, and at
  // exactly 300 ms it no longer does.
  EXPECT_EQ(hub->explicit_probes().explicit_capacity_id(0, 0, t0 + 300ms - 1ns), kProbe);
  EXPECT_EQ(hub->explicit_probes().explicit_capacity_id(0, 0, t0 + 300ms), std::nullopt);
  EXPECT_EQ(hub->explicit_probes().explicit_capacity_id(1, 0, t0), std::nullopt);
  EXPECT_EQ(hub->explicit_probes().explicit_capacity_id(0, 1, t0), std::nullopt);
  (void)hub->explicit_probes().finish_explicit_capacity_probe(kProbe, true, 40, false, false, t0 + 10ms);
  // Ten milliseconds in, the 300 ms window would still be open, so the empty answer here comes
  // from the finish and not from elapsed time.
  EXPECT_EQ(hub->explicit_probes().explicit_capacity_id(0, 0, t0 + 10ms), std::nullopt);
}

TEST(ExplicitCapacityProbe, ScriptedTrainYieldsItsEvidence) {
  const auto hub = ready_hub();
  const Instant t0 = Instant{} + 100s;
  ASSERT_TRUE(hub->explicit_probes().begin_explicit_capacity_probe(kProbe, kTrial, kTarget, t0, false, false));
  // A successful begin also opens the receipt window on the plan's trial, ending 1500 ms after the
  // probe's start.
  EXPECT_EQ(hub->capacity_plan().trial()->window.end, t0 + 1500ms);
  // The deadline itself still counts as in time; one nanosecond later a receipt is no longer
  // awaited.
  EXPECT_TRUE(hub->explicit_probes().wt_capacity_receipt_pending(kTrial, t0 + 1500ms));
  EXPECT_FALSE(hub->explicit_probes().wt_capacity_receipt_pending(kTrial, t0 + 1500ms + 1ns));
  run_train(*hub, t0);
  // Offered bytes count all eleven markers, 11 × 30,000, while the evidence below leaves out the
  // first one and reports 300,000.
  EXPECT_EQ(hub->explicit_probes().explicit_capacity_offered_bytes(kProbe), 330'000u);

  // The finish comes after the last receipt at t0 + 320 ms and well before the deadline at t0 +
  // 1500 ms, so the evidence is both complete and timely.
  const auto evidence =
      hub->explicit_probes().finish_explicit_capacity_probe(kProbe, true, 40, false, false, t0 + 400ms);
  // Sends and receipts are both 30 ms apart, so the delay stays constant along the train and its
  // growth is expected to be 0.
  ASSERT_TRUE(evidence.has_value());
  // The first unit only opens the spans: 300,000 bytes over 300 ms each way.
  EXPECT_EQ(*evidence, (media_core::ladder::ProbeWindowEvidence{.trial_id = kTrial,
                                                                .completed_bytes = 300'000,
                                                                .receipted_bytes = 300'000,
                                                                .send_span_us = 300'000,
                                                                .receive_span_us = 300'000,
                                                                .delay_growth_us = 0,
                                                                .probe_id = 1,
                                                                .target_bps = kTarget,
                                                                .all_receipts = true,
                                                                .feedback_timely = true}));
  // 300,000 bytes are 2,400,000 bits, and over 0.3 s that gives 8,000,000 bits per second, exactly
  // the target.
  EXPECT_EQ(evidence->demonstrated_bps(), 8'000'000u);
  // The finish hands the same evidence out twice, as its return value and through the queue that
  // the link tick drains.
  EXPECT_EQ(hub->capacity_outcomes().take(), std::vector{*evidence});
  // The probe is over: the slot is free and the trial taken.
  EXPECT_EQ(hub->explicit_probes().explicit_capacity_offered_bytes(kProbe), std::nullopt);
  // At t0 + 400 ms the deadline is still ahead, so nothing is pending because the trial has been
  // taken, not because time ran out.
  EXPECT_FALSE(hub->explicit_probes().wt_capacity_receipt_pending(kTrial, t0 + 400ms));
}

// Starts from a hub that would begin and spoils one condition per case. The first case spoils
// nothing and acts as the control: without it, a mistake in ready_hub would make all the refusals
// pass for the wrong reason.
TEST(ExplicitCapacityProbe, BeginRefusals) {
  struct Case {
    const char* what;
    std::function<void(SessionFeedback&)> spoil;
    // The defaults are the accepted values, so a case names an identity or target only when that
    // is what it spoils.
    ProbeKey identity = kProbe;
    std::uint32_t target = kTarget;
  };
  const std::vector<Case> cases = {
      {"nothing spoiled: begins", [](SessionFeedback&) {}},
      {"the carrier cannot probe", [](SessionFeedback& h) { h.probe_topology().set_dc_probe_capable(false); }},
      {"not stream 0", [](SessionFeedback&) {}, ProbeKey{1, 0, 1}},
      {"another epoch", [](SessionFeedback&) {}, ProbeKey{0, 1, 1}},
      {"two streams", [](SessionFeedback& h) { h.publish_lane(1, 1); }},
      {"audio not quiet", [](SessionFeedback& h) { h.audio_off = false; }},
      {"not base-only", [](SessionFeedback& h) { h.probe_topology().set_wt_capacity_base_only(false); }},
      {"chroma gate closed",
       [](SessionFeedback& h) {
         // The gate sits on stream 0 at epoch 0, the probe's own lane. ready_hub does not turn on
         // mixed receipts, so begin still requires chroma to be quiet and refuses.
         h.probe_topology().set_wt_chroma_gate(
             0, 0, ChromaGate{std::make_shared<std::atomic<bool>>(true), std::make_shared<std::atomic<bool>>(true)});
       }},
      {"the plan's target differs", [](SessionFeedback&) {}, kProbe, kTarget - 1},
      {"a probe is running",
       [](SessionFeedback& h) {
         // The running probe has id 9 while the case asks for id 1, so the refusal shows that the
         // slot holds one probe at a time whatever its id.
         ASSERT_TRUE(
             h.explicit_probes().begin_explicit_capacity_probe({0, 0, 9}, kTrial, kTarget, Instant{}, false, false));
       }},
  };
  for (const Case& c : cases) {
    // A new hub per case keeps one case's spoiled state, or its running probe, out of the next.
    const auto hub = ready_hub();
    c.spoil(*hub);
    const bool begun =
        hub->explicit_probes().begin_explicit_capacity_probe(c.identity, kTrial, c.target, Instant{}, false, false);
    // The expected result hangs on the label text: only the control case may begin. Rewording that
    // label in the table without changing it here turns the expectation around.
    EXPECT_EQ(begun, std::string(c.what) == "nothing spoiled: begins") << c.what;
  }
  // A refused begin leaves the running probe in place.
  const auto hub = ready_hub();
  ASSERT_TRUE(
      hub->explicit_probes().begin_explicit_capacity_probe({0, 0, 9}, kTrial, kTarget, Instant{}, false, false));
  EXPECT_FALSE(hub->explicit_probes().begin_explicit_capacity_probe(kProbe, kTrial, kTarget, Instant{}, false, false));
  // Zero bytes and no value mean different things: 0 says probe 9 still holds the slot with
  // nothing reserved, while nullopt would say it is gone.
  EXPECT_EQ(hub->explicit_probes().explicit_capacity_offered_bytes({0, 0, 9}), 0u);
}

// Four independent blocks, each with its own hub: a finish for the wrong probe, a changed plan,
// missing receipts past the deadline, and a full outcome queue.
TEST(ExplicitCapacityProbe, FinishOutcomes) {
  const Instant t0 = Instant{} + 100s;
  {  // another probe id: nothing ends
    const auto hub = ready_hub();
    ASSERT_TRUE(hub->explicit_probes().begin_explicit_capacity_probe(kProbe, kTrial, kTarget, t0, false, false));
    EXPECT_EQ(hub->explicit_probes().finish_explicit_capacity_probe({0, 0, 2}, false, 0, false, false, t0),
              std::nullopt);
    // The finish named probe id 2, so probe 1 keeps running and still reports its 0 offered bytes.
    EXPECT_EQ(hub->explicit_probes().explicit_capacity_offered_bytes(kProbe), 0u);
  }
  {  // the plan changed: the probe ends without an outcome
    const auto hub = ready_hub();
    ASSERT_TRUE(hub->explicit_probes().begin_explicit_capacity_probe(kProbe, kTrial, kTarget, t0, false, false));
    run_train(*hub, t0);
    // Only the trial id changes, from 7 to 8, with the target kept. The train is fully receipted
    // and the deadline not reached, yet the probe no longer belongs to the plan.
    hub->capacity_plan().set_plan(CapacityPlan{kTrial + 1, kTarget});
    EXPECT_EQ(hub->explicit_probes().finish_explicit_capacity_probe(kProbe, false, 0, false, false, t0 + 400ms),
              std::nullopt);
    // Unlike the wrong-id block above, the identity matched, so the slot is freed even though no
    // outcome was produced.
    EXPECT_EQ(hub->explicit_probes().explicit_capacity_offered_bytes(kProbe), std::nullopt);
    EXPECT_TRUE(hub->capacity_outcomes().take().empty());
  }
  {  // missing receipts after the deadline: no outcome, but the units are
     // remembered and WebTransport probes blocked; a late receipt lifts both
    const auto hub = ready_hub();
    ASSERT_TRUE(hub->explicit_probes().begin_explicit_capacity_probe(kProbe, kTrial, kTarget, t0, false, false));
    run_train(*hub, t0, 9);
    // Two seconds is past the 1500 ms deadline. Finishing still ends the probe, but what was not
    // receipted is kept in the budget.
    EXPECT_EQ(hub->explicit_probes().finish_explicit_capacity_probe(kProbe, true, 40, false, false, t0 + 2s),
              std::nullopt);
    ASSERT_TRUE(hub->probe_budget().missing_units().has_value());
    // The two units are markers 9 and 10, the tail that run_train left without receipts.
    EXPECT_EQ(hub->probe_budget().missing_units()->units.size(), 2u);
    EXPECT_TRUE(hub->probe_budget().with_wt_capacity_budget([](auto& b) { return b.blocked().has_value(); }));
    // No probe is running now, so this is taken as a late receipt. Marker 10 alone, one of the two
    // missing units, is enough to clear the whole record and the block.
    hub->explicit_probes().receipt_explicit_capacity_marker(kProbe, 10, 9'000'000, false, false, t0 + 2s);
    EXPECT_EQ(hub->probe_budget().missing_units(), std::nullopt);
    EXPECT_FALSE(hub->probe_budget().with_wt_capacity_budget([](auto& b) { return b.blocked().has_value(); }));
  }
  {  // eight outcomes queued: a ninth drops the oldest
    const auto hub = ready_hub();
    // Trial ids 100 to 107 fill the queue. The ninth outcome pushes out 100, so the front becomes
    // 101 and the back is the new trial 7: order follows queueing, not id.
    for (std::uint64_t i = 0; i < 8; ++i) hub->capacity_outcomes().queue({.trial_id = 100 + i});
    ASSERT_TRUE(hub->explicit_probes().begin_explicit_capacity_probe(kProbe, kTrial, kTarget, t0, false, false));
    run_train(*hub, t0);
    ASSERT_TRUE(hub->explicit_probes().finish_explicit_capacity_probe(kProbe, true, 40, false, false, t0 + 400ms));
    const auto outcomes = hub->capacity_outcomes().take();
    ASSERT_EQ(outcomes.size(), 8u);
    EXPECT_EQ(outcomes.front().trial_id, 101u);
    EXPECT_EQ(outcomes.back().trial_id, kTrial);
  }
}

TEST(ExplicitCapacityProbe, MarkerReceiptsTakeTheSequencesLowBits) {
  const auto hub = ready_hub();
  ASSERT_TRUE(hub->explicit_probes().begin_explicit_capacity_probe(kProbe, kTrial, kTarget, Instant{}, false, false));
  // The marker is reserved but never completed, and its receipt is still counted below.
  hub->with_capacity_book([](auto& book) { book->reserve_inner(UnitId::marker(0x2345), 100, Instant{}, Instant{}); });
  // 0x12345 cut to its low 16 bits is 0x2345, the id of the marker just reserved.
  hub->explicit_probes().receipt_explicit_capacity_marker(kProbe, 0x12345, 77, false, false, Instant{});
  // The marker is the only unit in the book, so the single receipt shows up in the count at index
  // 2, the one for marker units.
  EXPECT_EQ(hub->with_capacity_book([](auto& book) { return book->diagnostic_counts().kinds[2].receipted_units; }), 1u);
}

// Two passes straddle the 300 ms edge: at 299 ms the unbooked frame invalidates the book, and at
// 300 ms the same call leaves it valid.
TEST(ExplicitCapacityProbe, UnbookedFrameSpoilsOnlyWithinTheBudgetWindow) {
  BoolSwitch::ScopedOverride chroma(CAPACITY_SWITCHES.mixed_chroma, true);
  for (const auto& [after, spoils] : {std::pair{299ms, true}, std::pair{300ms, false}}) {
    const auto hub = ready_hub();
    hub->probe_topology().set_mixed_chroma_receipts(true);
    const Instant t0 = Instant{} + 10s;
    ASSERT_TRUE(hub->explicit_probes().begin_explicit_capacity_probe(kProbe, kTrial, kTarget, t0, false, false));
    // The call names only a stream and epoch, not a probe, so the hub has to match the frame to
    // the running probe itself.
    hub->explicit_probes().invalidate_unbooked_wt_frame_unit(0, 0, t0 + after);
    EXPECT_EQ(hub->with_capacity_book([](auto& book) { return book->invalidated(); }), spoils) << after.count();
  }
}

// The steps run in order on one hub, and each depends on the position left by the one before, so
// they cannot be reordered or run alone.
TEST(ExplicitCapacityProbe, CapacityFeedbackLiftsTheBlock) {
  struct Step {
    std::uint32_t epoch;
    bool acked;
    std::uint32_t fid;
    bool blocked_after;
  };
  // The block starts at epoch 0, frame 40. Frame 99 without an acknowledgement is ignored. Epoch 3
  // with frame 10 cannot be compared with frame 40, so it becomes the new reference; repeating 10
  // changes nothing, and 11 is the first real move, which lifts the block.
  const std::vector<Step> steps = {
      {0, true, 40, true},                         // the same position keeps it
      {0, false, 99, true},                        // no acknowledgement keeps it
      {3, true, 10, true},                         // another epoch only records its position
      {3, true, 10, true},  {3, true, 11, false},  // moving on lifts it
  };
  const auto hub = ready_hub();
  hub->probe_budget().block_wt_capacity({0, 0, 1}, true, 40, {4, 5});
  // Set by hand beside the block to show that the two are released together: the loop expects both
  // to be present or absent at every step.
  hub->probe_budget().set_missing_units(MissingUnits{kProbe, {UnitId::marker(4)}});
  for (std::size_t i = 0; i < steps.size(); ++i) {
    hub->probe_budget().observe_wt_capacity_feedback(steps[i].epoch, steps[i].acked, steps[i].fid);
    EXPECT_EQ(hub->probe_budget().with_wt_capacity_budget([](auto& b) { return b.blocked().has_value(); }),
              steps[i].blocked_after)
        << i;
    EXPECT_EQ(hub->probe_budget().missing_units().has_value(), steps[i].blocked_after) << i;
    if (i == 2) {
      // After the epoch change the block stays, but its list of missing markers, 4 and 5, is
      // emptied. The expected value is an empty list, not an absent one.
      EXPECT_EQ(hub->probe_budget().with_wt_capacity_budget([](auto& b) { return b.blocked()->missing; }),
                std::optional(std::vector<std::uint16_t>{}));
    }
  }
}

TEST(ExplicitCapacityProbe, SingleLaneMixedReceiptsSwitch) {
  BoolSwitch::ScopedOverride single(CAPACITY_SWITCHES.wt_single_mixed, true);
  const auto hub = ready_hub();
  hub->probe_topology().set_wt_probe_capable(true);
  // The probe has to be running before the setting changes, so that there is a live book and a
  // plan for the change to act on.
  ASSERT_TRUE(hub->explicit_probes().begin_explicit_capacity_probe(kProbe, kTrial, kTarget, Instant{}, false, false));
  hub->probe_topology().set_wt_single_mixed_receipts(false);  // unchanged: nothing happens
  EXPECT_FALSE(hub->with_capacity_book([](auto& book) { return book->invalidated(); }));
  EXPECT_TRUE(hub->capacity_plan().plan().has_value());
  // A real change of the setting invalidates the running book and drops the plan, so a new plan is
  // needed before the next probe can begin.
  hub->probe_topology().set_wt_single_mixed_receipts(true);
  EXPECT_TRUE(hub->with_capacity_book([](auto& book) { return book->invalidated(); }));
  EXPECT_EQ(hub->capacity_plan().plan(), std::nullopt);
  EXPECT_TRUE(hub->capabilities().wt_single_mixed_tracking());
}

// With single-lane mixed receipts the audio of a train travels on the
// WebTransport lane, so a stale data-channel audio permission does not hold
// it back; without them it does.
TEST(ExplicitCapacityProbe, SingleLaneMixedAudioReadinessIsTheSingleLanes) {
  // This switch stays on in both passes; what separates them is the receipt setting on the hub and
  // the two mixed switches overridden inside the loop.
  BoolSwitch::ScopedOverride single(CAPACITY_SWITCHES.wt_single_mixed, true);
  BoolSwitch::ScopedOverride forced(CAPACITY_SWITCHES.wt_single_audio_forced, true);
  const Instant t0{};
  // 100-byte offers every 20 ms for 1.4 s after a reset: a running history
  // whose allowance is not zero.
  const Instant now = t0 + 1400ms;
  for (const bool single_receipts : {true, false}) {
    SCOPED_TRACE(single_receipts ? "single-lane mixed receipts" : "data-channel mixed audio");
    BoolSwitch::ScopedOverride mixed_audio(CAPACITY_SWITCHES.mixed_audio, !single_receipts);
    BoolSwitch::ScopedOverride mixed_chroma(CAPACITY_SWITCHES.mixed_chroma, !single_receipts);
    // A plain hub instead of ready_hub: audio is not switched off, so readiness has to be decided
    // from the offers and permissions.
    const auto hub = SessionFeedback::create();
    hub->probe_topology().set_dc_probe_capable(true);
    hub->probe_topology().set_wt_probe_capable(true);
    if (single_receipts) {
      hub->probe_topology().set_wt_single_mixed_receipts(true);
    } else {
      hub->probe_topology().set_mixed_chroma_receipts(true);
    }
    // Reads the allowance at the same instant later given to explicit_audio_ready, so the two
    // figures can be compared exactly.
    const auto allowance = hub->audio_capacity().with_offers([&](dc_capacity::AudioOfferHistory& h) {
      h.enabled = true;
      // The zero-byte offer at t0 is the reset that starts the history; the regular offers follow
      // it.
      h.note(t0, 0, t0);
      // Both ends are included, so 1400 / 20 + 1 = 71 offers of 100 bytes are noted.
      for (Instant t = t0; t <= now; t += 20ms) h.note(t, 100, t);
      return h.allowance(now);
    });
    ASSERT_TRUE(allowance.has_value());
    // Rules out a hollow pass: with an allowance of 0, the comparison at the end would also hold
    // for a result that carried no allowance.
    ASSERT_NE(*allowance, 0u);
    // No permission was ever noted, so the data channel's is not fresh.
    const auto [ready, offered] = hub->explicit_probes().explicit_audio_ready(now);
    EXPECT_EQ(ready, single_receipts);
    // The allowance is reported in both passes, even when audio is not ready, so callers have to
    // check the flag and not infer it from the bytes.
    EXPECT_EQ(offered, *allowance);
  }
}

// Runs the same values through two opposite readings: on_when_one is on for exactly "1", and
// on_unless_zero is off for exactly "0". Everything else, unset included, falls to off for the
// first and on for the second.
TEST(CapacitySwitches, ExactValues) {
  struct Case {
    std::optional<std::string> value;
    bool one, not_zero;
  };
  // " 1" and "01" show that the text is compared as it stands, with no trimming and no number
  // parsing.
  const std::vector<Case> cases = {
      {std::nullopt, false, true}, {"1", true, true},   {"0", false, false}, {"true", false, true},
      {" 1", false, true},         {"01", false, true}, {"", false, true},   {"\xff", false, true},
  };
  for (const Case& c : cases) {
    const auto v = platform::env::Value::of(c.value);
    EXPECT_EQ(on_when_one(v), c.one) << c.value.value_or("<unset>");
    EXPECT_EQ(wt_probe_diag::on_unless_zero(v), c.not_zero) << c.value.value_or("<unset>");
  }
}

TEST(CapacitySwitches, AudioFlags) {
  struct Case {
    const char* what;
    bool forced, wt_capable, dc_capable, game;
    bool single_audio;
  };
  // The rows amount to: forced, or WebTransport capable without data-channel probes and outside
  // game mode. The second row shows that the force switch wins even in game mode and without
  // WebTransport.
  const std::vector<Case> cases = {
      {"WebTransport alone", false, true, false, false, true},
      {"forced by the switch", true, false, true, true, true},
      {"a data-channel session", false, true, true, false, false},
      {"no WebTransport probes", false, false, false, false, false},
      {"game mode", false, true, false, true, false},
  };
  for (const Case& c : cases) {
    BoolSwitch::ScopedOverride forced(CAPACITY_SWITCHES.wt_single_audio_forced, c.forced);
    // The switches not listed in the table are pinned here, so the result depends on its four
    // input columns and not on the environment the test runs in.
    BoolSwitch::ScopedOverride probe(wt_probe_diag::PROBE_SWITCHES.capacity_probe, true);
    BoolSwitch::ScopedOverride audio(wt_probe_diag::PROBE_SWITCHES.single_audio_capacity, true);
    BoolSwitch::ScopedOverride mixed(CAPACITY_SWITCHES.mixed_audio, false);
    auto game = std::make_shared<game_mode::GameMode>();
    game->set(c.game);
    // The hub shares this game mode object, and the flags below read it through the hub's context.
    const auto hub = SessionFeedback::create({}, {}, nullptr, game);
    hub->probe_topology().set_wt_probe_capable(c.wt_capable);
    hub->probe_topology().set_dc_probe_capable(c.dc_capable);
    EXPECT_EQ(hub->capabilities().wt_single_audio_flag_enabled(hub->context().game_mode_on()), c.single_audio)
        << c.what;
    // With mixed audio switched off, the observed flag is expected to follow the single-lane flag
    // in every row.
    EXPECT_EQ(hub->capabilities().observed_audio_flag_enabled(hub->context().game_mode_on()), c.single_audio) << c.what;
  }
}

TEST(VideoPermission, MeasuredLanesAndOnce) {
  const auto hub = SessionFeedback::create();
  hub->publish_lane(1, 4);
  // A new hub already has lane (0, 0), so publishing one more makes two. Until a permission is
  // attached, both count as measured.
  EXPECT_EQ(hub->measured_lanes().size(), 2u);
  hub->video_permission().attach([](std::uint32_t sid, std::uint32_t epoch) { return !(sid == 1 && epoch == 4); });
  EXPECT_EQ(hub->measured_lanes(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 0}}));
  // The permission filters only the measured lanes; the refused lane (1, 4) is still live.
  EXPECT_EQ(hub->live_lanes().size(), 2u);
  platform::runtime::testing::PanicCapture capture;
  // A permission can be attached once per hub, and a second attach panics. The capture is set up
  // first so that the panic can be checked here as an exception.
  EXPECT_THROW(hub->video_permission().attach([](std::uint32_t, std::uint32_t) { return true; }),
               platform::runtime::Panic);
}

// Runs with and without a probe, because the plan, the queued outcomes and the generation must be
// reset even when no probe is running.
TEST(AudioWriterTopology, EndsProbesAndOutcomes) {
  for (const bool with_probe : {false, true}) {
    const auto hub = ready_hub();
    if (with_probe) {
      ASSERT_TRUE(
          hub->explicit_probes().begin_explicit_capacity_probe(kProbe, kTrial, kTarget, Instant{}, false, false));
    }
    hub->capacity_outcomes().queue({.trial_id = 3});
    // Read just before the call, so the check is for one step forward and does not depend on the
    // number a new hub starts with.
    const auto generation = hub->audio_capacity().topology_generation();
    hub->audio_writer().invalidate_audio_writer_topology();
    EXPECT_EQ(hub->audio_capacity().topology_generation(), generation + 1);
    EXPECT_EQ(hub->capacity_plan().plan(), std::nullopt);
    EXPECT_TRUE(hub->capacity_outcomes().take().empty());
    // The book is checked only in the pass that started a probe, since the other pass never opened
    // one.
    if (with_probe) {
      EXPECT_TRUE(hub->with_capacity_book([](auto& book) { return book->invalidated(); }));
    }
  }
}

}  // namespace
}  // namespace tavric_host::feedback
