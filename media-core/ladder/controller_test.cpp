#include "media-core/ladder/controller.h"

#include <gtest/gtest.h>

#include <array>
#include <iterator>
#include <optional>
#include <vector>

namespace media_core::ladder {
namespace {

// A link that is healthy for step-up in both plain and desktop ticks.
LinkSignal healthy_link() {
  LinkSignal s;
  s.feedback_age_us = 100'000;
  s.ack_advanced = true;
  s.user_active = true;
  s.frame_interval_us = 16'666;
  return s;
}

// Overloaded at the frame-rate floor with congestion reported: a desktop tick
// steps down at once.
LinkSignal congested_link(std::uint64_t frames) {
  LinkSignal s = healthy_link();
  s.frame_interval_us = 100'000;
  s.enc_frames_total = frames;
  s.congestion_signals = 1;
  return s;
}

std::vector<RateSecond> seconds(std::initializer_list<std::uint64_t> bytes) {
  std::vector<RateSecond> out;
  for (const auto b : bytes) out.push_back({b, b});
  return out;
}

TEST(BuildLadder, RungsBelowTheTop) {
  EXPECT_EQ(build_ladder(20'000'000),
            (std::vector<std::uint32_t>{20'000'000, 12'000'000, 6'000'000, 3'000'000, 1'500'000, 750'000, 400'000}));
  EXPECT_EQ(build_ladder(6'000'000), (std::vector<std::uint32_t>{6'000'000, 3'000'000, 1'500'000, 750'000, 400'000}));
  EXPECT_EQ(build_ladder(300'000), (std::vector<std::uint32_t>{300'000}));
}

TEST(DesktopJumpRate, LastThreeSecondsNetOfUndelivered) {
  const auto r = seconds({9'000'000, 300, 600, 900});
  EXPECT_EQ(desktop_jump_rate_from(0, 0, r), (std::pair<std::uint64_t, std::uint64_t>{600, 600}));
  EXPECT_EQ(desktop_jump_rate_from(0, 900, r), (std::pair<std::uint64_t, std::uint64_t>{300, 300}));
  EXPECT_EQ(desktop_jump_rate_from(1000, 0, r), (std::pair<std::uint64_t, std::uint64_t>{1000, 600}));
  // Fewer than three seconds still divide by three; none give 0.
  EXPECT_EQ(desktop_jump_rate_from(0, 0, seconds({300})).second, 100u);
  EXPECT_EQ(desktop_jump_rate_from(0, 0, {}).second, 0u);
  EXPECT_EQ(desktop_jump_rate_from(0, 5000, r).second, 0u);
}

TEST(ProbeEventText, VariantThenFieldsInOrder) {
  EXPECT_EQ(probe_event_text(ProbeNone{}), "None");
  EXPECT_EQ(probe_event_text(ProbeStarted{3'000'000, 6'000'000, Tier::Main, true}),
            "Started from_bps=3000000 to_bps=6000000 tier=Main restrained=true");
  EXPECT_EQ(probe_event_text(ProbePartial{Tier::Av1, 4, 5}), "Partial tier=Av1 capacity_bps=4 trial_bps=5");
  EXPECT_EQ(probe_event_text(ProbeFailed{7, "congestion"}), "Failed bps=7 why=congestion");
}

TEST(LadderController, PlainTicksClimbEverySecondHealthyTickThenEveryThird) {
  LadderController c(LadderConfig{}, 20'000'000, 6);
  std::vector<std::size_t> steps;
  for (int i = 0; i < 10; ++i) {
    c.tick(healthy_link());
    EXPECT_FALSE(c.trial().has_value());
    steps.push_back(c.step());
  }
  // Two up moves raise the flap score to 2, after which three ticks are needed.
  EXPECT_EQ(steps, (std::vector<std::size_t>{6, 5, 5, 4, 4, 4, 3, 3, 3, 2}));
}

// Starts a desktop trial from 3 Mbit/s to 6 Mbit/s on a 12 Mbit/s ladder.
LadderController start_trial_at_6m(ProbeEvent* started) {
  LadderController c(LadderConfig{}, 12'000'000, 2);
  const auto rates = seconds({400'000, 400'000, 400'000});
  EXPECT_TRUE(
      std::holds_alternative<ProbeNone>(c.tick_desktop_with_local_queue(healthy_link(), rates, true, {}).second));
  *started = c.tick_desktop_with_local_queue(healthy_link(), rates, true, {}).second;
  return c;
}

TEST(LadderController, DesktopTrialConfirmsAtNinetyPercentOfThreeSeconds) {
  struct Case {
    std::uint64_t third_second;
    bool confirms;
  };
  // A = (6,000,000 / 8) × 270 / 100 = 2,025,000 bytes over three seconds.
  for (const Case c : {Case{675'000, true}, Case{674'999, false}}) {
    ProbeEvent started;
    LadderController ladder = start_trial_at_6m(&started);
    EXPECT_EQ(started, ProbeEvent(ProbeStarted{3'000'000, 6'000'000, Tier::Main, false}));
    ASSERT_TRUE(ladder.trial().has_value());
    EXPECT_EQ(ladder.trial()->hold_ticks, 2u);
    EXPECT_EQ(ladder.trial()->required_good_ticks, 0u);
    EXPECT_EQ(ladder.decision(false, false, false).bps, 6'000'000u);

    // The first two seconds of the trial only fill the window, however large.
    auto [d1, e1] = ladder.tick_desktop_with_local_queue(healthy_link(), seconds({675'000, 675'000}), true, {});
    EXPECT_TRUE(std::holds_alternative<ProbeNone>(e1));
    EXPECT_EQ(d1.rung, 1u);

    auto [d2, e2] = ladder.tick_desktop_with_local_queue(healthy_link(), seconds({c.third_second}), true, {});
    if (c.confirms) {
      EXPECT_EQ(e2, ProbeEvent(ProbeConfirmed{6'000'000}));
      EXPECT_EQ(ladder.step(), 1u);
      EXPECT_EQ(d2.bps, 6'000'000u);
    } else {
      EXPECT_FALSE(std::holds_alternative<ProbeConfirmed>(e2)) << probe_event_text(e2);
      EXPECT_EQ(ladder.step(), 2u);
    }
    EXPECT_TRUE(d2.rung_changed);
    EXPECT_FALSE(ladder.trial().has_value());
  }
}

// A low rung whose encoder offers less than the rung (its frame rate decimated) is left once the link carried what
// it offered for three seconds, as a rung filled is; a resting desktop or a link that lost a tenth of it is not.
TEST(LadderController, AQuietSourceTheLinkCarriesStartsATrial) {
  struct Case {
    const char* what;
    std::uint64_t offered;    // each second
    std::uint64_t delivered;  // each second
    bool starts;
  };
  // At the 750 kbit/s rung: need = 750,000 / 8 × 3 × 90 / 100 = 253,125 bytes over three seconds; half of three
  // seconds at the rung 140,625. The first case is a capped session's seconds after the lift (about 500 kbit/s).
  const Case cases[] = {
      {"a quiet source, carried", 62'500, 62'500, true},
      {"the rung filled", 84'375, 84'375, true},
      {"exactly half the rung, carried", 46'875, 46'875, true},
      {"just under half: resting", 46'874, 46'874, false},
      {"a still desktop", 0, 0, false},
      {"89 % carried", 62'500, 55'625, false},
  };
  for (const Case& k : cases) {
    LadderController c(LadderConfig{}, 12'000'000, 4);
    const std::vector<RateSecond> rates(3, RateSecond{k.offered, k.delivered});
    const auto first = c.tick_desktop_with_local_queue(healthy_link(), rates, true, {}).second;
    EXPECT_TRUE(std::holds_alternative<ProbeNone>(first)) << k.what;
    const auto second = c.tick_desktop_with_local_queue(healthy_link(), rates, true, {}).second;
    if (k.starts) {
      EXPECT_EQ(second, ProbeEvent(ProbeStarted{750'000, 1'500'000, Tier::Main, false})) << k.what;
    } else {
      EXPECT_TRUE(std::holds_alternative<ProbeNone>(second)) << k.what << ": " << probe_event_text(second);
    }
  }
}

TEST(LadderController, TrialSoonAfterAStepDownIsRestrained) {
  LadderController c(LadderConfig{}, 12'000'000, 1);
  auto [down, ev] = c.tick_desktop_with_local_queue(congested_link(10), {}, false, {});
  EXPECT_EQ(c.step(), 2u);
  EXPECT_TRUE(down.rung_changed);
  const auto rates = seconds({400'000, 400'000, 400'000});
  c.tick_desktop_with_local_queue(healthy_link(), rates, true, {});
  const auto started = c.tick_desktop_with_local_queue(healthy_link(), rates, true, {}).second;
  EXPECT_EQ(started, ProbeEvent(ProbeStarted{3'000'000, 6'000'000, Tier::Main, true}));
  ASSERT_TRUE(c.trial().has_value());
  EXPECT_EQ(c.trial()->hold_ticks, 5u);
  EXPECT_EQ(c.trial()->required_good_ticks, 5u);
}

TEST(LadderController, TrialFailsOnCongestionAndBacksOff) {
  ProbeEvent started;
  LadderController c = start_trial_at_6m(&started);
  auto [d, e] = c.tick_desktop_with_local_queue(congested_link(5), {}, true, {});
  EXPECT_EQ(e, ProbeEvent(ProbeFailed{6'000'000, "congestion"}));
  EXPECT_EQ(c.trial_backoff(), 4u);
  EXPECT_TRUE(d.rung_changed);
}

// Recorded at a 2 Mbit/s cap on the data-channel page: 1.5 Mbit/s carried
// (1,518 kbit/s delivered, 107 ms undelivered) until a trial at 3 Mbit/s
// filled the link (820 ms undelivered, 1,609 kbit/s delivered). The trial's
// end takes the rate back to 1.5 Mbit/s; the same tick used to step down to
// 750 kbit/s as well, so every trial failed under the cap cost a rung the
// link carried. A step that still overloads goes down on the next tick.
TEST(LadderController, TrialFailedOnCongestionFallsBackToTheStepItStartedFrom) {
  LadderController c(LadderConfig{}, 24'000'000, 4);
  const auto carried = seconds({190'000, 190'000, 190'000});
  ProbeEvent started;
  for (int i = 0; i < 3 && !std::holds_alternative<ProbeStarted>(started); ++i) {
    started = c.tick_desktop_with_local_queue(healthy_link(), carried, true, {}).second;
  }
  ASSERT_EQ(started, ProbeEvent(ProbeStarted{1'500'000, 3'000'000, Tier::Main, false}));

  LinkSignal over = healthy_link();
  over.frame_interval_us = 100'000;
  over.enc_frames_total = 500;
  over.undelivered_ms = 820;
  over.undelivered_bytes = 190'800;
  over.delivery_bytes_per_s = 201'125;
  const auto filled = seconds({240'000, 190'000, 200'000});
  const auto [failed, e] = c.tick_desktop_with_local_queue(over, filled, true, {});
  EXPECT_EQ(e, ProbeEvent(ProbeFailed{3'000'000, "congestion"}));
  EXPECT_EQ(c.step(), 4u);
  EXPECT_EQ(failed.bps, 1'500'000u);
  EXPECT_TRUE(failed.rung_changed);

  // Still overloaded at the step the trial fell back to: down it goes.
  over.enc_frames_total = 600;
  const auto [down, none] = c.tick_desktop_with_local_queue(over, filled, true, {});
  EXPECT_TRUE(std::holds_alternative<ProbeNone>(none));
  EXPECT_EQ(c.step(), 5u);
  EXPECT_EQ(down.bps, 750'000u);
}

// Recorded on the same page when the cap came during a trial from 12 to
// 24 Mbit/s: 3,381 kbit/s delivered, far below the 12 Mbit/s step, so the
// failing tick steps down to what the link delivers at once.
TEST(LadderController, TrialFailedUnderANewCapStillStepsToTheDeliveredRate) {
  LadderController c(LadderConfig{}, 24'000'000, 1);
  const auto carried = seconds({1'500'000, 1'500'000, 1'500'000});
  ProbeEvent started;
  for (int i = 0; i < 3 && !std::holds_alternative<ProbeStarted>(started); ++i) {
    started = c.tick_desktop_with_local_queue(healthy_link(), carried, true, {}).second;
  }
  ASSERT_EQ(started, ProbeEvent(ProbeStarted{12'000'000, 24'000'000, Tier::Main, false}));
  LinkSignal over = healthy_link();
  over.frame_interval_us = 100'000;
  over.enc_frames_total = 500;
  over.undelivered_ms = 382;
  over.undelivered_bytes = 196'608;
  over.delivery_bytes_per_s = 422'625;
  over.congestion_signals = 2;
  const auto [d, e] = c.tick_desktop_with_local_queue(over, seconds({422'625, 422'625, 422'625}), true, {});
  EXPECT_EQ(e, ProbeEvent(ProbeFailed{24'000'000, "congestion"}));
  // 80 % of 3.38 Mbit/s: the 1.5 Mbit/s rung.
  EXPECT_EQ(c.step(), 4u);
  EXPECT_EQ(d.bps, 1'500'000u);
}

// Three seconds that keep a 3 Mbit/s step (or anything below) healthy.
constexpr std::array<RateSecond, 3> kSteady = {RateSecond{.offered_bytes = 400'000, .delivered_bytes = 400'000},
                                               RateSecond{.offered_bytes = 400'000, .delivered_bytes = 400'000},
                                               RateSecond{.offered_bytes = 400'000, .delivered_bytes = 400'000}};

// Healthy desktop ticks (no trial running) until one starts a trial: how many
// it took, 0 when none did within `limit`.
int ticks_until_trial(LadderController& c, ProbeEvent* started = nullptr, int limit = 20) {
  for (int i = 1; i <= limit; ++i) {
    const ProbeEvent e = c.tick_desktop_with_local_queue(healthy_link(), kSteady, true, {}).second;
    if (std::holds_alternative<ProbeStarted>(e)) {
      if (started != nullptr) *started = e;
      return i;
    }
  }
  return 0;
}

// A running trial fails at once on congestion, on feedback that is missing
// or not younger than 2 s, or on more than 1 s of backlog; each failure
// doubles the up streak the next trial waits for, never beyond 4.
TEST(LadderController, TrialFailuresBackOffToAtMostFourTicks) {
  struct Case {
    const char* name;
    LinkSignal signal;
    const char* why;  // nullptr: the trial carries on
  };
  LinkSignal no_feedback = healthy_link();
  no_feedback.feedback_age_us = 0;
  LinkSignal stale = healthy_link();
  stale.feedback_age_us = 2'000'000;
  LinkSignal nearly_stale = healthy_link();
  nearly_stale.feedback_age_us = 1'999'999;
  LinkSignal backlog = healthy_link();
  backlog.backlog_ms = 1'001;
  LinkSignal backlog_at_limit = healthy_link();
  backlog_at_limit.backlog_ms = 1'000;
  const Case cases[] = {
      {"congestion", congested_link(5), "congestion"},
      {"no feedback at all", no_feedback, "feedback stale"},
      {"feedback 2 s old", stale, "feedback stale"},
      {"feedback just under 2 s old", nearly_stale, nullptr},
      {"backlog of 1,001 ms", backlog, "backlog past freshness"},
      {"backlog of 1,000 ms", backlog_at_limit, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    LadderController c(LadderConfig{}, 12'000'000, 2);
    if (k.why == nullptr) {
      ASSERT_EQ(ticks_until_trial(c), 2);
      const auto [d, e] = c.tick_desktop_with_local_queue(k.signal, {}, false, {});
      EXPECT_TRUE(std::holds_alternative<ProbeNone>(e)) << probe_event_text(e);
      EXPECT_TRUE(c.trial().has_value());
      continue;
    }
    // The first trial waits the initial 2 ticks, every later one 4.
    for (const int wait : {2, 4, 4}) {
      ProbeEvent started;
      ASSERT_EQ(ticks_until_trial(c, &started), wait) << "trial backoff " << c.trial_backoff();
      const std::uint32_t trial_bps = std::get<ProbeStarted>(started).to_bps;
      const auto [d, e] = c.tick_desktop_with_local_queue(k.signal, {}, true, {});
      EXPECT_EQ(e, ProbeEvent(ProbeFailed{trial_bps, k.why})) << probe_event_text(e);
      EXPECT_TRUE(d.rung_changed);
      EXPECT_FALSE(c.trial().has_value());
      EXPECT_EQ(c.trial_backoff(), 4u);
    }
  }
}

// A trial that ends its hold having offered 90 % of three seconds at the
// trial rate (2,025,000 bytes at 6 Mbit/s) without it being delivered has
// failed, and backs off like any failure; offering less is inconclusive.
TEST(LadderController, OfferedButNotDeliveredBacksOffToAtMostFour) {
  struct Case {
    std::uint64_t third_offered;
    ProbeEvent concluded;
    std::uint32_t backoff;
  };
  const Case cases[] = {
      {675'000, ProbeFailed{6'000'000, "offered but not delivered"}, 4},
      // 2,024,999 × 100 / (3 × 750,000)
      {674'999, ProbeInconclusive{6'000'000, 89}, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.third_offered);
    LadderController c(LadderConfig{}, 12'000'000, 2);
    for (const int wait : {2, static_cast<int>(k.backoff), static_cast<int>(k.backoff)}) {
      ASSERT_EQ(ticks_until_trial(c), wait);
      const std::vector<RateSecond> first_two{{675'000, 0}, {675'000, 0}};
      const std::vector<RateSecond> third{{k.third_offered, 0}};
      EXPECT_TRUE(std::holds_alternative<ProbeNone>(
          c.tick_desktop_with_local_queue(healthy_link(), first_two, true, {}).second));
      const auto [d, e] = c.tick_desktop_with_local_queue(healthy_link(), third, true, {});
      EXPECT_EQ(e, k.concluded) << probe_event_text(e);
      EXPECT_TRUE(d.rung_changed);
      EXPECT_EQ(c.trial_backoff(), k.backoff);
      EXPECT_EQ(c.step(), 2u);
    }
  }
}

// A trial from 3 to 6 Mbit/s that ends its hold with a clean three seconds
// (delivered at least 90 % of offered, offered at least 90 % of three seconds
// at 3 Mbit/s) above the current rate settles at that capacity: C = clean
// bytes × 8 / 3.
TEST(LadderController, PartialTrialClampsToTheCleanThreeSeconds) {
  struct Case {
    std::uint64_t offered, delivered;  // each of the first two seconds
    std::uint64_t third_offered, third_delivered;
    ProbeEvent concluded;
    std::optional<std::uint32_t> clamp;
  };
  const Case cases[] = {
      {500'000, 500'000, 500'000, 500'000, ProbePartial{Tier::Main, 4'000'000, 6'000'000}, 4'000'000},
      {375'000, 375'000, 375'001, 375'001, ProbePartial{Tier::Main, 3'000'002, 6'000'000}, 3'000'002},
      // 1,125,000 clean bytes are exactly 3 Mbit/s: nothing above the step.
      {375'000, 375'000, 375'000, 375'000, ProbeInconclusive{6'000'000, 50}, std::nullopt},
      // Just under the trial rate's 2,025,000 bytes.
      {675'000, 675'000, 674'999, 674'999, ProbePartial{Tier::Main, 5'399'997, 6'000'000}, 5'399'997},
      // Delivered exactly 90 % of offered is still clean: min(1,500,000, 1,350,000).
      {500'000, 450'000, 500'000, 450'000, ProbePartial{Tier::Main, 3'600'000, 6'000'000}, 3'600'000},
      {500'000, 449'999, 500'000, 450'000, ProbeInconclusive{6'000'000, 66}, std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.offered << "/" << k.delivered << " " << k.third_offered << "/"
                                      << k.third_delivered);
    LadderController c(LadderConfig{}, 12'000'000, 2);
    ASSERT_EQ(ticks_until_trial(c), 2);
    const std::vector<RateSecond> first_two{{k.offered, k.delivered}, {k.offered, k.delivered}};
    const std::vector<RateSecond> third{{k.third_offered, k.third_delivered}};
    c.tick_desktop_with_local_queue(healthy_link(), first_two, true, {});
    const auto [d, e] = c.tick_desktop_with_local_queue(healthy_link(), third, true, {});
    EXPECT_EQ(e, k.concluded) << probe_event_text(e);
    EXPECT_TRUE(d.rung_changed);
    EXPECT_EQ(c.capacity_clamp_bps(), k.clamp);
    EXPECT_EQ(c.step(), 2u);  // the 3 M rung: the first at or below any C under 6 M
    EXPECT_EQ(c.budget_bps(), k.clamp.value_or(3'000'000));
    EXPECT_EQ(c.up_streak(), k.clamp ? 1u : 0u);
    EXPECT_EQ(c.flap_score(), 0u);  // settling on the rung below the trial is no up move
  }
}

// Without rate evaluation a trial learns nothing: it ends inconclusive in its
// third such tick.
TEST(LadderController, IdleTrialEndsInItsThirdTick) {
  LadderController c(LadderConfig{}, 12'000'000, 2);
  ASSERT_EQ(ticks_until_trial(c), 2);
  struct Step {
    ProbeEvent event;
    bool running;
  };
  const Step steps[] = {{ProbeNone{}, true}, {ProbeNone{}, true}, {ProbeInconclusive{6'000'000, 0}, false}};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(::testing::Message() << "idle tick " << i + 1);
    const auto [d, e] = c.tick_desktop_with_local_queue(healthy_link(), kSteady, false, {});
    EXPECT_EQ(e, steps[i].event) << probe_event_text(e);
    EXPECT_EQ(c.trial().has_value(), steps[i].running);
    EXPECT_EQ(d.rung_changed, !steps[i].running);
    EXPECT_EQ(d.rung, steps[i].running ? 1u : 2u);
  }
  EXPECT_EQ(c.trial_backoff(), 2u);
}

// The first step-up after start-up: SkipHold starts on the first healthy
// tick, TargetTop aims at the cap rung; the next trial is an ordinary one.
TEST(LadderController, StartupFirstProbe) {
  struct Case {
    const char* name;
    StartupFirstProbe first;
    std::size_t cap;
    int wait;
    std::uint32_t to_bps;
  };
  // Rungs 20 M, 12 M, 6 M, 3 M, 1.5 M, 750 k, 400 k; start-up at 750 k.
  const Case cases[] = {
      {"ordinary", StartupFirstProbe::Ordinary, 1, 2, 1'500'000},
      {"skip hold", StartupFirstProbe::SkipHold, 1, 1, 1'500'000},
      {"target top, cap 12 M", StartupFirstProbe::TargetTop, 1, 2, 12'000'000},
      {"target top, cap 20 M", StartupFirstProbe::TargetTop, 0, 2, 20'000'000},
      {"target top, cap the next rung", StartupFirstProbe::TargetTop, 4, 2, 1'500'000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    LadderController c(LadderConfig{}, 20'000'000, 3);
    c.arm_startup(5, k.first);  // start-up ends below where the ladder began
    ASSERT_EQ(c.step(), 5u);
    LinkSignal s = healthy_link();
    s.cap_rung = k.cap;
    ProbeEvent started = ProbeNone{};
    int wait = 0;
    for (int i = 1; i <= 5 && wait == 0; ++i) {
      const ProbeEvent e = c.tick_desktop_with_local_queue(s, kSteady, true, {}).second;
      if (std::holds_alternative<ProbeStarted>(e)) {
        started = e;
        wait = i;
      }
    }
    EXPECT_EQ(wait, k.wait);
    EXPECT_EQ(started, ProbeEvent(ProbeStarted{750'000, k.to_bps, Tier::Main, false})) << probe_event_text(started);
    EXPECT_EQ(c.startup_armed(), false);
    // End it unjudged; the next trial waits its up streak and aims one rung up.
    for (int i = 0; i < 3; ++i) c.tick_desktop_with_local_queue(s, kSteady, false, {});
    ASSERT_FALSE(c.trial().has_value());
    ProbeEvent next = ProbeNone{};
    wait = 0;
    for (int i = 1; i <= 5 && wait == 0; ++i) {
      const ProbeEvent e = c.tick_desktop_with_local_queue(s, kSteady, true, {}).second;
      if (std::holds_alternative<ProbeStarted>(e)) {
        next = e;
        wait = i;
      }
    }
    EXPECT_EQ(wait, 2);
    EXPECT_EQ(next, ProbeEvent(ProbeStarted{750'000, 1'500'000, Tier::Main, false})) << probe_event_text(next);
  }
}

TEST(LadderController, CooldownStepsDownAgainOnlyPastThreeSecondsOfBacklog) {
  struct Case {
    bool desktop;
    std::uint64_t undelivered_ms;
    std::size_t step_after;
  };
  for (const Case k : {Case{true, 3'000, 2}, Case{true, 3'001, 3}, Case{false, 9'000, 2}}) {
    LadderController c(LadderConfig{}, 12'000'000, 1);
    c.tick_desktop_with_local_queue(congested_link(10), {}, false, {});
    ASSERT_EQ(c.step(), 2u);
    LinkSignal s = congested_link(20);
    s.congestion_signals = 0;
    s.undelivered_ms = k.undelivered_ms;
    if (k.desktop) {
      c.tick_desktop_with_local_queue(s, {}, false, {});
    } else {
      c.tick(s);
    }
    EXPECT_EQ(c.step(), k.step_after) << k.desktop << " " << k.undelivered_ms;
  }
}

TEST(LadderController, MeasuredCongestionStepsDownDespiteTheFlapHold) {
  LadderController c(LadderConfig{}, 20'000'000, 6);
  // Climb and fall to raise the flap score to 4 (down hold 4).
  for (int i = 0; i < 4; ++i) c.tick(healthy_link());
  ASSERT_EQ(c.step(), 4u);
  std::uint64_t frames = 1;
  LinkSignal over = congested_link(frames);
  over.congestion_signals = 0;
  over.undelivered_ms = 700;
  for (int i = 0; i < 3; ++i) {
    over.enc_frames_total = ++frames;
    c.tick(over);
  }
  ASSERT_GE(c.flap_score(), 2u);
  const std::size_t before = c.step();
  c.tick(healthy_link());
  c.tick(healthy_link());
  // One overloaded desktop tick with congestion reported is enough.
  c.tick_desktop_with_local_queue(congested_link(++frames), {}, false, {});
  EXPECT_EQ(c.step(), before + 1);
}

TEST(LadderController, CodecFollowsRateWithDebounceBack) {
  struct Step {
    std::size_t cap;
    LadderCodec codec;
    bool chroma;
    bool changed;
  };
  // Rungs 3 M, 1.5 M, 750 k, 400 k.
  LadderController c(LadderConfig{}, 3'000'000, 0);
  LinkSignal s;
  s.pin_cap = true;
  s.av1_capable = s.av1_allowed = true;
  const std::vector<Step> table = {
      {0, LadderCodec::H264, true, false},  // 3 M stays H.264
      {1, LadderCodec::Av1, false, true},   // 1.5 M switches at once
      {0, LadderCodec::Av1, false, false},  // back to 3 M: first tick waits
      {0, LadderCodec::H264, true, true},   // second tick switches
  };
  for (const Step& t : table) {
    s.cap_rung = t.cap;
    const LadderDecision d = c.tick(s);
    EXPECT_EQ(d.codec, t.codec);
    EXPECT_EQ(d.chroma_allowed, t.chroma);
    EXPECT_EQ(d.codec_changed, t.changed);
    EXPECT_EQ(d.codec_changed_again, t.changed);
  }
  // 2 Mbit/s keeps whatever is pending.
  LadderController mid(LadderConfig{}, 2'000'000, 1);
  s.cap_rung = 1;
  EXPECT_EQ(mid.tick(s).codec, LadderCodec::Av1);
  s.cap_rung = 0;
  EXPECT_EQ(mid.tick(s).codec, LadderCodec::Av1);
  EXPECT_EQ(mid.tick(s).codec, LadderCodec::Av1);
  s.av1_allowed = false;
  mid.tick(s);
  EXPECT_EQ(mid.tick(s).codec, LadderCodec::H264);
}

TEST(LadderController, CapMovesTheStep) {
  LadderController c(LadderConfig{}, 12'000'000, 3);
  LinkSignal s;
  s.pin_cap = true;
  s.cap_rung = 1;
  const LadderDecision up = c.tick(s);
  EXPECT_EQ(c.step(), 1u);
  EXPECT_TRUE(up.rung_changed);
  EXPECT_EQ(up.bps, 6'000'000u);
  // Without the pin a cap only ever lowers the step.
  s.pin_cap = false;
  s.cap_rung = 4;
  EXPECT_TRUE(c.tick(s).rung_changed);
  EXPECT_EQ(c.step(), 4u);
  s.cap_rung = 0;
  EXPECT_FALSE(c.tick(s).rung_changed);
  EXPECT_EQ(c.step(), 4u);
}

TEST(LadderController, FirstKeyPromotionIsSpentByTheFirstCall) {
  LadderController none(LadderConfig{}, 20'000'000, 5);
  EXPECT_EQ(none.promote_first_key(800'000), std::nullopt);  // not armed
  none.arm_startup(3, StartupFirstProbe::Ordinary);
  EXPECT_EQ(none.promote_first_key(0), std::nullopt);
  EXPECT_TRUE(none.first_key_promoted());
  EXPECT_EQ(none.promote_first_key(800'000), std::nullopt);
  EXPECT_EQ(none.step(), 5u);

  LadderController c(LadderConfig{}, 20'000'000, 5);
  c.arm_startup(3, StartupFirstProbe::Ordinary);
  // 800,000 bytes/s = 6.4 Mbit/s: the 6 M rung.
  EXPECT_EQ(c.promote_first_key(800'000), 6'000'000u);
  EXPECT_EQ(c.step(), 2u);
}

TEST(LadderController, RecoveryCutNeverRaisesTheRate) {
  LadderController c(LadderConfig{}, 12'000'000, 2);
  EXPECT_FALSE(c.recovery_cut(1));
  EXPECT_FALSE(c.recovery_cut(99));
  EXPECT_TRUE(c.recovery_cut(4));
  EXPECT_EQ(c.step(), 4u);
  EXPECT_EQ(c.since_down(), 0u);
  EXPECT_EQ(c.reclimb_shadow_ticks(), 8u);
}

}  // namespace
}  // namespace media_core::ladder
