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

namespace tavric_host::link_tick {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

using namespace estimator_rig;  // NOLINT(google-build-using-namespace): the shared rig of these tests

TEST(LinkEstimatorRun, WarmUpHoldsTheStartRungThenTheLadderSteps) {
  Logs logs;
  auto book = std::make_shared<ScriptedBook>();
  LinkEstimator est = LinkEstimator::create(book, {}, 24'000'000);
  // Passes at 5 s and 10 s warm up; the kick at 12 s republishes without a
  // pass; the pass at 15 s steps the ladder.
  int committed_at_kick = -1;
  std::size_t published_at_kick = 0;
  const auto ended = run_estimator(book, est, 16s, 12s, [&](ScriptedBook& b, LinkEstimator& e) {
    committed_at_kick = b.committed;
    published_at_kick = b.published.size();
    e.kick->notify_one();
  });
  EXPECT_EQ(ended, std::nullopt);
  const auto lines = logs.receiver()->lines();
  std::vector<std::string> rows;
  for (const auto& l : lines) {
    if (l.starts_with("ladder warm-up") || l.starts_with("lane set changed")) rows.push_back(l);
  }
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "ladder warm-up (holding startup rung) warmup=1 rfid=42 excess_ms=0",
                      "ladder warm-up (holding startup rung) warmup=0 rfid=42 excess_ms=0",
                      "lane set changed — allocation rederived lanes=2 rung_kbps=24000",
                  }));
  // Start, two warm-up passes, the kick, one full pass.
  ASSERT_EQ(book->published.size(), 5U);
  EXPECT_EQ(published_at_kick, 3U);
  EXPECT_EQ(committed_at_kick, 0);  // warm-up and the kick commit nothing
  EXPECT_EQ(book->committed, 1);
  for (const auto& p : book->published) EXPECT_TRUE(p.live);
  EXPECT_EQ(book->published[0].bps, 24'000'000U);
  EXPECT_EQ(book->reconciled, 5);
  EXPECT_FALSE(est.reaped->load());
  // The full pass's rows, its custody over the last 10 s, and one physical
  // cost row per slow tick (5, 10 and 15 s).
  EXPECT_EQ(logs.count("ladder step=0 rung_kbps=24000 chroma=true"), 1U);
  EXPECT_EQ(logs.count(R"(budget limiter="none" link_hdr_pct=0)"), 1U);
  EXPECT_EQ(book->custody, (std::vector<PassWindow>{{1'000'005, 1'000'015}}));
  EXPECT_EQ(book->physical_cost_rows, 3);
}

// A session on the native path under its own congestion controller runs
// the native policy runner in place of the tick: every publication carries
// the native rates, the ladder never warms up or steps, and a controller that
// cannot come up reaps the session. An ordinary session publishes none.
TEST(LinkEstimatorRun, ASelectedNativeSessionRunsTheNativeRunnerInPlaceOfTheTick) {
  Logs logs;
  auto book = std::make_shared<ScriptedBook>();
  auto activation = native_googcc_root::Activation::make();
  TickShared shared;
  shared.chroma_live->store(true);
  shared.chroma_permit->store(true);
  LinkEstimator est = LinkEstimator::create(book, shared, 24'000'000, SelectedNative{activation, 8'000'000});
  const auto ended = run_estimator(book, est, 30s, 12s, [&](ScriptedBook&, LinkEstimator&) {
    activation->set_failed("native GoogCC requires an Actor Desktop session");
  });
  EXPECT_EQ(ended, EstimatorEnd{"selected native controller unavailable"});
  EXPECT_TRUE(est.reaped->load());
  // The start and the passes at 5 and 10 s.
  EXPECT_EQ(book->published.size(), 3U);
  EXPECT_EQ(book->native_published, std::vector<NativeRates>(3, NativeRates{24'000'000, 8'000'000, 60, true}));
  EXPECT_EQ(book->committed, 0) << "nothing commits before the controller is up";
  EXPECT_EQ(book->physical_cost_rows, 2);
  EXPECT_TRUE(book->ladder_states.empty());
  EXPECT_EQ(book->rate_evidence, 0);
  for (const auto& l : logs.receiver()->lines()) EXPECT_FALSE(l.starts_with("ladder")) << l;

  auto ordinary = std::make_shared<ScriptedBook>();
  LinkEstimator tick = LinkEstimator::create(ordinary, {}, 24'000'000);
  EXPECT_EQ(run_estimator(ordinary, tick, 11s), std::nullopt);
  EXPECT_EQ(ordinary->published.size(), 3U);
  EXPECT_TRUE(ordinary->native_published.empty());
  EXPECT_EQ(ordinary->rate_evidence, 1);
}

// A session that starts on a capped link (recorded: the data-channel page
// reconnected 6 s into a 2 Mbit/s cap and its new estimator started at the
// 24 Mbit/s top rung, 4,030 ms undelivered at the second warm-up pass). The
// escape leaves warm-up at the first pass whose estimate shows the link
// cannot carry the rung, and that same pass steps the ladder to what the
// link delivers; below 2.5 s undelivered it takes a lane's overload signal.
// A full pass's rows: the lanes' queues in debug form (none: "[]"), the
// encoder's times in ms, and the pacer's row only while a pacer publishes.
TEST(LinkEstimatorRun, FullPassRowsCarryQueuesEncoderTimesAndALivePacer) {
  for (const bool live_pacer : {false, true}) {
    SCOPED_TRACE(live_pacer);
    Logs logs;
    auto book = std::make_shared<ScriptedBook>();
    book->encode_latency = 12'500;
    if (live_pacer) {
      book->pacer = PacerReading{900, 3, 4'096, 70, 0};
      book->queues.push_back(SctpTickDiagnostic{.sid = 2, .epoch = 1, .physical_owner = 9, .buffered_bytes = 300});
    }
    LinkEstimator est = LinkEstimator::create(book, {}, 24'000'000);
    (void)run_estimator(book, est, 16s, 12s, [](ScriptedBook&, LinkEstimator&) {});
    std::string ladder;
    for (const auto& l : logs.receiver()->lines()) {
      if (l.starts_with("ladder step=")) ladder = l;
    }
    ASSERT_FALSE(ladder.empty());
    EXPECT_NE(ladder.find(live_pacer ? R"(sctp_queues="[SctpTickDiagnostic { sid: 2, epoch: 1, physical_owner: 9, )"
                                     : R"(sctp_queues="[]")"),
              std::string::npos)
        << ladder;
    EXPECT_NE(ladder.find(R"(local_pending_ms="None")"), std::string::npos) << ladder;
    EXPECT_EQ(logs.receiver()->count("budget limiter="), 1U);
    bool enc_ms = false;
    for (const auto& l : logs.receiver()->lines())
      enc_ms = enc_ms || (l.starts_with("budget") && l.ends_with("enc_ms=12.5"));
    EXPECT_TRUE(enc_ms);
    EXPECT_EQ(logs.receiver()->count("dc pacer rate_kbps=900 slept_ms=3 bucket_bytes=4096 paced_kb=70 age_ms="),
              live_pacer ? 1U : 0U);
  }
}

// Where the session's ladder starts: the top rung, the data-channel
// bootstrap rung under promotion, the chain ladder's WebTransport start-up
// bootstrap rung, and a first-key budget's rung whenever it is the lower one
// (24 Mbit/s top: 24, 12, 6, 3, 1.5, 0.75 and 0.4 Mbit/s rungs; a first key
// over a 240 ms round trip fits the 0.4 Mbit/s rung, over 1 ms the top one).
TEST(LinkEstimatorRun, TheStartRungFollowsTheBootstrapAndFirstKeySettings) {
  struct Case {
    const char* what;
    std::optional<std::string> promotion, wt_bootstrap, wt_mbps, first_key, rtt_ms;
    std::uint32_t start_bps;
  };
  const Case cases[] = {
      {"no setting", {}, {}, {}, {}, {}, 24'000'000},
      {"data-channel promotion", "1", {}, {}, {}, {}, 6'000'000},
      {"WebTransport bootstrap", {}, "1", "3", {}, {}, 3'000'000},
      {"the WebTransport bootstrap wins over promotion", "1", "1", "12", {}, {}, 12'000'000},
      {"a lower first-key rung wins", {}, "1", "3", "1", "240", 400'000},
      {"a higher first-key rung does not", {}, "1", "3", "1", "1", 3'000'000},
      {"a first-key budget alone", {}, {}, {}, "1", "240", 400'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::env::ScopedVar promotion("TAVRIC_DC_STARTUP_PROMOTION", c.promotion);
    platform::env::ScopedVar wt("TAVRIC_WT_STARTUP_BOOTSTRAP", c.wt_bootstrap);
    platform::env::ScopedVar wt_mbps("TAVRIC_WT_STARTUP_BOOTSTRAP_MBPS", c.wt_mbps);
    platform::env::ScopedVar first_key("TAVRIC_DC_FIRST_KEY_BUDGET", c.first_key);
    platform::env::ScopedVar rtt("TAVRIC_DC_FIRST_KEY_RTT_MS", c.rtt_ms);
    auto book = std::make_shared<ScriptedBook>();
    LinkEstimator est = LinkEstimator::create(book, {}, 24'000'000);
    run_estimator(book, est, 1s);
    ASSERT_FALSE(book->published.empty());
    EXPECT_EQ(book->published.front().bps, c.start_bps);
    EXPECT_EQ(book->rate_evidence, 1);
  }
}

// The viewer turning a probe capability on wakes a full pass, which logs the
// data-channel physical cost as a slow tick's pass does.
TEST(LinkEstimatorRun, ACapabilityWakeIsAFullPassWithItsPhysicalCostRow) {
  auto book = std::make_shared<ScriptedBook>();
  LinkEstimator est = LinkEstimator::create(book, {}, 24'000'000);
  run_estimator(book, est, 9s, 7s, [](ScriptedBook& b, LinkEstimator&) { b.caps.set_dc_probe_capable(true); });
  // The slow tick at 5 s, then the capability at 7 s.
  EXPECT_EQ(book->physical_cost_rows, 2);
}

TEST(LinkEstimatorRun, ColdStartOverloadLeavesWarmUpAtTheFirstPass) {
  struct Case {
    const char* name;
    std::uint64_t undelivered_ms;
    std::uint64_t congestion_signals;
    bool acks_moving;
    bool escapes;
  };
  const Case cases[] = {
      {"4 s undelivered", 4'030, 0, true, true},
      {"under 2.5 s with a lane's overload signal", 900, 3, true, true},
      {"under 2.5 s without one", 900, 0, true, false},
      {"acknowledgements at a standstill", 4'030, 0, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Logs logs;
    auto book = std::make_shared<ScriptedBook>();
    book->undelivered_ms = k.undelivered_ms;
    book->congestion_signals = k.congestion_signals;
    book->acks_moving = k.acks_moving;
    book->at_frame_floor = true;
    book->delivery_bytes_per_s = 250'000;  // the 2 Mbit/s cap
    book->link_bytes_per_s = 250'000;
    LinkEstimator est = LinkEstimator::create(book, {}, 24'000'000);
    run_estimator(book, est, 6s);
    if (!k.escapes) {
      EXPECT_EQ(logs.count("cold-start overload"), 0U);
      EXPECT_EQ(logs.count("ladder warm-up (holding startup rung) warmup=1"), 1U);
      EXPECT_EQ(book->published.back().bps, 24'000'000U);
      continue;
    }
    EXPECT_EQ(logs.count("cold-start overload — leaving warm-up early excess_ms=" + std::to_string(k.undelivered_ms) +
                         " deliv_kbps=2000 rung_kbps=24000"),
              1U);
    EXPECT_EQ(logs.level_of("cold-start overload"), platform::log::Level::warn);
    EXPECT_EQ(logs.count("ladder warm-up"), 0U);
    // 80 % of the 2 Mbit/s delivered: the 1.5 Mbit/s rung, at the 5 s pass.
    EXPECT_EQ(logs.count("ladder step=4 rung_kbps=1500"), 1U);
    EXPECT_EQ(book->published.back().bps, 1'500'000U);
  }
}

TEST(LinkEstimatorRun, AckStallReapsAtTheEndOfAFullPass) {
  auto book = std::make_shared<ScriptedBook>();
  book->undelivered_ms = 12'000;
  LinkEstimator est = LinkEstimator::create(book, {}, 24'000'000);
  Logs logs;
  // Warm-up at 5 s and 10 s; three stalled full passes at 15, 20 and 25 s.
  const auto ended = run_estimator(book, est, 60s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->why, "client ACKs stalled");
  EXPECT_TRUE(est.reaped->load());
  EXPECT_EQ(book->committed, 3);
  // Unacknowledged for over 10 s: those publications do not count for ceilings.
  EXPECT_FALSE(book->published.back().live);
  EXPECT_EQ(logs.count("ladder watchdog: client ACKs stalled"), 1U);
}

// A data-channel recovery that never showed current-source media, with
// nothing else to exhaust it: the session's end is announced on its outbox.
// The recovery appears once `exhausted_after` has passed.
struct ExhaustedSourcePlans final : DcSourcePlanBook {
  explicit ExhaustedSourcePlans(rt::Instant after) : exhausted_after(after) {}
  std::uint64_t session_identity() override { return 7; }
  std::optional<DcPayloadCapacityView> payload_capacity() override { return std::nullopt; }
  bool active_trial() override { return false; }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> live_lanes() override { return {{0, 1}}; }
  std::optional<DcSourcePlanView> source_plan(std::uint32_t) override {
    ++walks;
    if (rt::now() < exhausted_after) return DcSourcePlanView{40, std::nullopt, {}};
    return DcSourcePlanView{40, DcSourceRecoveryView{7, 3, true, true, std::nullopt, {}, exhausted_after}, {}};
  }
  bool lane_admitted(std::uint32_t, std::uint32_t) override { return true; }
  void stamp_pending(std::uint32_t, std::uint64_t, std::uint64_t, rt::Instant) override {}
  std::optional<rt::Instant> take_pending(std::uint32_t, std::uint64_t, std::uint64_t) override { return std::nullopt; }
  bool claim_window_present(std::uint32_t, std::uint64_t) override { return true; }
  bool retire_after_withheld(std::uint32_t, std::uint64_t, std::uint64_t) override { return false; }
  std::uint8_t exhaust_source_claim(std::uint32_t, std::uint64_t, rt::Instant) override { return 2; }
  std::uint8_t exhaust_trial(std::uint32_t, std::uint64_t, std::uint64_t) override { return 255; }
  bool outbox_available() override { return true; }
  bool outbox_drained() override { return true; }
  bool announce_session_end(std::string_view) override { return true; }
  std::uint64_t wall_now_us() override { return 1'000'000'000; }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> rate_seconds(std::uint64_t, std::uint64_t) override {
    return {};
  }
  std::vector<std::uint64_t> lane_inputs_us() override { return {}; }
  std::uint64_t latest_activity_us() override { return 0; }
  bool observe_dc_service(bool, rt::Instant) override { return false; }
  void reconcile_published_service(std::uint64_t) override {}
  rt::Instant exhausted_after;
  int walks = 0;
};

// The walk runs before every wait and before every pass; the reason it
// yields ends the estimator at once, warm-up or not, and marks it reaped.
TEST(LinkEstimatorRun, AnExhaustedSourceRecoveryReapsEvenDuringWarmUp) {
  for (const bool during_warmup : {true, false}) {
    SCOPED_TRACE(during_warmup ? "during warm-up" : "after warm-up");
    auto book = std::make_shared<ScriptedBook>();
    ExhaustedSourcePlans plans(rt::Instant::max());
    book->plans = &plans;
    LinkEstimator est = LinkEstimator::create(book, {}, 24'000'000);
    Logs logs;
    const rt::Duration at = during_warmup ? 7s : 17s;
    const auto ended = run_estimator(book, est, 60s, at,
                                     [&plans](ScriptedBook&, LinkEstimator&) { plans.exhausted_after = rt::now(); });
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->why, kDcSourceExhausted);
    EXPECT_TRUE(est.reaped->load());
    EXPECT_GE(plans.walks, 2);
    EXPECT_EQ(logs.count("DC recovery announced session end before reaping"), 1U);
    // Nothing passed after the walk that reaped: the ladder held warm-up or stepped up to it.
    EXPECT_EQ(logs.count("ladder warm-up (holding startup rung)"), during_warmup ? 1U : 2U);
  }
}

TEST(LinkEstimatorRun, AHiddenSessionWarnsOnceAndNeverSteps) {
  auto book = std::make_shared<ScriptedBook>();
  book->is_hidden = true;
  book->undelivered_ms = 12'000;  // would reap if a pass ran
  LinkEstimator est = LinkEstimator::create(book, {}, 24'000'000);
  Logs logs;
  EXPECT_EQ(run_estimator(book, est, 3600s), std::nullopt);
  EXPECT_EQ(logs.count("ladder: no measurable lane — session hidden or every live lane is admission-withheld "
                       "hidden=true live_lanes=2 visible_lanes=2"),
            1U);
  // A page the person hid is an ordinary session: not a warning.
  EXPECT_EQ(logs.level_of("ladder: no measurable lane"), platform::log::Level::info);
  EXPECT_EQ(book->committed, 0);
  EXPECT_EQ(book->published.size(), 1U);  // the start's only
}

// A session that ends withholds its lanes for the one pass before its tick
// stops: one pass without a measurable lane is not said, the second is.
TEST(LinkEstimatorRun, OnePassWithoutAMeasurableLaneIsNotSaid) {
  for (const auto& [run_for, said] : {std::pair{6300ms, 0U}, std::pair{6500ms, 1U}}) {
    SCOPED_TRACE(run_for.count());
    auto book = std::make_shared<ScriptedBook>();
    book->capacity_open = true;
    LinkEstimator est = LinkEstimator::create(book, {}, 24'000'000);
    Logs logs;
    (void)run_estimator(book, est, run_for, 6100ms, [](ScriptedBook& b, LinkEstimator&) { b.measured.clear(); });
    EXPECT_EQ(logs.count("ladder: no measurable lane"), said);
  }
}

// Two hours of a session nobody can measure, with feedback at the type
// maxima throughout and capacity passes every 200 ms: the line comes once
// per stretch without a measurable lane (hidden, then every live lane
// withheld from measurement), a single pass with measured lanes between
// them re-arms it, nothing steps or reaps while unmeasurable, and a session
// with no live lane at all never warns.
TEST(LinkEstimatorRun, AnHourUnmeasurableWarnsOncePerStretchWhateverTheFeedback) {
  constexpr std::uint64_t kTop64 = std::numeric_limits<std::uint64_t>::max();
  PassEstimate hostile;
  hostile.signal.feedback_age_us = hostile.signal.undelivered_ms = hostile.signal.delivery_bytes_per_s = kTop64;
  hostile.signal.backlog_ms = hostile.signal.queue_age_ms = hostile.signal.received_age_us = kTop64;
  hostile.painted_age_us = hostile.ack_age_ms = kTop64;
  hostile.evidence_us = kTop64;
  hostile.rfid = std::numeric_limits<std::uint32_t>::max();
  const std::string_view warn = "ladder: no measurable lane — session hidden or every live lane is admission-withheld";
  struct Warned {
    std::size_t hidden = 0;    // "hidden=true live_lanes=2 visible_lanes=2"
    std::size_t withheld = 0;  // "hidden=false live_lanes=2 visible_lanes=0"
  };
  const auto run = [&](bool with_live_lanes) {
    Logs logs;
    auto book = std::make_shared<ScriptedBook>();
    book->is_hidden = true;
    book->hostile = hostile;
    book->capacity_open = true;
    if (!with_live_lanes) book->live.clear();
    LinkEstimator est = LinkEstimator::create(book, {}, 24'000'000);
    std::size_t published_hidden = 0;
    int committed_hidden = -1;
    rt::Runtime runtime = rt::Runtime::virtual_time();
    const bool ended = runtime.block_on([](std::shared_ptr<ScriptedBook> b, LinkEstimator* e, std::size_t* published,
                                           int* committed) -> rt::Task<bool> {
      b->started = rt::now();
      auto handle = rt::spawn(std::move(e->task));
      co_await rt::sleep(3600s + 100ms);  // between passes
      *published = b->published.size();
      *committed = b->committed;
      // Visible with plain feedback for one full pass, then every live
      // lane withheld from measurement for another hour.
      b->is_hidden = false;
      b->hostile.reset();
      co_await rt::sleep(5s);
      b->measured.clear();
      co_await rt::sleep(3600s);
      const bool finished = handle.is_finished();
      handle.abort();
      (void)co_await std::move(handle);
      co_return finished;
    }(book, &est, &published_hidden, &committed_hidden));
    EXPECT_FALSE(ended) << "only the watchdogs end an estimator";
    EXPECT_FALSE(est.reaped->load());
    EXPECT_EQ(committed_hidden, 0) << "no full pass while hidden";
    EXPECT_EQ(published_hidden, 1U) << "the start's publication only";
    Warned w;
    for (const auto& e : logs.receiver()->events()) {
      if (!e.payload.starts_with(warn)) continue;
      // Hidden is the person's doing (info); lanes withheld on a visible page are a warning.
      const bool hidden = e.payload.ends_with("hidden=true live_lanes=2 visible_lanes=2");
      EXPECT_EQ(e.level, hidden ? platform::log::Level::info : platform::log::Level::warn);
      w.hidden += e.payload.ends_with("hidden=true live_lanes=2 visible_lanes=2") ? 1 : 0;
      w.withheld += e.payload.ends_with("hidden=false live_lanes=2 visible_lanes=0") ? 1 : 0;
    }
    EXPECT_EQ(logs.count(warn), w.hidden + w.withheld) << "every warning names its stretch";
    return w;
  };
  const Warned live = run(true);
  EXPECT_EQ(live.hidden, 1U);
  EXPECT_EQ(live.withheld, 1U);
  const Warned none = run(false);
  EXPECT_EQ(none.hidden + none.withheld, 0U);
}

TEST(LinkEstimatorRun, PromotionArmsAtTheBootstrapRungAndRaisesOnTheFirstKey) {
  platform::env::ScopedVar promotion("TAVRIC_DC_STARTUP_PROMOTION", "1");
  platform::env::ScopedVar bootstrap("TAVRIC_DC_STARTUP_BOOTSTRAP_MBPS", "6");
  auto book = std::make_shared<ScriptedBook>();
  book->caps.set_dc_probe_capable(true);
  TickShared shared;
  shared.chroma_permit->store(true);
  LinkEstimator est = LinkEstimator::create(book, shared, 24'000'000);
  Logs logs;
  // At 7 s the first key arrives having carried 1,500,000 bytes/s (12 Mbit/s).
  const auto ended = run_estimator(book, est, 11s, 7s, [](ScriptedBook& b, LinkEstimator&) {
    b.first_key = PromotionSignal{1'500'000, 3, 200'000, false, 9};
  });
  EXPECT_EQ(ended, std::nullopt);
  EXPECT_EQ(logs.count("DC startup promotion: lazily armed — controller demoted to the bootstrap rung "
                       "bootstrap_kbps=6000 first_probe=\"skip-hold\" warmup=2"),
            1U);
  EXPECT_EQ(logs.count("DC startup promotion: raise-only jump applied new_kbps=12000 e2e_rate_bytesps=1500000"), 1U);
  // The pass that promoted ended warm-up: one warm-up row only (at 5 s).
  EXPECT_EQ(logs.count("ladder warm-up (holding startup rung)"), 1U);
  ASSERT_GE(book->published.size(), 3U);
  EXPECT_EQ(book->published[0].bps, 6'000'000U);
  EXPECT_EQ(book->published.back().bps, 12'000'000U);
  EXPECT_FALSE(shared.chroma_permit->load());  // closed when promotion armed
}

TEST(LinkEstimatorRun, ChromaWaitsForTheStartupGate) {
  platform::env::ScopedVar promotion("TAVRIC_DC_STARTUP_PROMOTION", "1");
  platform::env::ScopedVar frames("TAVRIC_DC_STARTUP_CHROMA_FRAMES", "10");
  platform::env::ScopedVar fresh("TAVRIC_DC_STARTUP_CHROMA_FRESH_MS", "60000");
  auto book = std::make_shared<ScriptedBook>();
  book->caps.set_dc_probe_capable(true);
  book->first_key = PromotionSignal{3'000'000, 3, 200'000, false, 9};  // 24 Mbit/s: back to the top
  TickShared shared;
  LinkEstimator est = LinkEstimator::create(book, shared, 24'000'000);
  // Full passes at 10 s (waiting → counting) and 15 s (5 frames: still counting).
  book->sample = GateSample{kWallStart, 100};
  run_estimator(book, est, 16s, 12s, [](ScriptedBook& b, LinkEstimator&) {
    b.sample = GateSample{b.wall_now_us(), 105};
  });
  EXPECT_FALSE(shared.chroma_permit->load());

  auto open_book = std::make_shared<ScriptedBook>();
  open_book->caps.set_dc_probe_capable(true);
  open_book->first_key = book->first_key;
  open_book->sample = GateSample{kWallStart, 100};
  TickShared open_shared;
  LinkEstimator opened = LinkEstimator::create(open_book, open_shared, 24'000'000);
  run_estimator(open_book, opened, 16s, 12s, [](ScriptedBook& b, LinkEstimator&) {
    b.sample = GateSample{b.wall_now_us(), 110};
  });
  EXPECT_TRUE(open_shared.chroma_permit->load());
}

}  // namespace
}  // namespace tavric_host::link_tick
