/*
 * Exercises how a ladder controller tests for spare capacity: poll_capacity starts a probe at the
 * next faster rung, and a later poll ends it on window evidence, a moved cap or a timeout. Times
 * are microseconds passed in by the test, so nothing here waits or reads a clock. The evidence
 * rules are checked first on ProbeWindowEvidence alone, then through the Probing fixture. Higher
 * step numbers mean lower rates: step 3 is 3,000,000 bit/s and step 2 is 6,000,000. A controller
 * keeps its last trial id, back-off and probe between polls, so the order of polls within a test
 * matters.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "media-core/ladder/controller.h"
#include "media-core/ladder/probe_window_evidence.h"

namespace media_core::ladder {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kSec = 1'000'000;

// Builds evidence that passes the span, delay and receipt checks, so a test alters only what it is
// about. Both spans are 250,000 µs, which makes the rate 32 × bytes: 187,500 bytes are 6,000,000
// bit/s.
ProbeWindowEvidence window(std::uint64_t trial_id, std::uint32_t probe_id, std::uint64_t bytes,
                           std::uint32_t target = 6'000'000) {
  return {trial_id, bytes, bytes, 250'000, 250'000, 0, probe_id, target, true, true};
}

TEST(ProbeWindowEvidence, DemonstratedRateAndQualification) {
  struct Case {
    const char* name;
    ProbeWindowEvidence w;
    std::optional<std::uint32_t> bps;
    bool qualifies;  // for 6,000,000
  };
  // Edits a copy of the full window, so a case built this way differs from a 6,000,000 bit/s pass
  // only in the fields it names.
  auto with = [](auto edit) {
    ProbeWindowEvidence w = window(1, 1, 187'500);
    edit(w);
    return w;
  };
  // A rate is absent when the evidence itself is unfit. Qualifying asks for more: the target must
  // match and the rate must reach 95 % of it, here 5,700,000. With a receive span of 500,000 µs
  // the same bytes count as 3,000,000, so slow receipts lower the rate even when the sends were on
  // time.
  const Case cases[] = {
      {"a full window", window(1, 1, 187'500), 6'000'000, true},
      {"short of 95 %", window(1, 1, 171'000), 5'472'000, false},
      {"exactly 95 %", window(1, 1, 178'125), 5'700'000, true},
      {"just under 95 %", window(1, 1, 178'124), 5'699'968, false},
      {"receipts slower than sends", with([](auto& w) { w.receive_span_us = 500'000; }), 3'000'000, false},
      {"another target", with([](auto& w) { w.target_bps = 3'000'000; }), 6'000'000, false},
      {"receive span 1,000,001", with([](auto& w) { w.receive_span_us = 1'000'001; }), std::nullopt, false},
      {"receive span 1,000,000", with([](auto& w) { w.receive_span_us = 1'000'000; }), 1'500'000, false},
      {"send span 249,999", with([](auto& w) { w.send_span_us = 249'999; }), std::nullopt, false},
      {"send span 300,001", with([](auto& w) { w.send_span_us = 300'001; }), std::nullopt, false},
      {"delay growth 15,001", with([](auto& w) { w.delay_growth_us = 15'001; }), std::nullopt, false},
      {"nothing received", with([](auto& w) { w.receipted_bytes = 0; }), std::nullopt, false},
      {"a receipt missing", with([](auto& w) { w.all_receipts = false; }), std::nullopt, false},
      {"feedback late", with([](auto& w) { w.feedback_timely = false; }), std::nullopt, false},
      {"zero spans", with([](auto& w) { w.send_span_us = w.receive_span_us = 0; }), std::nullopt, false},
      {"maximal spans", with([](auto& w) { w.send_span_us = w.receive_span_us = kU64Max; }), std::nullopt, false},
      {"maximal bytes saturate, then cap", with([](auto& w) { w.completed_bytes = w.receipted_bytes = kU64Max; }),
       4'294'967'295u, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.w.demonstrated_bps(), c.bps) << c.name;
    EXPECT_EQ(c.w.qualifies(6'000'000), c.qualifies) << c.name;
  }
  // 95 × 4,294,967,295 does not fit in 32 bits, so a narrow product would wrap.
  ProbeWindowEvidence top = window(1, 1, kU64Max, std::numeric_limits<std::uint32_t>::max());
  EXPECT_TRUE(top.qualifies(std::numeric_limits<std::uint32_t>::max()));  // no overflow in the 95 % test
}

// A controller on the 3,000,000 rung of a 20 Mbit/s ladder, its link quiet.
struct Probing {
  LadderController c{LadderConfig{}, 20'000'000, 3};
  LinkSignal link;
  // The age must not be 0, which stands for no feedback yet and blocks a start. Cap rung 0 leaves
  // room to climb from step 3.
  Probing() {
    link.feedback_age_us = 100'000;
    link.cap_rung = 0;
  }
  // awaiting defaults to true, which keeps a probe from timing out; tests of the timeout pass
  // false.
  std::pair<LadderDecision, ProbeEvent> poll(std::uint64_t now, std::vector<ProbeWindowEvidence> windows = {},
                                             bool awaiting = true) {
    return c.poll_capacity(now, link, true, true, awaiting, windows);
  }
};

TEST(PollCapacity, ConfirmedPartialAndInconclusiveWindows) {
  struct Case {
    const char* name;
    ProbeWindowEvidence w;
    ProbeEvent event;
    std::size_t step;
    std::optional<std::uint32_t> clamp;
    bool rung_changed;
  };
  ProbeWindowEvidence wide = window(1, 1, 187'500);
  wide.receive_span_us = 1'000'001;
  ProbeWindowEvidence nothing_sent = window(1, 1, 0);
  nothing_sent.all_receipts = false;
  // 90,000 bytes prove 2,880,000 bit/s, below the 3,000,000 already in use, so the window says
  // nothing new. An empty window is inconclusive even with receipts missing; with bytes sent, that
  // would be a failure. A partial result keeps step 3 but clamps to the demonstrated rate, and it
  // still reports rung_changed.
  const Case cases[] = {
      {"confirms", window(1, 1, 187'500), ProbeConfirmed{6'000'000}, 2, 6'000'000, true},
      {"partial", window(1, 1, 171'000), ProbePartial{Tier::Main, 5'472'000, 6'000'000}, 3, 5'472'000, true},
      {"invalid span", wide, ProbeInconclusive{6'000'000, 0}, 3, std::nullopt, false},
      {"no more than the current rung", window(1, 1, 90'000), ProbeInconclusive{6'000'000, 0}, 3, std::nullopt, false},
      {"nothing sent", nothing_sent, ProbeInconclusive{6'000'000, 0}, 3, std::nullopt, false},
  };
  for (const Case& c : cases) {
    Probing p;
    const auto [d0, started] = p.poll(10 * kSec);
    EXPECT_EQ(started, (ProbeEvent{ProbeStarted{3'000'000, 6'000'000, Tier::Main, false}})) << c.name;
    EXPECT_FALSE(d0.rung_changed) << c.name;
    EXPECT_EQ(d0.bps, 6'000'000U) << c.name;  // the probe's rate is the target while it runs
    const auto [d, event] = p.poll(10 * kSec + 300'000, {c.w});
    EXPECT_EQ(event, c.event) << c.name << ": " << probe_event_text(event);
    EXPECT_EQ(p.c.step(), c.step) << c.name;
    EXPECT_EQ(p.c.capacity_clamp_bps(), c.clamp) << c.name;
    EXPECT_EQ(d.rung_changed, c.rung_changed) << c.name;
    EXPECT_FALSE(p.c.probe()) << c.name;
    // Whatever the result, the next probe may start 2 s after this one started, the back-off unchanged.
    EXPECT_EQ(p.c.probe_not_before_us(), 12 * kSec) << c.name;
    EXPECT_EQ(p.c.probe_backoff_us(), 2 * kSec) << c.name;
  }
}

// Two delays are at work: a failure holds the next probe for the current back-off and then doubles
// it, while an inconclusive window allows one 2 s after the start. Failing at 11 s gives 13 s,
// with the back-off now 4 s. The probe started at 13 s ends inconclusive, so the next may start at
// 15 s, not 17.
TEST(PollCapacity, AnInconclusiveWindowLeavesAGrownBackOffAlone) {
  Probing p;
  p.poll(10 * kSec);
  ProbeWindowEvidence missing = window(1, 1, 187'500);
  missing.all_receipts = false;
  EXPECT_EQ(p.poll(11 * kSec, {missing}).second, (ProbeEvent{ProbeFailed{6'000'000, "capacity receipts missing"}}));
  EXPECT_EQ(p.c.probe_backoff_us(), 4 * kSec);
  p.poll(13 * kSec);
  ProbeWindowEvidence wide = window(2, 2, 187'500);
  wide.receive_span_us = 1'000'001;
  EXPECT_EQ(p.poll(13 * kSec + 300'000, {wide}).second, (ProbeEvent{ProbeInconclusive{6'000'000, 0}}));
  EXPECT_EQ(p.c.probe_not_before_us(), 15 * kSec);
  EXPECT_EQ(p.c.probe_backoff_us(), 4 * kSec);
}

TEST(PollCapacity, ConsecutiveFailuresBackOffTwoFourEightEight) {
  Probing p;
  std::uint64_t now = 10 * kSec;
  std::uint32_t id = 1;
  // Each hold is the back-off as it stood before that failure, counted from the poll that reports
  // it; it doubles up to 8 s.
  for (const std::uint64_t hold : {2, 4, 8, 8}) {
    ASSERT_TRUE(std::holds_alternative<ProbeStarted>(p.poll(now).second)) << hold;
    ProbeWindowEvidence late = window(id, id, 187'500);
    late.feedback_timely = false;
    now += 300'000;
    EXPECT_EQ(p.poll(now, {late}).second, (ProbeEvent{ProbeFailed{6'000'000, "capacity feedback late"}}));
    EXPECT_EQ(p.c.probe_not_before_us(), now + hold * kSec);
    EXPECT_TRUE(std::holds_alternative<ProbeNone>(p.poll(now + hold * kSec - 1).second)) << hold;
    now += hold * kSec;
    ++id;
  }
  EXPECT_EQ(p.c.probe_backoff_us(), 8 * kSec);
  // A confirmation resets it.
  p.poll(now);
  p.poll(now + 300'000, {window(id, id, 187'500)});
  EXPECT_EQ(p.c.probe_backoff_us(), 2 * kSec);
}

TEST(PollCapacity, FailureReasons) {
  struct Case {
    const char* name;
    ProbeWindowEvidence w;
    const char* why;
  };
  ProbeWindowEvidence delayed = window(1, 1, 187'500);
  delayed.delay_growth_us = 15'001;
  ProbeWindowEvidence missing = window(1, 1, 187'500);
  missing.all_receipts = false;
  // Both flags are false, yet the reason expected is the missing receipts: they take precedence
  // over late feedback.
  missing.feedback_timely = false;
  for (const Case& c : {Case{"delay grew", delayed, "capacity delay or backlog"},
                        Case{"receipts missing", missing, "capacity receipts missing"}}) {
    Probing p;
    p.poll(10 * kSec);
    EXPECT_EQ(p.poll(10 * kSec + 300'000, {c.w}).second, (ProbeEvent{ProbeFailed{6'000'000, c.why}})) << c.name;
    EXPECT_EQ(p.c.probe_not_before_us(), 12 * kSec + 300'000) << c.name;
    EXPECT_EQ(p.c.step(), 3U) << c.name;
  }
}

TEST(PollCapacity, WindowsAlreadySeenOrOfAnotherProbeAreIgnored) {
  Probing p;
  // No probe in flight: the window only moves the last trial id.
  EXPECT_TRUE(std::holds_alternative<ProbeStarted>(p.poll(10 * kSec, {window(0, 1, 187'500)}).second));
  EXPECT_EQ(p.c.last_trial_id(), 0U);
  EXPECT_EQ(p.poll(10 * kSec + 100, {window(2, 1, 187'500)}).second, (ProbeEvent{ProbeNone{}}));  // a later probe's
  EXPECT_EQ(p.c.last_trial_id(), 2U);
  // The probe in flight (1) is now below the last trial id: its own window is no longer fresh.
  EXPECT_EQ(p.poll(10 * kSec + 200, {window(1, 1, 187'500)}).second, (ProbeEvent{ProbeNone{}}));
  EXPECT_EQ(p.poll(14 * kSec + 1, {}, false).second, (ProbeEvent{ProbeInconclusive{6'000'000, 0}}));

  Probing q;
  q.poll(10 * kSec);
  // A window for another target cannot settle the probe, yet its trial id is recorded. The
  // matching window then arrives with the same id 1 and is passed over.
  EXPECT_EQ(q.poll(10 * kSec + 100, {window(1, 1, 187'500, 3'000'000)}).second, (ProbeEvent{ProbeNone{}}));
  EXPECT_EQ(q.poll(10 * kSec + 200, {window(1, 1, 187'500)}).second, (ProbeEvent{ProbeNone{}}));  // seen
}

// The lanes number their trains themselves: a probe that ran no train (its
// plan withheld on a backlogged link) leaves their number behind the ladder's
// probe id for good. The window still answers its probe by the plan's trial
// id; matched by the lanes' number, every later probe waited out its four
// seconds and ended inconclusive with its train fully delivered.
TEST(PollCapacity, AWindowAnswersItsProbeByTheTrialIdWhateverTheLanesNumberedTheirTrain) {
  Probing p;
  std::uint64_t now = 10 * kSec;
  ASSERT_EQ(p.poll(now).second, (ProbeEvent{ProbeStarted{3'000'000, 6'000'000, Tier::Main, false}}));
  now += 4 * kSec + 1;
  ASSERT_EQ(p.poll(now, {}, false).second, (ProbeEvent{ProbeInconclusive{6'000'000, 0}}));  // no train ran
  now += 4 * kSec;
  ASSERT_TRUE(std::holds_alternative<ProbeStarted>(p.poll(now).second));
  ASSERT_EQ(p.c.probe()->id, 2U);
  now += 300'000;
  // The lanes' first train, for the ladder's second probe.
  EXPECT_EQ(p.poll(now, {window(2, 1, 187'500)}).second, (ProbeEvent{ProbeConfirmed{6'000'000}}));
  EXPECT_EQ(p.c.step(), 2U);
  EXPECT_FALSE(p.c.probe());
}

// The cap moves from 1 to 0, which still allows the 6,000,000 rung, and the probe fails all the
// same: a move under a running probe is enough, even towards faster rungs. With no probe in
// flight, a move blocks only the poll that sees it, so a start follows 1 µs later.
TEST(PollCapacity, ACapThatMovesBlocksAStartAndFailsAProbeInFlight) {
  Probing p;
  p.link.cap_rung = 1;
  EXPECT_TRUE(std::holds_alternative<ProbeStarted>(p.poll(10 * kSec).second));
  p.link.cap_rung = 0;
  EXPECT_EQ(p.poll(10 * kSec + 100).second, (ProbeEvent{ProbeFailed{6'000'000, "capacity safety changed"}}));
  EXPECT_EQ(p.c.probe_backoff_us(), 4 * kSec);

  Probing q;
  q.poll(10 * kSec);
  q.poll(10 * kSec + 300'000, {window(1, 1, 90'000)});  // inconclusive: nothing in flight now
  q.link.cap_rung = 1;
  EXPECT_EQ(q.poll(12 * kSec).second, (ProbeEvent{ProbeNone{}}));  // the cap moved in this poll
  EXPECT_TRUE(std::holds_alternative<ProbeStarted>(q.poll(12 * kSec + 1).second));

  Probing top;  // already at the cap: nothing to probe
  top.link.cap_rung = 3;
  EXPECT_EQ(top.poll(10 * kSec).second, (ProbeEvent{ProbeNone{}}));
}

TEST(PollCapacity, NoStartOnAStaleOrBackloggedLinkOrWhenNotAllowed) {
  struct Case {
    const char* name;
    std::uint64_t feedback_age_us;
    std::uint64_t backlog_ms;
    bool eligible;
    bool unblocked;
    bool hold;
  };
  const Case cases[] = {
      {"no feedback yet", 0, 0, true, true, false},        {"stale feedback", 2'000'000, 0, true, true, false},
      {"backlog 300 ms", 100'000, 300, true, true, false}, {"not eligible", 100'000, 0, false, true, false},
      {"blocked", 100'000, 0, true, false, false},         {"held", 100'000, 0, true, true, true},
  };
  // The fixture otherwise starts a probe at 10 s, so each case shows that its one altered input is
  // enough to prevent it. The controller is called directly because the fixture's poll fixes
  // eligible and unblocked to true.
  for (const Case& c : cases) {
    Probing p;
    p.link.feedback_age_us = c.feedback_age_us;
    p.link.backlog_ms = c.backlog_ms;
    p.c.set_probe_hold(c.hold);
    EXPECT_EQ(p.c.poll_capacity(10 * kSec, p.link, c.eligible, c.unblocked, false, {}).second,
              (ProbeEvent{ProbeNone{}}))
        << c.name;
  }
}

// The limit is passed only beyond 4 s, and awaited evidence suspends it, here even at 10 s. Once
// nothing is awaited, the next poll ends the probe. The event is inconclusive, but the back-off is
// spent as for a failure: 2 s counted from the expiry, then 4 s for the next.
TEST(PollCapacity, AnUnansweredProbeEndsAfterFourSecondsUnlessEvidenceIsAwaited) {
  Probing p;
  p.poll(10 * kSec);
  EXPECT_EQ(p.poll(14 * kSec, {}, false).second, (ProbeEvent{ProbeNone{}}));  // exactly 4 s
  EXPECT_EQ(p.poll(20 * kSec, {}, true).second, (ProbeEvent{ProbeNone{}}));   // still awaited
  EXPECT_EQ(p.poll(20 * kSec + 1, {}, false).second, (ProbeEvent{ProbeInconclusive{6'000'000, 0}}));
  EXPECT_EQ(p.c.probe_not_before_us(), 22 * kSec + 1);
  EXPECT_EQ(p.c.probe_backoff_us(), 4 * kSec);
}

TEST(PollCapacity, ClockAndIdentifiersAtTheirMaximaSaturate) {
  Probing p;
  const std::uint64_t late = kU64Max - 1'000;
  ASSERT_TRUE(std::holds_alternative<ProbeStarted>(p.poll(late).second));
  ProbeWindowEvidence missing = window(1, 1, 187'500);
  missing.all_receipts = false;
  // The failing window comes first and the one with the largest trial id follows in the same poll;
  // both take effect. Adding 2 s to this time would wrap to 1,999,009, a moment long past that
  // would let a probe start at once, so the hold must stop at the maximum.
  EXPECT_TRUE(std::holds_alternative<ProbeFailed>(p.poll(late + 10, {missing, window(kU64Max, 2, 0)}).second));
  EXPECT_EQ(p.c.probe_not_before_us(), kU64Max);
  EXPECT_EQ(p.c.last_trial_id(), kU64Max);
  // Every later window id is at most the last one: none is fresh again.
  EXPECT_EQ(p.poll(kU64Max).second, (ProbeEvent{ProbeStarted{3'000'000, 6'000'000, Tier::Main, false}}));
  EXPECT_EQ(p.poll(kU64Max, {window(2, 3, 187'500)}).second, (ProbeEvent{ProbeNone{}}));
  // A clock that steps back never times a probe out early.
  EXPECT_EQ(p.poll(0, {}, false).second, (ProbeEvent{ProbeNone{}}));
}

}  // namespace
}  // namespace media_core::ladder
