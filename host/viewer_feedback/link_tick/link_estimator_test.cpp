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

#include "platform/env/env.h"
#include "platform/log/testing/scoped_capture.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"

namespace tavric_host::link_tick {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

constexpr std::uint64_t kWallStart = 1'000'000'000'000;

// The owned budget's view of one measured lane (0, 1) carrying 500,000
// bytes/s, whose handed key 40 (600,000 bytes) the chain's evidence proves.
struct ScriptedOwned final : OwnedCutInputs {
  int refusals = 0;  // the next budget-eligibility answers that refuse
  OwnedLaneRecords lane{feedback::FullKey{600'000, 40, 9}, std::nullopt, AnchoredRate{true, 0, 500'000.0}};
  bool dc_bound() override { return true; }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> measured_lanes() override { return {{0, 1}}; }
  std::optional<OwnedLaneRecords> lane_records(std::uint32_t, std::uint32_t) override { return lane; }
  bool budget_eligible(std::uint32_t, std::uint64_t) override { return refusals > 0 ? refusals-- == 0 : true; }
  std::optional<key_budget::KeyEvidence> key_evidence(std::uint32_t, std::uint32_t fid, std::uint64_t gen) override {
    return key_budget::KeyEvidence{"avc1", lane.handed->key_bytes, gen, fid, 1920, 1080, 77};
  }
  std::optional<std::uint32_t> target_key_budget(std::uint32_t) override { return 77; }
};

// A session the test scripts: two measured lanes, a viewer that acknowledges
// at once, and a record of every publication.
struct ScriptedBook final : TickBook {
  rt::Instant started{};  // set when the run starts
  // What only the diagnostic rows read.
  std::optional<PacerReading> pacer;
  std::vector<SctpTickDiagnostic> queues;
  std::uint64_t encode_latency = 0;
  std::optional<PacerReading> dc_pacer() override { return pacer; }
  std::vector<SctpTickDiagnostic> sctp_queues(std::uint64_t /*now_us*/) override { return queues; }
  std::uint64_t encode_latency_us() override { return encode_latency; }
  bool is_hidden = false;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> live{{0, 1}, {2, 1}};
  std::vector<std::pair<std::uint32_t, std::uint32_t>> measured{{0, 1}, {2, 1}};
  std::uint64_t undelivered_ms = 0;
  std::uint64_t painted_age_us = 10'000;
  // The delivered rate, the lanes' overload signals and whether their
  // acknowledgements move, as every assembly reports them.
  std::uint64_t delivery_bytes_per_s = 0;
  std::uint64_t congestion_signals = 0;
  bool acks_moving = false;
  bool at_frame_floor = false;
  int reads = 0;
  // The viewer's probe capabilities (set `set_dc_probe_capable` before the run).
  feedback::ProbeCapabilities caps;
  std::optional<PromotionSignal> first_key;
  std::optional<GateSample> sample;
  struct Publication {
    std::uint32_t bps;
    bool live;
    bool operator==(const Publication&) const = default;
  };
  std::vector<Publication> published;
  int committed = 0;
  int reconciled = 0;
  media_core::ladder::RateSecond per_second{3'000'000, 3'000'000};  // 24 Mbit/s

  // Recovery: the lane (0, 1) whose viewer's decoder discarded key 40.
  rt::Notify posted;
  std::vector<std::unique_ptr<TickRecovery>> requests;
  bool software = true;
  std::optional<DiscardLaneRecords> lane_records;
  std::optional<quic_path::PathReading> path;
  bool record_moves_at_commit = false;
  int commits = 0;

  // Capacity: off unless a test opens it; a viewer that answers every probe
  // window in full at the probed rate when `answers` is set.
  rt::Notify evidence;
  bool capacity_open = false;
  bool answers = false;
  // The plan the tick set, read back by the scripted viewer; its own watch
  // wakes nothing the estimator waits on.
  rt::Notify plan_changed;
  feedback::CapacityPlanState plans_set{plan_changed};
  feedback::ProbeBudget budget;
  // Plans the lanes run no train for (a backlogged link withholds the train).
  int unanswered_plans = 0;
  std::uint64_t last_plan = 0;
  bool skipping = false;
  std::uint32_t trains = 0;
  // Capacity polls a train's window takes to come back.
  int answer_after_polls = 0;
  int polls_since_plan = 0;

  bool dc = false;
  ScriptedOwned owned;

  // Tier selection: the selector's parts and the inputs it was given.
  std::shared_ptr<game_mode::GameMode> game = std::make_shared<game_mode::GameMode>();
  feedback::SessionContext context{.game_mode = game, .key_ledger = std::make_shared<tier_select::KeyLedger>()};
  tier_select::Av1Ring ring;
  tier_select::KeySaverRates rates;
  chain_api::Av1OutputFence fence;
  std::vector<tier_select::TierInput> tier_inputs;
  std::vector<std::optional<media_core::ladder::Tier>> allocator_tiers;
  std::optional<KeyHandMark> mark = KeyHandMark{true, 40};
  bool hand_after_parking = false;  // the lane hands key 41 once the mark was read

  std::uint64_t wall_now_us() override {
    return kWallStart + static_cast<std::uint64_t>(
                            std::chrono::duration_cast<std::chrono::microseconds>(rt::now() - started).count());
  }
  bool hidden() override { return is_hidden; }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> live_lanes() override { return live; }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> measured_lanes() override { return measured; }
  std::optional<PassEstimate> hostile;  // returned as is when set
  PassEstimate assemble(std::uint64_t now_us, bool commit) override {
    committed += commit ? 1 : 0;
    if (hostile) return *hostile;
    PassEstimate est;
    est.signal.undelivered_ms = undelivered_ms;
    est.signal.feedback_age_us = 20'000;
    est.signal.delivery_bytes_per_s = delivery_bytes_per_s;
    est.signal.undelivered_bytes = undelivered_ms * delivery_bytes_per_s / 1'000;
    est.signal.congestion_signals = congestion_signals;
    est.signal_flag = acks_moving;
    if (at_frame_floor) {
      // As the session's assembly gives it: the frame interval at the
      // ladder's floor and the handed units growing with every read.
      est.signal.frame_interval_us = 100'000;
      est.signal.enc_frames_total = static_cast<std::uint64_t>(++reads) * 30;
    }
    est.painted_age_us = painted_age_us;
    est.ack_age_ms = undelivered_ms;
    est.rfid = 42;
    est.evidence_us = now_us - 20'000;
    return est;
  }
  // A link that carries `link_bytes_per_s` when set: the media offered each
  // second follows the last publication, and delivery stops at the link.
  std::optional<std::uint64_t> link_bytes_per_s;
  std::vector<media_core::ladder::RateSecond> rate_seconds(std::uint64_t from, std::uint64_t to) override {
    media_core::ladder::RateSecond second = per_second;
    if (link_bytes_per_s) {
      const std::uint64_t offered = published.empty() ? 0 : published.back().bps / 8;
      second = {offered, std::min(offered, *link_bytes_per_s)};
    }
    return std::vector<media_core::ladder::RateSecond>(to - from, second);
  }
  // No lane binds a local queue.
  feedback::LocalQueues queues_bound{[] { return feedback::LocalQueues::Lanes{}; }};
  feedback::LocalQueues& local_queues() override { return queues_bound; }
  std::optional<PromotionSignal> promotion_signal() override { return first_key; }
  const feedback::ProbeCapabilities& capabilities() override { return caps; }
  std::optional<GateSample> gate_sample() override { return sample; }
  bool producer_chroma444() override { return true; }
  const feedback::SessionContext& session() override { return context; }
  std::uint64_t encode_submit_us() override { return 0; }
  std::vector<PassWindow> custody;
  int physical_cost_rows = 0;
  void log_custody(const PassWindow& window, bool) override { custody.push_back(window); }
  void log_dc_physical_cost() override { ++physical_cost_rows; }
  DcSourcePlanBook* dc_source_plan() override { return plans; }
  DcSourcePlanBook* plans = nullptr;
  void publish(std::uint32_t rate_bps, bool is_live, std::uint64_t) override {
    published.push_back({rate_bps, is_live});
  }
  std::uint64_t allocator_created_us() override { return kWallStart; }
  void reconcile_budget(std::uint64_t) override { ++reconciled; }
  // The rate-only cuts begun, and the plan generation each finish reports.
  int rate_only_cuts = 0;
  std::optional<encoder_plan::CutStart> begin_rate_only_cut(std::uint64_t) override {
    ++rate_only_cuts;
    return encoder_plan::CutStart{};
  }
  std::optional<std::uint64_t> finish_rate_only_cut(encoder_plan::CutStart) override { return 7; }

  rt::Notify& recovery_posted() override { return posted; }
  std::vector<std::unique_ptr<TickRecovery>> take_recovery_requests() override { return std::move(requests); }
  bool dc_session() override { return dc; }
  OwnedCutInputs& owned_inputs() override { return owned; }
  std::optional<KeyHandMark> key_hand_mark(std::uint32_t, std::uint32_t) override {
    const auto read = mark;
    if (std::exchange(hand_after_parking, false)) mark = KeyHandMark{true, 41};
    return read;
  }
  bool consume_delivered_key(std::uint32_t, std::uint32_t, const DcFreshness&, std::uint64_t, std::uint64_t) override {
    return true;
  }
  bool software_producer() override { return software; }
  bool budget_eligible(std::uint32_t sid, std::uint64_t now) override { return owned.budget_eligible(sid, now); }
  std::uint64_t producer_generation(std::uint32_t) override { return 9; }
  std::optional<key_budget::KeySizeEstimate> key_size_estimate(std::uint32_t, std::uint64_t gen) override {
    return key_budget::KeySizeEstimate{300'000, gen, 1};
  }
  std::optional<quic_path::PathReading> quic_path_reading(std::uint64_t) override { return path; }
  std::optional<DiscardLaneRecords> discard_records(std::uint32_t, std::uint32_t) override { return lane_records; }
  rt::Notify& capacity_evidence() override { return evidence; }
  bool capacity_topology_active(const ProbeSwitches&, bool, bool) override { return capacity_open; }
  bool capacity_event_allowed(const ProbeSwitches&, bool, bool) override { return capacity_open; }
  DemandFlags demand_flags() override { return {}; }
  bool capacity_receipt_pending(std::optional<std::uint64_t>) override { return false; }
  bool capacity_outcome_available() override { return capacity_open; }
  // As the hub queues them: the plan's trial id, and the lanes' own number
  // for the train they ran.
  std::vector<media_core::ladder::ProbeWindowEvidence> take_capacity_outcomes() override {
    const std::optional<feedback::CapacityPlan> plan = plans_set.plan();
    if (!answers || !plan) return {};
    if (plan->trial_id != last_plan) {
      last_plan = plan->trial_id;
      polls_since_plan = 0;
      skipping = unanswered_plans > 0;
      if (skipping) {
        --unanswered_plans;
      } else {
        ++trains;
      }
    }
    if (skipping) return {};
    if (polls_since_plan++ < answer_after_polls) return {};
    std::uint64_t bytes = std::uint64_t{plan->target_bps} / 8 / 4;  // a quarter second at the rate
    if (link_bytes_per_s) bytes = std::min(bytes, *link_bytes_per_s / 4);
    return {{plan->trial_id, bytes, bytes, 250'000, 250'000, 0, trains, plan->target_bps, true, true}};
  }
  feedback::ProbeBudget& probe_budget() override { return budget; }
  feedback::CapacityPlanState& capacity_plan() override { return plans_set; }
  void discard_frozen_cut_evidence() override {}
  const tier_select::Av1Ring& av1_ring() override { return ring; }
  tier_select::KeySaverRates& key_saver_rates() override { return rates; }
  chain_api::Av1OutputFence& av1_fence() override { return fence; }
  tier_select::TierInput tier_input(const PassWindow& window, std::uint32_t budget_bps, bool hold,
                                    std::uint64_t now_us) override {
    tier_select::TierInput in;
    in.main_fps = 30;
    in.main_secs = static_cast<std::uint32_t>(window.to - window.from);
    in.now_us = now_us;
    in.budget_bps = budget_bps;
    in.window_secs = in.main_secs;
    in.hold = hold;
    tier_inputs.push_back(in);
    return in;
  }
  void set_allocator_tier(std::optional<media_core::ladder::Tier> tier) override { allocator_tiers.push_back(tier); }
  std::vector<ProbedLane> probed_lanes() override { return {{0, 1}, {2, 1}}; }
  std::optional<ChainTargetsView> chain_targets(std::uint32_t) override { return ChainTargetsView{2, 0}; }
  std::vector<LadderStateUpdate> ladder_states;
  void write_ladder_state(const LadderStateUpdate& update) override { ladder_states.push_back(update); }
  void reconcile_tier(std::uint64_t) override {}
  int rate_evidence = 0;
  void note_rate_evidence() override { ++rate_evidence; }
  bool commit_discard_cut(std::uint32_t, std::uint32_t epoch, const DiscardEvidence& evidence,
                          std::uint64_t now_us) override {
    ++commits;
    if (record_moves_at_commit || !lane_records || !discard_record_stands(*lane_records, evidence, epoch, now_us)) {
      return false;
    }
    lane_records->discard.reset();
    return true;
  }
};

struct Request final : TickRecovery {
  std::shared_ptr<int> armed;
  std::optional<DiscardEvidence> evidence;
  // The plan generation as the tick attached it.
  std::shared_ptr<std::optional<std::uint64_t>> plan_revision = std::make_shared<std::optional<std::uint64_t>>();
  explicit Request(std::shared_ptr<int> counter, std::optional<DiscardEvidence> e)
      : armed(std::move(counter)), evidence(e) {}
  std::uint32_t sid() const override { return 0; }
  std::uint32_t epoch() const override { return 1; }
  bool current() const override { return true; }
  bool ready_to_arm(std::uint64_t) const override { return true; }
  std::optional<DiscardEvidence> discard() const override { return evidence; }
  std::optional<std::uint64_t> source_generation() const override { return 9; }
  std::optional<DcFreshness> freshness() const override { return std::nullopt; }
  bool leading_part() const override { return true; }
  void arm() override { ++*armed; }
  void attach_plan_revision(std::uint64_t generation) override { *plan_revision = generation; }
  std::unique_ptr<TickRecovery> share() const override { return std::make_unique<Request>(armed, evidence); }
};

struct Logs : platform::log::testing::ScopedCapture {
  // The level of the first event that starts with `prefix`.
  std::optional<platform::log::Level> level_of(std::string_view prefix) const {
    for (const auto& e : receiver()->events())
      if (e.payload.starts_with(prefix)) return e.level;
    return std::nullopt;
  }
};

// Runs the estimator for `run_for`, calling `step` at `at` (if given).
std::optional<EstimatorEnd> run_estimator(const std::shared_ptr<ScriptedBook>& book, LinkEstimator& est,
                                          rt::Duration run_for, rt::Duration at = {},
                                          std::function<void(ScriptedBook&, LinkEstimator&)> step = {}) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  return runtime.block_on(
      [](std::shared_ptr<ScriptedBook> b, LinkEstimator* e, rt::Duration total, rt::Duration when,
         std::function<void(ScriptedBook&, LinkEstimator&)> act) -> rt::Task<std::optional<EstimatorEnd>> {
        b->started = rt::now();
        auto handle = rt::spawn(std::move(e->task));
        rt::Duration slept{};
        if (act) {
          co_await rt::sleep(when);
          slept = when;
          act(*b, *e);
        }
        auto ended = co_await rt::select_biased(handle, rt::sleep(total - slept));
        if (ended.index() == 0) {
          auto& result = std::get<0>(ended);
          co_return result ? std::optional(*result) : std::nullopt;
        }
        handle.abort();
        co_return std::nullopt;
      }(book, &est, run_for, at, std::move(step)));
}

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
}  // namespace tavric_host::link_tick
