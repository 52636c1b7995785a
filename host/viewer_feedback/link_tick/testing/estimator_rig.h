// What the link estimator's run tests share: a scripted session book (two
// measured lanes, a viewer that acknowledges at once, a record of every
// publication), an owned budget's inputs, a recovery request, a log capture
// and a runner that drives the estimator on virtual time.
#pragma once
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

namespace tavric_host::link_tick::estimator_rig {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

inline constexpr std::uint64_t kWallStart = 1'000'000'000'000;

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
  // The native runner's publications, with the native rates each carried.
  std::vector<NativeRates> native_published;
  void publish_native(std::uint32_t rate_bps, bool is_live, std::uint64_t, const NativeRates& native) override {
    published.push_back({rate_bps, is_live});
    native_published.push_back(native);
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
inline std::optional<EstimatorEnd> run_estimator(const std::shared_ptr<ScriptedBook>& book, LinkEstimator& est,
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

}  // namespace tavric_host::link_tick::estimator_rig
