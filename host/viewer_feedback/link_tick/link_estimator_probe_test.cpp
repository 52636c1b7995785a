// The link estimator's capacity probes and recovery cuts: what a probe
// confirms, what a cut spends, and every pass at the feedback's extremes.
#include "host/viewer_feedback/link_tick/link_estimator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/viewer_feedback/link_tick/testing/estimator_rig.h"
#include "platform/env/env.h"
#include "platform/log/testing/scoped_capture.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"

namespace tavric_host::link_tick::estimator_probes {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using namespace estimator_rig;  // NOLINT(google-build-using-namespace): the shared rig of these tests

// A book over a probe-capable data-channel link whose capacity passes are
// open; `answers`: the viewer receipts each probe window.
std::shared_ptr<ScriptedBook> probing_book(bool answers) {
  auto book = std::make_shared<ScriptedBook>();
  book->caps.set_dc_probe_capable(true);
  book->capacity_open = true;
  book->answers = answers;
  return book;
}

// A data-channel session held on its 6 Mbit/s bootstrap rung, whose first key
// never comes: once warm-up ends (10 s) capacity passes probe the next rung.
TEST(LinkEstimatorRun, AConfirmedProbeRaisesOneRung) {
  platform::env::ScopedVar promotion("TAVRIC_DC_STARTUP_PROMOTION", "1");
  platform::env::ScopedVar wt("TAVRIC_WT_CAPACITY_PROBE", std::nullopt);
  struct Case {
    const char* what;
    bool answers;
    std::uint32_t last_bps;
  };
  const std::vector<Case> cases = {
      {"the viewer receipts the probe", true, 12'000'000},
      {"no receipts: the probe ends without a raise", false, 6'000'000},
  };
  for (const Case& c : cases) {
    Logs logs;
    auto book = probing_book(c.answers);
    LinkEstimator est = LinkEstimator::create(book, {}, 24'000'000);
    run_estimator(book, est, 11s);
    ASSERT_FALSE(book->published.empty()) << c.what;
    EXPECT_EQ(book->published.back().bps, c.last_bps) << c.what;
    for (const auto& p : book->published) EXPECT_LE(p.bps, c.last_bps) << c.what;
    EXPECT_EQ(logs.count("WT capacity event probe=\"Started from_bps=6000000 to_bps=12000000"), 1U) << c.what;
    EXPECT_EQ(logs.count("ladder probe probe=\"Confirmed"), c.answers ? 1U : 0U) << c.what;
    // The row shows the window's seconds it judged (3 s of 24 Mbit/s each)
    // and whether the probed lanes reached their targets.
    for (const auto& l : logs.receiver()->lines()) {
      if (!l.starts_with("ladder probe")) continue;
      EXPECT_NE(l.find(R"(offered_kbps="[24000, 24000, 24000]" delivered_kbps="[24000, 24000, 24000]")"),
                std::string::npos)
          << l;
      EXPECT_TRUE(l.ends_with("at_target=true")) << l;
    }
    // The confirmed pass writes the ladder row of a capacity pass, never the budget row.
    EXPECT_EQ(logs.count("ladder step=1 rung_kbps=12000"), c.answers ? 1U : 0U) << c.what;
    EXPECT_EQ(logs.count("budget "), 0U) << c.what;
  }
}

// The first probe runs no train and ends inconclusive after 4 s; the lanes'
// first train then answers the second probe, and confirms it (the next probe
// may go on to the top rung).
TEST(LinkEstimatorRun, AProbeThatRanNoTrainLeavesTheNextOneToConfirm) {
  platform::env::ScopedVar promotion("TAVRIC_DC_STARTUP_PROMOTION", "1");
  platform::env::ScopedVar wt("TAVRIC_WT_CAPACITY_PROBE", std::nullopt);
  Logs logs;
  auto book = probing_book(true);
  book->unanswered_plans = 1;
  LinkEstimator est = LinkEstimator::create(book, {}, 24'000'000);
  run_estimator(book, est, 19s);
  EXPECT_EQ(logs.count("WT capacity event probe=\"Inconclusive bps=12000000 offered_pct=0\""), 1U);
  EXPECT_EQ(logs.count("ladder probe probe=\"Confirmed bps=12000000\""), 1U);
  const auto raised = std::find_if(book->published.begin(), book->published.end(),
                                   [](const ScriptedBook::Publication& p) { return p.bps == 12'000'000; });
  EXPECT_NE(raised, book->published.end());
}

// A link that carries 1.9 Mbit/s, its viewer answering each probe window after
// three capacity polls: probes towards 3 Mbit/s run all along and show the
// link's rate. The session never gets an allocation above what the link
// carries, on a full pass that finds a probe in flight as on any other.
TEST(LinkEstimatorRun, AProbeInFlightNeverRaisesTheAllocationAboveTheLink) {
  platform::env::ScopedVar promotion("TAVRIC_DC_STARTUP_PROMOTION", "1");
  platform::env::ScopedVar bootstrap("TAVRIC_DC_STARTUP_BOOTSTRAP_MBPS", "2");
  platform::env::ScopedVar wt("TAVRIC_WT_CAPACITY_PROBE", std::nullopt);
  Logs logs;
  auto book = probing_book(true);
  book->answer_after_polls = 3;
  book->link_bytes_per_s = 237'500;  // 1.9 Mbit/s
  LinkEstimator est = LinkEstimator::create(book, {}, 24'000'000);
  run_estimator(book, est, 41s);
  ASSERT_FALSE(book->published.empty());
  EXPECT_EQ(book->published.front().bps, 1'500'000U);
  // The window showed 1.9 Mbit/s of a 3 Mbit/s probe: a partial capacity.
  EXPECT_EQ(logs.count("ladder probe probe=\"Partial tier=Main capacity_bps=1900000 trial_bps=3000000\""), 1U);
  EXPECT_GE(logs.count("WT capacity event probe=\"Started from_bps=1900000 to_bps=3000000"), 2U);
  EXPECT_EQ(logs.count("ladder probe probe=\"Confirmed"), 0U);
  for (const auto& p : book->published) EXPECT_LE(p.bps, 1'900'000U);
  for (const auto& s : book->ladder_states) EXPECT_LE(s.rung_kbps, 1'900U);
  EXPECT_EQ(book->published.back().bps, 1'900'000U);
}

// The lane carried 200,000 bytes/s (1.6 Mbit/s) at the 24 Mbit/s top rung
// when its viewer discarded key 40; the request comes at 12 s, after warm-up.
TEST(LinkEstimatorRun, WebTransportRecoveryCutsBeforeArmingTheKey) {
  struct Case {
    const char* what;
    std::optional<quic_path::PathReading> path;
    bool moves_at_commit;
    std::optional<std::uint32_t> cut_to;  // the publication after the cut
    int armed;
  };
  const std::vector<Case> cases = {
      {"a clean 3-second path reading: exactly one rung", quic_path::PathReading{0, 0, 40'000, 20'000, 3'000'000},
       false, 12'000'000, 1},
      {"one lost packet: at least the rung at or below 80 %", quic_path::PathReading{1, 0, 40'000, 20'000, 3'000'000},
       false, 750'000, 1},
      {"the delivered key moved at commit: no cut, no arm", quic_path::PathReading{0, 0, 40'000, 20'000, 3'000'000},
       true, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    Logs logs;
    auto book = std::make_shared<ScriptedBook>();
    book->path = c.path;
    book->record_moves_at_commit = c.moves_at_commit;
    book->per_second = {250'000, 200'000};
    auto armed = std::make_shared<int>(0);
    LinkEstimator est = LinkEstimator::create(book, {}, 24'000'000);
    std::size_t before = 0;
    std::shared_ptr<std::optional<std::uint64_t>> revision;
    run_estimator(book, est, 13s, 12s, [&](ScriptedBook& b, LinkEstimator&) {
      const std::uint64_t at = b.wall_now_us() - 1'000;
      b.lane_records = DiscardLaneRecords{feedback::FullKey{500'000, 40, 9}, DiscardEvidence{9, at, 1, 40}, true, false,
                                          AnchoredRate{true, at, 200'000.0}};
      auto taken = std::make_unique<Request>(armed, DiscardEvidence{9, at, 1, 40});
      revision = taken->plan_revision;
      b.requests.push_back(std::move(taken));
      before = b.published.size();
      b.posted.notify_one();
    });
    EXPECT_EQ(*armed, c.armed) << c.what;
    EXPECT_EQ(book->committed, 0) << c.what << ": a request runs no pass";
    // The primary's cut is rate-only, and its plan generation goes with the key.
    EXPECT_EQ(book->rate_only_cuts, c.cut_to ? 1 : 0) << c.what;
    EXPECT_EQ(*revision, c.cut_to ? std::optional<std::uint64_t>(7) : std::nullopt) << c.what;
    if (c.cut_to) {
      ASSERT_EQ(book->published.size(), before + 1) << c.what;
      EXPECT_EQ(book->published.back().bps, *c.cut_to) << c.what;
      EXPECT_EQ(logs.count("WT recovery cut before key arm sid=0 epoch=1"), 1U) << c.what;
      EXPECT_FALSE(book->lane_records->discard.has_value()) << c.what << ": a record feeds one cut";
    } else {
      EXPECT_EQ(book->published.size(), before) << c.what;
      EXPECT_EQ(logs.count("WT cut before key dropped — the delivered key moved at commit"), 1U) << c.what;
    }
  }
}

TEST(LinkEstimatorRun, RecoveryRequestsThatDoNotCut) {
  struct Case {
    const char* what;
    std::optional<std::string> cut_switch;
    bool software;
    bool ledger;
    bool evidence;
    std::string row;
    int armed;
  };
  const std::vector<Case> cases = {
      {"cut before key switched off", "0", true, true, true,
       R"(WT cut before key withheld — armed ordinarily sid=0 epoch=1 reason="ineligible")", 1},
      {"a hardware producer", std::nullopt, false, true, true,
       R"(WT cut before key withheld — armed ordinarily sid=0 epoch=1 reason="ineligible")", 1},
      {"no lane ledger", std::nullopt, true, false, true,
       R"(WT cut before key dropped — no cut, no arm sid=0 epoch=1 reason="lane-ledger-unavailable")", 0},
      {"no discard evidence: armed at once", std::nullopt, true, true, false, "", 1},
  };
  for (const Case& c : cases) {
    platform::env::ScopedVar cut("TAVRIC_WT_CUT_BEFORE_KEY", c.cut_switch);
    Logs logs;
    auto book = std::make_shared<ScriptedBook>();
    book->software = c.software;
    auto armed = std::make_shared<int>(0);
    LinkEstimator est = LinkEstimator::create(book, {}, 24'000'000);
    std::size_t before = 0;
    run_estimator(book, est, 13s, 12s, [&](ScriptedBook& b, LinkEstimator&) {
      const std::uint64_t at = b.wall_now_us() - 1'000;
      if (c.ledger) {
        b.lane_records = DiscardLaneRecords{feedback::FullKey{500'000, 40, 9}, DiscardEvidence{9, at, 1, 40}, true,
                                            false, AnchoredRate{true, at, 200'000.0}};
      }
      b.requests.push_back(
          std::make_unique<Request>(armed, c.evidence ? std::optional(DiscardEvidence{9, at, 1, 40}) : std::nullopt));
      before = b.published.size();
      b.posted.notify_one();
    });
    EXPECT_EQ(*armed, c.armed) << c.what;
    EXPECT_EQ(book->published.size(), before) << c.what;
    if (!c.row.empty()) {
      EXPECT_EQ(logs.count(c.row), 1U) << c.what;
    }
  }
}

// A data-channel session owning its recovery budget, at the 24 Mbit/s top
// rung; its lanes carry 500,000 bytes/s (4 Mbit/s, 3.2 at 80 %).
// A cut while the first-key promotion is pending spends it: the key that
// arrives afterwards raises nothing.
TEST(LinkEstimatorRun, ACutSpendsThePendingPromotion) {
  platform::env::ScopedVar promotion("TAVRIC_DC_STARTUP_PROMOTION", "1");
  platform::env::ScopedVar budget("TAVRIC_DC_RECOVERY_BUDGET", "1");
  Logs logs;
  auto book = std::make_shared<ScriptedBook>();
  book->dc = true;
  book->caps.set_dc_probe_capable(true);
  // The bootstrap rung is 6 Mbit/s; the lanes carry 500,000 bytes/s, 3 Mbit/s at 80 %.
  auto armed = std::make_shared<int>(0);
  LinkEstimator est = LinkEstimator::create(book, {}, 24'000'000);
  run_estimator(book, est, 11s, 2s, [&](ScriptedBook& b, LinkEstimator&) {
    b.requests.push_back(std::make_unique<Request>(armed, std::nullopt));
    b.posted.notify_one();
    b.first_key = PromotionSignal{3'000'000, 3, 200'000, false, 9};  // would raise to 24 Mbit/s
  });
  EXPECT_EQ(*armed, 1);
  EXPECT_EQ(logs.count("owned DC recovery budget cut before key arm sid=0 epoch=1 source_gen=9 previous_bps=6000000 "
                       "budget_bps=3000000"),
            1U);
  EXPECT_EQ(logs.count("DC startup promotion: raise-only jump applied"), 0U);
  for (const auto& p : book->published) EXPECT_LE(p.bps, 6'000'000U);
}

TEST(LinkEstimatorRun, OwnedBudgetCutsAndReRunsAfterTheKeyHand) {
  platform::env::ScopedVar budget("TAVRIC_DC_RECOVERY_BUDGET", "1");
  struct Case {
    const char* what;
    int refusals;
    bool key_handed_after;  // before the pass at 15 s
    std::string row;
    std::optional<std::uint32_t> cut_to;
  };
  const std::vector<Case> cases = {
      {"cut before the key", 0, false, "owned DC recovery budget cut before key arm sid=0 epoch=1 source_gen=9",
       3'000'000},
      {"withheld, re-run once the key is handed", 1, true,
       "owned DC recovery budget cut re-run after key hand sid=0 epoch=1 source_gen=9", 3'000'000},
      {"withheld, the key never handed", 1, false,
       R"(owned DC recovery budget cut withheld sid=0 epoch=1 now_us=1000012000000 reason="allocation-ineligible")",
       std::nullopt},
  };
  for (const Case& c : cases) {
    Logs logs;
    auto book = std::make_shared<ScriptedBook>();
    book->dc = true;
    book->owned.refusals = c.refusals;
    auto armed = std::make_shared<int>(0);
    LinkEstimator est = LinkEstimator::create(book, {}, 24'000'000);
    run_estimator(book, est, 16s, 12s, [&](ScriptedBook& b, LinkEstimator&) {
      b.requests.push_back(std::make_unique<Request>(armed, std::nullopt));
      b.posted.notify_one();
      b.hand_after_parking = c.key_handed_after;
    });
    EXPECT_EQ(*armed, 1) << c.what << ": the key is armed whatever the cut";
    EXPECT_EQ(logs.count(c.row), 1U) << c.what;
    bool cut = false;
    for (const auto& p : book->published) cut = cut || (c.cut_to && p.bps == *c.cut_to);
    EXPECT_EQ(cut, c.cut_to.has_value()) << c.what;
    EXPECT_EQ(book->rate_only_cuts, 0) << c.what << ": an owned cut moves the frame rate with the bit rate";
  }
}

// Feedback at 0 and at the type maxima: every pass kind runs (capacity
// passes, a kick, a recovery cut) without overflow and without ending.
TEST(LinkEstimatorRun, HostileFeedbackNeverEndsTheEstimator) {
  constexpr std::uint64_t kTop64 = std::numeric_limits<std::uint64_t>::max();
  for (const bool maxima : {false, true}) {
    auto book = std::make_shared<ScriptedBook>();
    book->capacity_open = true;
    book->answers = true;
    PassEstimate est;
    const std::uint64_t v = maxima ? kTop64 : 0;
    est.signal.feedback_age_us = est.signal.queue_age_ms = est.signal.excess_queue_ms = v;
    est.signal.undelivered_bytes = est.signal.delivery_rate_bps = est.signal.received_age_us = v;
    est.signal.backlog_ms = est.signal.delivery_bytes_per_s = est.signal.frame_interval_us = v;
    est.signal.undelivered_ms = v;
    est.signal.enc_frames_total = est.signal.feedback_expected = est.signal.congestion_signals = v;
    est.signal.cap_rung = maxima ? std::numeric_limits<std::size_t>::max() : 0;
    est.painted_age_us = est.ack_age_ms = v;
    est.rfid = maxima ? std::numeric_limits<std::uint32_t>::max() : 0;
    est.frames = maxima ? std::numeric_limits<std::uint32_t>::max() : 0;
    est.evidence_us = v;
    book->hostile = est;
    book->per_second = {v, v};
    book->sample = GateSample{v, v};
    book->path = quic_path::PathReading{v, v, v, v, v};
    auto armed = std::make_shared<int>(0);
    LinkEstimator est_task = LinkEstimator::create(book, {}, std::numeric_limits<std::uint32_t>::max());
    const auto ended = run_estimator(book, est_task, 60s, 12s, [&](ScriptedBook& b, LinkEstimator& e) {
      b.lane_records = DiscardLaneRecords{feedback::FullKey{v, 40, 9}, DiscardEvidence{9, b.wall_now_us(), 1, 40}, true,
                                          false, AnchoredRate{true, b.wall_now_us(), maxima ? 1e300 : 0.0}};
      b.requests.push_back(std::make_unique<Request>(armed, DiscardEvidence{9, b.wall_now_us(), 1, 40}));
      b.posted.notify_one();
      e.kick->notify_one();
    });
    // Only the watchdogs may end it, and only on the ages they judge.
    if (maxima) {
      ASSERT_TRUE(ended.has_value());
      EXPECT_EQ(ended->why, "client ACKs stalled");
    } else {
      EXPECT_EQ(ended, std::nullopt);
    }
    EXPECT_EQ(*armed, 1) << maxima;
    EXPECT_FALSE(book->published.empty()) << maxima;
  }
}

TEST(LinkEstimatorRun, TierSelectionRunsOnFullPassesOutsideGameMode) {
  for (const bool game : {false, true}) {
    auto book = std::make_shared<ScriptedBook>();
    book->game->set(game);
    book->capacity_open = true;  // capacity passes run too, without tier selection
    LinkEstimator est = LinkEstimator::create(book, {}, 24'000'000);
    run_estimator(book, est, 21s);
    // Full passes after warm-up: 15 s and 20 s.
    EXPECT_EQ(book->tier_inputs.size(), game ? 0U : 2U) << game;
    if (!game) {
      EXPECT_EQ(book->tier_inputs.front().window_secs, 10U);
      EXPECT_EQ(book->tier_inputs.front().budget_bps, 24'000'000U);
    }
    // Seeded at the start (a software producer may have its keys cut), then
    // set by the two full passes after warm-up.
    ASSERT_EQ(book->allocator_tiers.size(), 3U) << game;
    EXPECT_EQ(book->allocator_tiers.front(), game ? std::nullopt : std::optional(media_core::ladder::Tier::Main))
        << game;
    ASSERT_EQ(book->ladder_states.size(), 3U) << game;
    EXPECT_EQ(book->ladder_states.front(), (LadderStateUpdate{0, 6, 24'000, 24'000, std::nullopt, false})) << game;
  }
}

}  // namespace
}  // namespace tavric_host::link_tick::estimator_probes
