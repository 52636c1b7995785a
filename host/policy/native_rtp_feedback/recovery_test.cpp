// The rate-recovery machine: its congestion and loss thresholds, the floor,
// the probe multipliers, back-off, the probe budget, uncovered probes and
// probe series, on instants the tests give it.
#include "host/policy/native_rtp_feedback/recovery.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "host/policy/native_rtp_feedback/switches.h"

namespace tavric_host::native_rtp_feedback::recovery_test {
namespace {

using namespace std::chrono_literals;
namespace why = recovery_reason;

// An hour past the zero instant, so an `Instant` left at its default is far from the times used
// here.
constexpr Instant kStart = Instant(1h);
// Fifty times `kRate`, which keeps the ceiling out of the way of the fixed cases. The start-up
// test passes its own lower ceiling to see it bite.
constexpr std::uint32_t kCeiling = 100'000'000;
constexpr std::uint32_t kRate = 2'000'000;

// A window of `received` and `lost` packets with `delay_growth_ms`, the
// sender using the whole rate.
DeliveryEvidence window(Instant at, std::uint64_t received, std::uint64_t lost = 0, double delay_growth_ms = 0,
                        double rate = kRate) {
  // All the rates are equal, so nothing looks lost, queued or unused until a test changes a field.
  // `rate` defaults to `kRate`: a test whose caller has moved to another rate must pass it, or the
  // sender seems to use a different share of that rate.
  return {.at = at,
          .trains_bps = rate,
          .trains_span_us = 100'000,
          .delivered_bps = rate,
          .sent_bps = rate,
          .media_delivered_bps = rate,
          .media_sent_bps = rate,
          .delay_growth_ms = delay_growth_ms,
          .received = received,
          .lost = lost};
}

// Every packet of probe `id` written so far covered by feedback.
ProbeTally covered(std::uint32_t id) {
  // The last packet sent is also the last one covered, and the counts agree. `booked_bytes` stays
  // at its default.
  return {.last_sent_at = kStart,
          .last_covered_sent_at = kStart,
          .last_covered_at = kStart,
          .sent_packets = 10,
          .covered_packets = 10,
          .probe_id = id};
}

// Plays the caller around one machine: it holds the clock and the current rate, and adopts the
// rate of each step. Tests move `now` by hand, and set `rate` between evaluations to act as a
// caller that cut or raised it.
struct Rig {
  // The default `{}` turns all three switches off instead of reading the environment, so the
  // variables set on the test host do not change the results.
  explicit Rig(RecoverySwitches switches = {}) : recovery(kStart, kRate, switches) {}

  // The defaults stand for an evaluation with no probe tally and with feedback still outstanding.
  RecoveryStep eval(const std::optional<DeliveryEvidence>& e, const ProbeTally& tally = {}, bool caught_up = false) {
    auto s = recovery.update_desktop(e, now, rate, kCeiling, tally, caught_up);
    // The floor applies to the rate carried into the next evaluation. The returned step keeps the
    // machine's own figure, so a test can still check it.
    rate = std::max(s.rate, Recovery::kFloorBps);
    return s;
  }
  // Ends start-up (the sender used less than 80 % of the rate); the same
  // evaluation starts the first probe.
  RecoveryStep leave_startup() {
    auto idle = window(now, 30);
    // The window otherwise reports full use of the rate. Zero media sent is the plainest case of a
    // sender below the 80 % mark.
    idle.media_sent_bps = 0;
    return eval(idle);
  }
  // Confirms the running probe at its target, 500 ms after it started.
  RecoveryStep confirm(const ProbePlan& plan) {
    // Sets the clock from the plan, not from the previous `now`. For a single probe of 300 ms this
    // is 200 ms after its window closed.
    now = plan.start + 500ms;
    auto e = window(now, 30);
    // The evidence carries the probe's own id and a span of 300,000 µs, the whole 300 ms window,
    // at exactly the planned rate.
    e.probe = ProbeEvidence{.delivered_bps = static_cast<double>(plan.rate_bps),
                            .span_us = 300'000,
                            .received = 30,
                            .probe_id = plan.probe_id};
    return eval(e, covered(plan.probe_id));
  }

  // Declared before `now` and `rate`, so it is constructed first. The constructor therefore passes
  // `kStart` and `kRate`; reading the two members there would read them before they are
  // initialised.
  Recovery recovery;
  Instant now = kStart;
  std::uint32_t rate = kRate;
};

// Each row sits just beside a threshold. A fresh machine per row keeps one row's back-off from
// reaching the next, and as that machine is still in start-up, the congested rows also show that
// congestion takes precedence over growth.
TEST(Recovery, CongestionNeedsTwentyReceivedOrFiveLostOverEightPercent) {
  struct Case {
    const char* what;
    std::uint64_t received, lost;
    double delay_growth_ms;
    bool congested;
  };
  // Loss is lost / (received + lost). 2 of 25 is exactly 0.08, which is not over the limit; 4 of
  // 44 is 0.09 but has too few losses; 5 of 45 is 0.11 with enough. The first row fails by one
  // received packet, the third because 30 ms of growth is not yet enough.
  const Case cases[] = {
      {"19 received, 2 lost, 40 ms growth", 19, 2, 40, false},
      {"20 received, 2 lost, 40 ms growth", 20, 2, 40, true},
      {"20 received, 30 ms growth", 20, 0, 30, false},
      {"loss 0.08 of 25", 23, 2, 0, false},
      {"loss 0.09 with 4 lost", 40, 4, 0, false},
      {"loss 0.11 with 5 lost", 40, 5, 0, true},
  };
  for (const Case& c : cases) {
    Rig rig;
    const auto s = rig.eval(window(kStart + 1s, c.received, c.lost, c.delay_growth_ms));
    // Compares two booleans, so a row fails both when congestion is missed and when it is reported
    // wrongly. The message prints the reason actually given.
    EXPECT_EQ(s.reason == why::kCongestionBackoff, c.congested) << c.what << ": " << s.reason;
    if (c.congested) EXPECT_EQ(s.rate, 1'700'000u) << c.what;  // 0.85 × the caller's rate
  }
}

TEST(Recovery, TheDecreaseStopsAtTheFloor) {
  struct Case {
    const char* what;
    std::uint32_t caller;
    std::optional<double> acked;
    std::uint32_t rate;
  };
  // 0.85 × 300,000 is 255,000, so the floor lifts the result to 400,000, above the caller's own
  // rate. With 1,000,000 acknowledged the result is 0.9 × that, 900,000, which is below 0.85 ×
  // 2,000,000 = 1,700,000. With 100,000 acknowledged the same sum gives 90,000, and the floor
  // applies again.
  const Case cases[] = {
      {"from below the floor", 300'000, std::nullopt, 400'000},
      {"acknowledged far lower", 2'000'000, 100'000, 400'000},
      {"acknowledged lower", 2'000'000, 1'000'000, 900'000},
  };
  for (const Case& c : cases) {
    // Built without the rig because the starting rate differs per row. The same value is passed as
    // the caller's rate below, so the evaluation sees no caller's cut.
    Recovery recovery(kStart, c.caller, {});
    auto e = window(kStart + 1s, 40, 10);
    e.acked_bps = c.acked;
    const auto s = recovery.update_desktop(e, kStart + 1s, c.caller, kCeiling, {}, false);
    EXPECT_EQ(s.reason, why::kCongestionBackoff) << c.what;
    EXPECT_EQ(s.rate, c.rate) << c.what;
  }
}

// The rate climbs 2 → 2.5 → 3.75 → 7.5 → 15 Mbit/s over four confirmed probes. The multiplier
// stops growing at 2, and a decrease sends it back to 1.25.
TEST(Recovery, ConfirmedProbesStepTheMultiplierUpAndADecreaseStartsItAgain) {
  Rig rig;
  auto s = rig.leave_startup();
  ASSERT_EQ(s.reason, why::kProbeStart);
  std::vector<double> multipliers;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(s.plan) << i << ": " << s.reason;
    // `rig.rate` is still the rate from before the probe here: a desktop probe's rate travels in
    // its plan, and the step's rate rises when the probe is confirmed.
    multipliers.push_back(static_cast<double>(s.plan->rate_bps) / rig.rate);
    const auto confirmed = rig.confirm(*s.plan);
    ASSERT_EQ(confirmed.reason, why::kProbeConfirmed) << i;
    EXPECT_TRUE(confirmed.ended_probe);
    EXPECT_EQ(confirmed.rate, s.plan->rate_bps) << i;
    rig.now += 500ms;
    // The window must carry the raised rate. At the default `kRate` the sender would appear to use
    // a shrinking part of it.
    s = rig.eval(window(rig.now, 30, 0, 0, rig.rate));
  }
  // Exact comparison of doubles holds because these quotients are exact, for example 2,500,000 /
  // 2,000,000 = 1.25.
  EXPECT_EQ(multipliers, (std::vector<double>{1.25, 1.5, 2.0, 2.0}));

  // The last pass of the loop left a fifth probe running, and the congestion below strikes 100 ms
  // into it.
  ASSERT_TRUE(s.plan);
  rig.now += 100ms;
  ASSERT_EQ(rig.eval(window(rig.now, 40, 10, 0, rig.rate)).reason, why::kCongestionBackoff);
  // An evaluation exactly at the end of the hold may already probe, so no extra millisecond is
  // added.
  rig.now = rig.recovery.hold_until();
  s = rig.eval(window(rig.now, 30, 0, 0, rig.rate));
  ASSERT_EQ(s.reason, why::kProbeStart);
  // The cast drops the fraction, as the machine does when it turns a rate into whole bits per
  // second.
  EXPECT_EQ(s.plan->rate_bps, static_cast<std::uint32_t>(1.25 * rig.rate));
}

// Back-off doubles when congestion strikes during a probe, so both halves start a probe before
// each loss. The desktop goes 2, 4, 8 seconds and stays there; game mode goes one step further, to
// 16.
TEST(Recovery, BackOffDoublesToEightSecondsOnTheDesktopAndSixteenInGameMode) {
  {
    Rig rig;
    auto s = rig.leave_startup();
    std::vector<Duration> backoffs{rig.recovery.backoff()};
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(s.reason, why::kProbeStart) << i;
      rig.now += 100ms;
      ASSERT_EQ(rig.eval(window(rig.now, 40, 10)).reason, why::kCongestionBackoff);
      backoffs.push_back(rig.recovery.backoff());
      rig.now = rig.recovery.hold_until();
      s = rig.eval(window(rig.now, 30, 0, 0, rig.rate));
    }
    EXPECT_EQ(backoffs, (std::vector<Duration>{2s, 4s, 8s, 8s}));
  }
  // The rig drives the desktop machine, so this half carries the clock and the rate itself.
  Recovery game(kStart, kRate, {});
  Instant now = kStart + 1s;
  std::uint32_t rate = kRate;
  auto g = game.update(window(now, 40, 10), now, rate, kCeiling);  // ends start-up, no probe: no doubling
  ASSERT_EQ(g.reason, why::kCongestionBackoff);
  rate = g.rate;
  std::vector<Duration> backoffs{game.backoff()};
  for (int i = 0; i < 4; ++i) {
    now = game.hold_until();
    g = game.update(window(now, 30, 0, 0, rate), now, rate, kCeiling);
    ASSERT_EQ(g.reason, why::kProbeStart) << i;
    // A `GameStep` has no plan, so the caller takes the returned rate at once, at a probe's start
    // too.
    rate = g.rate;
    now += 100ms;
    g = game.update(window(now, 40, 10, 0, rate), now, rate, kCeiling);
    ASSERT_EQ(g.reason, why::kCongestionBackoff) << i;
    rate = g.rate;
    backoffs.push_back(game.backoff());
  }
  EXPECT_EQ(backoffs, (std::vector<Duration>{2s, 4s, 8s, 16s, 16s}));
}

// Two probes come to 3,750,000 bytes and fit the 4,000,000; a third would make 5,625,000.
TEST(Recovery, ProbesPastFourMillionBytesInSixtySecondsWaitForTheBudget) {
  // At 40 Mbit/s a probe of 50 Mbit/s over 300 ms plans 1,875,000 bytes.
  Rig rig;
  // Set before the first evaluation, although the machine was made at 2 Mbit/s. A rise by the
  // caller is not taken as a cut.
  rig.rate = 40'000'000;
  // Runs one probe to its expiry with no evidence and moves the clock to the end of the hold. Any
  // step other than a probe start is returned at once, with the clock untouched, for the test to
  // judge.
  const auto probe_and_expire = [&rig] {
    const auto s = rig.eval(window(rig.now, 30, 0, 0, rig.rate));
    if (s.reason != why::kProbeStart) return s;
    rig.now += 2s;
    const auto expired = rig.eval(std::nullopt);
    EXPECT_EQ(expired.reason, why::kProbeInconclusive);
    EXPECT_EQ(expired.rate, 40'000'000u);
    rig.now = rig.recovery.hold_until();
    return s;
  };
  // Leaves start-up as `leave_startup` does, but with the window at the rig's 40 Mbit/s.
  auto first = window(rig.now, 30, 0, 0, rig.rate);
  first.media_sent_bps = 0;
  ASSERT_EQ(rig.eval(first).reason, why::kProbeStart);
  rig.now += 2s;
  ASSERT_EQ(rig.eval(std::nullopt).reason, why::kProbeInconclusive);
  rig.now = rig.recovery.hold_until();
  EXPECT_EQ(probe_and_expire().reason, why::kProbeStart);
  const auto over = rig.eval(window(rig.now, 30, 0, 0, rig.rate));
  EXPECT_EQ(over.reason, why::kProbeBudget);
  EXPECT_FALSE(over.plan);
  // The first probe started at `kStart`, so exactly 60 seconds later it no longer counts. The
  // second probe's 1,875,000 bytes remain, and a new one brings the sum back to 3,750,000. The
  // refused attempt charged nothing.
  rig.now = kStart + 60s;  // the first probe's bytes leave the budget
  EXPECT_EQ(rig.eval(window(rig.now, 30, 0, 0, rig.rate)).reason, why::kProbeStart);
}

TEST(Recovery, AProbeFeedbackNeverCoveredLeavesTheNextEmptyEvaluationWithoutEvidence) {
  struct Case {
    const char* what;
    bool covered_to_tail;
    std::string_view next;
  };
  const Case cases[] = {
      {"covered to its tail", true, why::kProbeStart},
      {"feedback stopped short", false, why::kInsufficientEvidence},
  };
  for (const Case& c : cases) {
    Rig rig;
    const auto s = rig.leave_startup();
    ASSERT_EQ(s.reason, why::kProbeStart) << c.what;
    // Both rows report 5 of 10 packets covered, so the count does not decide the outcome. What
    // differs is whether the last covered send reaches the last send, at 300 ms.
    ProbeTally tally{
        .last_sent_at = kStart + 300ms, .sent_packets = 10, .covered_packets = 5, .probe_id = s.plan->probe_id};
    if (c.covered_to_tail) {
      tally.last_covered_sent_at = kStart + 300ms;
      tally.last_covered_at = kStart + 350ms;
    }
    rig.now += 2s;
    // Calls the timer path directly, not through `eval`, so the rig does not adopt the step's
    // rate. The rate is unchanged here, so the two still agree.
    const auto expired = rig.recovery.expire_desktop_inner(rig.now, tally, rig.rate);
    ASSERT_TRUE(expired) << c.what;
    EXPECT_EQ(expired->reason, why::kProbeInconclusive) << c.what;
    EXPECT_TRUE(expired->ended_probe) << c.what;
    EXPECT_EQ(rig.recovery.uncovered(), !c.covered_to_tail) << c.what;
    rig.now = rig.recovery.hold_until();
    // With everything caught up and no evidence, the machine may probe on an idle link. After an
    // uncovered probe it must not read that silence as a good sign.
    EXPECT_EQ(rig.eval(std::nullopt, {}, /*caught_up=*/true).reason, c.next) << c.what;
  }
}

TEST(Recovery, AProbeSeriesEndsInconclusiveAtItsSixteenthGroupOrItsTwentySecondDeadline) {
  struct Case {
    const char* what;
    Duration group_spacing;
    bool all_groups;
  };
  // At 310 ms sixteen groups take about 5 seconds, far from the deadline. At 1.9 s the evaluations
  // fall at 0.5 s, 2.4 s and so on, and the twelfth, at 21.4 s, is the first past 20 s. That
  // spacing also stays under the 2 seconds after which an unanswered probe expires.
  const Case cases[] = {
      {"groups 310 ms apart", 310ms, true},
      {"groups 1.9 s apart", 1900ms, false},
  };
  for (const Case& c : cases) {
    Rig rig({.probe_safety = true});
    auto s = rig.leave_startup();
    ASSERT_EQ(s.reason, why::kProbeStart) << c.what;
    ASSERT_TRUE(rig.recovery.probe_series()) << c.what;
    const std::uint32_t target = s.plan->rate_bps;
    rig.now += 500ms;  // the series' first evaluation waits 500 ms
    std::uint8_t groups = 1;
    while (s.reason == why::kProbeStart || s.reason == why::kProbeGroup) {
      ASSERT_TRUE(s.plan) << c.what;
      EXPECT_EQ(s.plan->rate_bps, target) << c.what;
      auto e = window(rig.now, 30);
      // Each group delivers the full target without loss, but over just 10 ms, so even sixteen add
      // up to 160 ms. This keeps the series undecided, neither confirmed nor rolled back.
      e.probe = ProbeEvidence{.delivered_bps = static_cast<double>(target),
                              .span_us = 10'000,
                              .received = 30,
                              .group_span_us = 10'000,
                              .probe_id = s.plan->probe_id};
      // Read before the evaluation, because `probe_group` returns 0 once the probe has ended.
      groups = rig.recovery.probe_group();
      s = rig.eval(e, covered(s.plan->probe_id));
      rig.now += c.group_spacing;
    }
    EXPECT_EQ(s.reason, why::kProbeInconclusive) << c.what;
    EXPECT_TRUE(s.ended_probe) << c.what;
    EXPECT_EQ(s.rate, kRate) << c.what;
    if (c.all_groups) {
      EXPECT_EQ(groups, Recovery::kSeriesGroups) << c.what;
    } else {
      EXPECT_LT(groups, Recovery::kSeriesGroups) << c.what;
      // The loop also advances the clock after the evaluation that ended the series, so one
      // spacing is taken off to get that evaluation's time.
      EXPECT_GE(rig.now - c.group_spacing, kStart + 20s) << c.what;
    }
  }
}

TEST(Recovery, TheStalePrecautionBacksOffOnceUntilACleanEvaluationRearmsIt) {
  struct Case {
    const char* what;
    bool enabled;
    std::vector<std::string_view> reasons;
  };
  const Case cases[] = {
      {"enabled", true, {why::kStaleBackoff, why::kHold, why::kHold}},
      {"disabled", false, {why::kStaleBackoff, why::kStaleBackoff, why::kStaleBackoff}},
  };
  for (const Case& c : cases) {
    // The switch under test is the sole one on. With it off the precaution is not limited, and
    // each of the three evaluations backs off again.
    Rig rig({.stale_response = c.enabled});
    rig.leave_startup();
    rig.now += 2s;
    rig.eval(std::nullopt);  // the first probe expires
    std::vector<std::string_view> reasons;
    std::uint32_t before = rig.rate;
    for (int i = 0; i < 3; ++i) {
      // The evaluations fall at 31, 32 and 33 s. Nothing clean has been seen since `kStart`, so
      // the link counts as stale at the first of them.
      rig.now = kStart + 31s + i * 1s;
      const auto s = rig.eval(window(rig.now, 40, 0, 20, rig.rate));  // 20 ms growth: weak, not congestion
      reasons.push_back(s.reason);
      // A bound, not an equality: the back-off may cut deeper than 0.85. `before` follows the
      // rate, so each repeated cut is measured against the one before it.
      if (s.reason == why::kStaleBackoff) EXPECT_LE(s.rate, 0.85 * before) << c.what;
      before = rig.rate;
    }
    EXPECT_EQ(reasons, c.reasons) << c.what;
  }
  // A second rig shows the way back: one evaluation with neither loss nor delay growth makes the
  // precaution available again.
  Rig rig({.stale_response = true});
  rig.leave_startup();
  rig.now += 2s;
  rig.eval(std::nullopt);
  rig.now = kStart + 31s;
  ASSERT_EQ(rig.eval(window(rig.now, 40, 0, 20, rig.rate)).reason, why::kStaleBackoff);
  EXPECT_TRUE(rig.recovery.precaution_consumed());
  rig.now += 1s;
  rig.eval(window(rig.now, 40, 0, 0, rig.rate));  // clean
  EXPECT_FALSE(rig.recovery.precaution_consumed());
}

TEST(Recovery, StartUpGrowsByHalfTheDeliveredRateAndNeverCutsTheRate) {
  struct Case {
    const char* what;
    double delivered;
    std::uint32_t ceiling;
    std::uint32_t rate;
  };
  // The target is 1.5 × the delivered rate: 2,000,000 gives 3,000,000 and 1,600,000 gives
  // 2,400,000. 1,000,000 would give 1,500,000, below the current rate, so the rate is held. The
  // last row's 3,000,000 is cut to its ceiling.
  const Case cases[] = {
      {"delivered as sent", kRate, kCeiling, 3'000'000},
      {"delivered 80 %", 0.8 * kRate, kCeiling, 2'400'000},
      {"delivered half: held, not cut to 1.5 Mbit/s", 0.5 * kRate, kCeiling, kRate},
      {"the ceiling caps it", kRate, 2'200'000, 2'200'000},
  };
  for (const Case& c : cases) {
    for (const bool game : {false, true}) {
      Recovery recovery(kStart, kRate, {});
      auto e = window(kStart + 1s, 30);
      // Delivery alone is lowered. The sent rates stay at the full rate, because a sender using
      // less than 80 % of it would end start-up.
      e.media_delivered_bps = e.delivered_bps = c.delivered;
      // Both lambdas are called on the spot and return the same pair type, which lets the
      // conditional expression bind either machine's result to the same two names.
      const auto [rate, reason] =
          game ? [&] {
            const auto g = recovery.update(e, kStart + 1s, kRate, c.ceiling);
            return std::pair{g.rate, g.reason};
          }()
               : [&] {
                   const auto d = recovery.update_desktop(e, kStart + 1s, kRate, c.ceiling, {}, false);
                   return std::pair{d.rate, d.reason};
                 }();
      EXPECT_EQ(reason, why::kStartupIncrease) << c.what << (game ? " (game)" : "");
      EXPECT_EQ(rate, c.rate) << c.what << (game ? " (game)" : "");
    }
  }
}

// Random evidence, tallies and caller cuts through both machines and every
// switch: a decrease never goes below the floor, a planned probe never
// exceeds the ceiling, back-off stays capped, and no probe outlives its
// 20-second series deadline by more than its 2-second life.
TEST(Recovery, RandomEvidenceKeepsTheFloorTheCeilingAndTheProbeLifetime) {
  // The fixed seed gives one build the same evidence each time, so a failure can be repeated.
  std::mt19937_64 random(20261231);
  // Yields 0 to n - 1, and n must not be zero. The calls that scale with the rate add 1, so that
  // the upper end is included.
  const auto pick = [&random](std::uint64_t n) { return random() % n; };
  for (int run = 0; run < 40; ++run) {
    const RecoverySwitches switches{
        .loss_probe_startup = pick(2) == 0, .probe_safety = pick(2) == 0, .stale_response = pick(2) == 0};
    Recovery recovery(kStart, kRate, switches);
    Instant now = kStart;
    std::uint32_t rate = kRate;
    std::optional<Instant> probe_since;
    for (int i = 0; i < 500; ++i) {
      now += std::chrono::milliseconds(50 + pick(600));
      if (pick(10) == 0) rate = std::max<std::uint32_t>(Recovery::kFloorBps, rate / 2);  // a caller's cut
      std::optional<DeliveryEvidence> e;
      if (pick(4) != 0) {
        const double r = static_cast<double>(pick(3 * rate + 1));
        e = window(now, pick(60), pick(8), static_cast<double>(pick(50)), r);
        e->media_delivered_bps = static_cast<double>(pick(3 * rate + 1));
        e->sparse = pick(5) == 0;
        if (pick(3) == 0) e->acked_bps = static_cast<double>(pick(3 * rate + 1));
        if (const auto id = recovery.probe_id(); id && pick(2) == 0) {
          e->probe = ProbeEvidence{.delivered_bps = static_cast<double>(pick(4 * rate + 1)),
                                   .span_us = static_cast<double>(pick(400'000)),
                                   .received = pick(60),
                                   .lost = pick(4),
                                   .delay_growth_ms = static_cast<double>(pick(20)),
                                   .group_span_us = static_cast<double>(pick(300'000)),
                                   .probe_id = *id};
          if (pick(2) == 0) e->probe->capacity_bps = static_cast<double>(pick(4 * rate + 1));
        }
      }
      ProbeTally tally;
      // A tally is filled in when a probe has an id, and then half the time; otherwise the machine
      // gets an empty one, as if nothing of the probe had been written.
      if (const auto id = recovery.probe_id(); id && pick(2) == 0) {
        tally = covered(*id);
        tally.covered_packets = pick(2) == 0 ? 10 : pick(10);
        tally.booked_bytes = pick(200'000);
      }
      // About one evaluation in eight goes to the game machine on the same object, so each machine
      // also meets state the other one left behind, a running probe included.
      const bool game = pick(8) == 0;
      std::uint32_t next = 0;
      std::string_view reason;
      if (game) {
        const auto g = recovery.update(e, now, rate, kCeiling);
        next = g.rate;
        reason = g.reason;
      } else {
        const auto s = recovery.update_desktop(e, now, rate, kCeiling, tally, pick(2) == 0);
        next = s.rate;
        reason = s.reason;
        if (s.plan) EXPECT_LE(s.plan->rate_bps, kCeiling);
        // The timer may fire straight after an evaluation. Its step is dropped, so the caller goes
        // on with the evaluation's rate.
        if (pick(3) == 0) (void)recovery.expire_desktop_inner(now, tally, rate);
      }
      if (reason == why::kCongestionBackoff || reason == why::kStaleBackoff) EXPECT_GE(next, Recovery::kFloorBps);
      // 16 s is the game-mode cap. Both machines share one back-off, so the desktop's 8 s cannot
      // be asserted here.
      EXPECT_LE(recovery.backoff(), 16s);
      if (!recovery.probe_running()) {
        probe_since.reset();
      } else if (!probe_since) {
        probe_since = now;
      }
      // 20 s of series and 2 s of life make 22 s. One clock step of at most 649 ms can pass before
      // the machine is asked again, hence 23 s.
      if (probe_since) EXPECT_LE(now - *probe_since, 23s) << run << "/" << i << ": " << reason;
      rate = std::max(next, Recovery::kFloorBps);
    }
  }
}

TEST(Recovery, ACallersCutDuringAProbeEndsItAtTheCallersRate) {
  Rig rig;
  const auto s = rig.leave_startup();
  ASSERT_EQ(s.reason, why::kProbeStart);
  rig.now += 100ms;
  // Cuts the rate to half of what the machine last returned, while the probe still runs. The
  // window below is clean, so the cut alone ends the probe.
  rig.rate = 1'000'000;
  const auto cut = rig.eval(window(rig.now, 30, 0, 0, rig.rate));
  EXPECT_EQ(cut.reason, why::kExternalBackoff);
  EXPECT_TRUE(cut.ended_probe);
  EXPECT_EQ(cut.rate, 1'000'000u);
  EXPECT_FALSE(rig.recovery.probe_running());
}

// The probe timer obeys the same rule: a cut made while the probe ran (the
// loss ladder stepping down between two evaluations) is not undone by the
// probe's expiry restoring the rate from before it.
TEST(Recovery, AProbeThatExpiresAfterTheCallersCutEndsAtTheCallersRate) {
  struct Case {
    const char* what;
    std::uint32_t caller;  // the caller's rate at the expiry; 0: unchanged since the probe started
    bool at_callers;
  };
  // The rate from before the probe is 2,000,000. A caller at 750,000 is below it and stands; one
  // at 4,000,000 is above it, and the probe still ends at 2,000,000.
  const Case cases[] = {
      {"cut while the probe ran", 750'000, true},
      {"unchanged", 0, false},
      {"raised meanwhile", 4'000'000, false},
  };
  for (const Case& c : cases) {
    Rig rig;
    const auto s = rig.leave_startup();
    ASSERT_EQ(s.reason, why::kProbeStart) << c.what;
    const std::uint32_t before = rig.rate;
    rig.now += 2s;
    const std::uint32_t caller = c.caller != 0 ? c.caller : before;
    // The empty tally gives the timer nothing to confirm or fail the probe with, so it can end
    // just as inconclusive.
    const auto expired = rig.recovery.expire_desktop_inner(rig.now, {}, caller);
    ASSERT_TRUE(expired) << c.what;
    EXPECT_EQ(expired->reason, why::kProbeInconclusive) << c.what;
    EXPECT_TRUE(expired->ended_probe) << c.what;
    EXPECT_EQ(expired->rate, c.at_callers ? caller : before) << c.what;
    EXPECT_FALSE(rig.recovery.probe_running()) << c.what;
  }
}

// The machine reads its three behaviour switches from the environment when it
// is made; each changes only what it names. Every row runs once with its
// switch on and once off, the other two off.
TEST(Recovery, EachSwitchFromTheEnvironmentChangesWhatItNames) {
  using Switch = platform::env::Switch<bool>;
  // One switch and one scenario. `observe` drives a fresh rig and reduces the outcome to a string,
  // which is compared with `with` or `without`.
  struct Case {
    const char* what;
    const Switch& on;
    std::function<std::string(Rig&)> observe;
    std::string with;
    std::string without;
  };
  const Case cases[] = {
      {"TAVRIC_NATIVE_LOSS_PROBE_STARTUP: 3 % loss during start-up", kLossProbeStartup,
       [](Rig& rig) {
         rig.now += 1s;
         // 1 lost of 31 is 3.2 %, well short of the 8 % that means congestion. It is enough to
         // stop start-up growth, and the switch decides whether the machine probes or holds.
         return std::string(rig.eval(window(rig.now, 30, 1)).reason);
       },
       std::string(why::kProbeStart), std::string(why::kHold)},
      {"TAVRIC_NATIVE_LOSS_PROBE_STARTUP: a caller's cut during start-up", kLossProbeStartup,
       [](Rig& rig) {
         rig.rate = kRate / 2;
         // No evidence is passed, so the halved rate is the one thing the machine can react to.
         rig.eval(std::nullopt);
         return std::string(rig.recovery.startup() ? "start-up" : "start-up over");
       },
       "start-up over", "start-up"},
      {"TAVRIC_NATIVE_PROBE_SAFETY: the first probe", kProbeSafety,
       [](Rig& rig) {
         const auto s = rig.leave_startup();
         if (s.reason != why::kProbeStart || !s.plan) return std::string(s.reason);
         if (rig.recovery.probe_series()) return std::string("series");
         // Dividing two durations gives a plain number, here the window's length in milliseconds.
         return "single of " + std::to_string((s.plan->end - s.plan->start) / 1ms) + " ms";
       },
       "series", "single of 300 ms"},
      {"TAVRIC_NATIVE_STALE_RESPONSE: a stale link's first back-off", kStaleResponse,
       [](Rig& rig) {
         rig.leave_startup();
         rig.now += 2s;
         rig.eval(std::nullopt);  // the first probe expires
         rig.now = kStart + 31s;
         const auto s = rig.eval(window(rig.now, 40, 0, 20, rig.rate));  // 20 ms growth: weak, not congestion
         return std::string(s.reason) + (rig.recovery.precaution_consumed() ? ", precaution used" : "");
       },
       std::string(why::kStaleBackoff) + ", precaution used", std::string(why::kStaleBackoff)},
  };
  for (const Case& c : cases) {
    for (const bool on : {true, false}) {
      // All three are forced off first, whatever the host's environment says. The row's override
      // comes last, so for its own switch it is the one in force, and the scopes unwind in reverse
      // order.
      Switch::ScopedOverride loss(kLossProbeStartup, false);
      Switch::ScopedOverride safety(kProbeSafety, false);
      Switch::ScopedOverride stale(kStaleResponse, false);
      Switch::ScopedOverride row(c.on, on);
      // Made after the overrides, because the machine takes its switches once, at construction.
      // Switching later would not reach it.
      Rig rig(RecoverySwitches::from_environment());
      EXPECT_EQ(c.observe(rig), on ? c.with : c.without) << c.what << (on ? " (on)" : " (off)");
    }
  }
}

}  // namespace
}  // namespace tavric_host::native_rtp_feedback::recovery_test
