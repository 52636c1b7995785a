// The link estimator's view of a live viewer session: `TickBook` over the
// session's feedback hub, publishing the allocation through the hub's
// session allocator, where the chain ladders read their ceilings.
//
// What the hub keeps is read from it: the live and measured lanes, page
// visibility, the assembled link signal and per-second rates, the local
// send-queue pressure, probe capabilities and the capacity topology,
// capacity plans, receipts, blocks and outcomes, the first handed key's
// promotion signal, the lanes' discard records and key hands (a committed
// cut before key consumes its discard record), the carrier's QUIC path
// window, the key ledger and the allocator. What only the session's chains
// know (the recovery requests' prepared keys, whether the producer is a
// software one, its source generation, the recovery budget, what its last key
// cost) comes from the `ChainFacts` the session gives; without them no
// recovery request is taken (the lanes arm their keys as before) and no cut
// is committed. The host's chain ladder table, when given, answers the
// targets an owned cut weighs the key against and the source plans the
// data-channel walk serves (`HubSourcePlans`, once the hub is bound to a
// data-channel carrier). Whatever none keeps a record of is answered with
// "no evidence", so the decision it feeds keeps its conservative branch.
//
// Tier selection reads the viewer's frames received and decoded per second
// from the hub, the key ledger's cost, the primary chain's encode admission
// (the main tier), the AV1 encoder's output ring and the AV1 health flag; the
// AV1 tier is available only to a viewer that decodes AV1 (`av1_capable`)
// while the AV1 encoder is healthy (the primary chain's hints' `av1_healthy`),
// and the codec the chain applies is the zero-copy wire codec (their
// `active_codec`).
//
//   auto book = std::make_shared<SessionTickBook>(hub, fps, base_bps, rates, facts,
//                                                 TierSources{.av1_ring = primary_tables->av1_ring,
//                                                             .hints = primary_hints}, ladder_table);
//   LinkEstimator est = LinkEstimator::create(book, {}, base_bps);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "host/media/chain_api/chain_hints.h"
#include "host/media/chain_api/chain_tables.h"
#include "host/media/encoder_plan/encoder_plan.h"
#include "host/policy/key_budget/evidence.h"
#include "host/policy/key_budget/frame_identity.h"
#include "host/policy/tier_select/av1_ring.h"
#include "host/policy/tier_select/key_saver_fps.h"
#include "host/policy/tier_select/main_stats.h"
#include "host/viewer_feedback/feedback/guards.h"
#include "host/viewer_feedback/feedback/recovery_pending.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "host/viewer_feedback/link_estimate/link_estimate.h"
#include "host/viewer_feedback/link_tick/dc_plan_book.h"
#include "host/viewer_feedback/link_tick/link_estimator.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/notify.h"

namespace tavric_host::link_tick {

// What the session's chains answer for its estimator.
class ChainFacts {
 public:
  virtual ~ChainFacts() = default;
  // A request the hub queued, as the tick weighs it. A preparation it cannot
  // read is armed here and none is returned.
  virtual std::unique_ptr<TickRecovery> recovery(feedback::QueuedRecovery request) = 0;
  virtual bool software_producer() = 0;
  // The chain's current source generation.
  virtual std::uint64_t producer_generation(std::uint32_t sid) = 0;
  // The chain's recovery budget lets a cut before key run now.
  virtual bool budget_eligible(std::uint32_t sid, std::uint64_t now_us) = 0;
  // What the chain's last key frame cost, proven against its encoder's
  // submissions, when it is the key `key_fid` of `source_gen`; none by
  // default (an owned cut is then refused for want of key evidence).
  virtual std::optional<key_budget::KeyEvidence> key_evidence(std::uint32_t /*sid*/, std::uint32_t /*key_fid*/,
                                                              std::uint64_t /*source_gen*/) {
    return std::nullopt;
  }
  // The chain's guard of its recovery source `source`, which a data-channel
  // source recovery is held under; none by default (no recovery is held).
  virtual DcLiveness recovery_source_guard(std::uint32_t /*sid*/, std::uint64_t /*source*/) { return nullptr; }
};

// What a session's tier selection reads that only the host keeps.
struct TierSources {
  // The AV1 encoder's output ring, which the host's AV1 worker writes; none:
  // the book's own, which nothing writes (no AV1 evidence).
  std::shared_ptr<const tier_select::Av1Ring> av1_ring;
  // The primary chain's admitted seconds; none: those of `tables`.
  std::shared_ptr<tier_select::MainHistory> main_history;
  // The host's chains' tables (the spawner's book): the main tier's seconds
  // are the primary chain's encode admission there, and the cut before a key
  // reads each stream's key size estimate there. None: no admitted seconds
  // and no estimate.
  std::shared_ptr<chain_api::ChainTablesBook> tables;
  // Whether a stream's producer can make 4:4:4 chroma; none: as the
  // producer declared when its chain was constructed (read through the
  // book's chain ladder table; it can without one).
  std::function<bool(std::uint32_t sid)> chroma444;
  // The primary chain's hints: the AV1 encoder's health and the wire's
  // codec. None: hints of the book's own (AV1 healthy, the main codec).
  std::shared_ptr<chain_api::ChainHints> hints;
  // The host's encoder plan, which a recovery cut of the primary chain cuts
  // rate-only; none: cuts change the frame rate with the bit rate.
  std::shared_ptr<encoder_plan::EncoderPlan> encoder_plan;
};

// The frame interval every session assembly is handed (µs): the ladder's
// frame-rate floor.
inline constexpr std::uint64_t kAssemblyFrameIntervalUs = 100'000;
// How long after the viewer's latest activity it still counts as active.
inline constexpr std::uint64_t kUserActiveWindowUs = 3'000'000;

// What the ladder reads of a session signal beside the lanes' readings: the
// frame interval (the assembly's first session value), the encoded-frame
// count and whether feedback is expected (the carried handed units), and
// whether the user is active (`latest_activity_us`, wall µs, 0: none).
void fill_ladder_inputs(media_core::ladder::LinkSignal& signal, std::uint64_t latest_activity_us, std::uint64_t now_us);

class SessionTickBook final : public TickBook {
 public:
  // `fps`: the session's configured frame rate (the main tier's rate is
  // what encode admission measured); `top_bps`: the ladder's top, the
  // allocation's nominal rate;
  // `rates`: the key-saver rates the session's tier selector joins (shared
  // by the sessions whose lowest rate counts together). The
  // wall clock is read once here and advanced by the runtime's
  // clock, so passes and publications follow virtual time in tests.
  // With `facts` the book is the hub's recovery consumer; none is attached
  // when another consumer holds the hub.
  // `plan_table`: the host's chain ladder table, whose source plans the
  // data-channel walk serves while the hub is bound to a data-channel
  // carrier; none: no plan is served.
  SessionTickBook(std::shared_ptr<feedback::SessionFeedback> hub, std::uint32_t fps, std::uint32_t top_bps,
                  std::shared_ptr<tier_select::KeySaverRates> rates, std::shared_ptr<ChainFacts> facts = nullptr,
                  TierSources tier_sources = {}, std::shared_ptr<chain_ladder::ChainLadderTable> plan_table = nullptr);

  std::uint64_t wall_now_us() override;
  bool hidden() override;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> live_lanes() override;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> measured_lanes() override;
  PassEstimate assemble(std::uint64_t now_us, bool commit) override;
  std::vector<media_core::ladder::RateSecond> rate_seconds(std::uint64_t from, std::uint64_t to) override;
  feedback::LocalQueues& local_queues() override { return hub_->local_queues(); }
  std::optional<PromotionSignal> promotion_signal() override { return link_tick::promotion_signal(*hub_); }
  const feedback::ProbeCapabilities& capabilities() override { return hub_->capabilities(); }
  std::optional<GateSample> gate_sample() override { return std::nullopt; }
  bool producer_chroma444() override;
  // The host's game mode as the session was handed it, and its key ledger.
  const feedback::SessionContext& session() override { return hub_->context(); }
  std::uint64_t encode_submit_us() override { return 0; }
  std::vector<SctpTickDiagnostic> sctp_queues(std::uint64_t now_us) override;
  std::uint32_t encoded_frames(const PassWindow& window) override;
  void log_custody(const PassWindow&, bool) override {}
  void log_dc_physical_cost() override { hub_->carriers().log_dc_physical_cost(); }
  // The "dc pacer" row's figures: what `read_dc_pacer` gave reads, none
  // without it.
  std::optional<PacerReading> dc_pacer() override { return dc_pacer_ ? dc_pacer_() : std::nullopt; }
  // Where the session's data-channel pacer statistics are read (the host's
  // pacer gauges, through the session's carrier); none while no pacer has
  // published.
  void read_dc_pacer(std::function<std::optional<PacerReading>()> reader) { dc_pacer_ = std::move(reader); }
  void publish(std::uint32_t rate_bps, bool live, std::uint64_t evidence_us) override;
  // The native policy runner's: the viewer's pending eco cap is applied
  // first, and each lane admitted for measurement is given the whole rate.
  void publish_native(std::uint32_t rate_bps, bool live, std::uint64_t evidence_us, const NativeRates& native) override;
  std::uint64_t allocator_created_us() override;
  // The chains bound by this session's lowered ceiling take it at once
  // (through `plan_table`; nothing without one).
  void reconcile_budget(std::uint64_t now_us) override;
  std::optional<encoder_plan::CutStart> begin_rate_only_cut(std::uint64_t now_us) override;
  std::optional<std::uint64_t> finish_rate_only_cut(encoder_plan::CutStart begun) override;
  // The walk runs once the hub is bound to a data-channel carrier (media on
  // data channels), over the table's plans.
  DcSourcePlanBook* dc_source_plan() override {
    return hub_->dc_session.load(std::memory_order_acquire) ? &plans_ : nullptr;
  }

  platform::runtime::Notify& recovery_posted() override;
  std::vector<std::unique_ptr<TickRecovery>> take_recovery_requests() override;
  bool dc_session() override { return hub_->dc_session.load(); }
  bool software_producer() override { return facts_ && facts_->software_producer(); }
  bool budget_eligible(std::uint32_t sid, std::uint64_t now_us) override {
    return facts_ && facts_->budget_eligible(sid, now_us);
  }
  std::uint64_t producer_generation(std::uint32_t sid) override {
    return facts_ ? facts_->producer_generation(sid) : 0;
  }
  // The stream's key-frame size estimate in the host's chain tables, for
  // that very generation; none without tables.
  std::optional<key_budget::KeySizeEstimate> key_size_estimate(std::uint32_t sid, std::uint64_t gen) override {
    return tables_ ? key_budget::key_size_estimate(*tables_, sid, gen) : std::nullopt;
  }
  // The carrier's QUIC path over the window; none without a sampler.
  std::optional<quic_path::PathReading> quic_path_reading(std::uint64_t window_us) override {
    return hub_->carriers().quic_path_reading(window_us);
  }
  std::optional<DiscardLaneRecords> discard_records(std::uint32_t sid, std::uint32_t epoch) override;
  bool commit_discard_cut(std::uint32_t sid, std::uint32_t epoch, const DiscardEvidence& evidence,
                          std::uint64_t now_us) override;
  OwnedCutInputs& owned_inputs() override { return owned_; }
  std::optional<KeyHandMark> key_hand_mark(std::uint32_t sid, std::uint32_t epoch) override;
  // Under the lane ledger's lock: the delivered-key record still proves the
  // evidence, and is marked consumed.
  bool consume_delivered_key(std::uint32_t sid, std::uint32_t epoch, const DcFreshness& evidence,
                             std::uint64_t source_gen, std::uint64_t now_us) override;

  platform::runtime::Notify& capacity_evidence() override { return hub_->capacity_outcomes().ready(); }
  bool capacity_topology_active(const ProbeSwitches& switches, bool trial_running, bool game) override;
  bool capacity_event_allowed(const ProbeSwitches& switches, bool trial_running, bool game) override;
  DemandFlags demand_flags() override;
  bool capacity_receipt_pending(std::optional<std::uint64_t> trial_id) override;
  bool capacity_outcome_available() override;
  std::vector<media_core::ladder::ProbeWindowEvidence> take_capacity_outcomes() override {
    return hub_->capacity_outcomes().take();
  }
  feedback::ProbeBudget& probe_budget() override { return hub_->probe_budget(); }
  feedback::CapacityPlanState& capacity_plan() override { return hub_->capacity_plan(); }
  void discard_frozen_cut_evidence() override {}

  const tier_select::Av1Ring& av1_ring() override { return *av1_ring_; }
  tier_select::KeySaverRates& key_saver_rates() override { return *rates_; }
  chain_api::Av1OutputFence& av1_fence() override { return hints_->av1_fence; }
  tier_select::TierInput tier_input(const PassWindow& window, std::uint32_t budget_bps, bool hold,
                                    std::uint64_t now_us) override;
  void set_allocator_tier(std::optional<media_core::ladder::Tier> tier) override;
  std::vector<ProbedLane> probed_lanes() override;
  // The chain's source plan in the hub's ladders: its revision, and the
  // codec it chose unless that is AV1; none without a ladder for the chain.
  std::optional<ChainTargetsView> chain_targets(std::uint32_t sid) override;
  void write_ladder_state(const LadderStateUpdate& update) override { ladder_ = update; }
  // The table's ceiling-bound chains re-derive their codec (nothing without
  // a table).
  void reconcile_tier(std::uint64_t now_us) override;
  void note_rate_evidence() override { hints_->rate_has_evidence.store(true, std::memory_order_relaxed); }

 private:
  // The owned data-channel budget's view of the hub: its lanes' ledgers
  // (the handed key, the delivered-key record, the anchored rate), the
  // chains' budget and key evidence, and the key budget of the targets the
  // chain ladder table published for the stream (the bitrate its encoder is
  // asked for, which its key was encoded under); none without the table.
  struct HubOwnedInputs final : OwnedCutInputs {
    HubOwnedInputs(std::shared_ptr<feedback::SessionFeedback> h, std::shared_ptr<ChainFacts> f,
                   std::shared_ptr<chain_ladder::ChainLadderTable> t)
        : hub(std::move(h)), facts(std::move(f)), table(std::move(t)) {}
    bool dc_bound() override;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> measured_lanes() override;
    std::optional<OwnedLaneRecords> lane_records(std::uint32_t sid, std::uint32_t epoch) override;
    bool budget_eligible(std::uint32_t sid, std::uint64_t now_us) override;
    std::optional<key_budget::KeyEvidence> key_evidence(std::uint32_t sid, std::uint32_t key_fid,
                                                        std::uint64_t source_gen) override;
    std::optional<std::uint32_t> target_key_budget(std::uint32_t sid) override;
    std::shared_ptr<feedback::SessionFeedback> hub;
    std::shared_ptr<ChainFacts> facts;
    std::shared_ptr<chain_ladder::ChainLadderTable> table;
  };

  std::shared_ptr<feedback::SessionFeedback> hub_;
  std::uint32_t top_bps_;
  std::uint64_t wall_origin_us_;
  platform::runtime::Instant clock_origin_;
  link_estimate::FrameCarry carry_;
  platform::runtime::Notify recovery_posted_;  // never raised without facts
  std::shared_ptr<ChainFacts> facts_;
  std::optional<feedback::RecoveryConsumer> consumer_;
  HubOwnedInputs owned_;
  HubSourcePlans plans_;
  std::shared_ptr<const tier_select::Av1Ring> av1_ring_;
  std::shared_ptr<tier_select::MainHistory> main_history_;
  std::function<bool(std::uint32_t)> chroma444_;
  std::function<std::optional<PacerReading>()> dc_pacer_;
  // Where the producers' declarations are read when `chroma444_` is none.
  std::shared_ptr<chain_ladder::ChainLadderTable> plan_table_;
  std::shared_ptr<chain_api::ChainHints> hints_;
  std::shared_ptr<encoder_plan::EncoderPlan> encoder_plan_;
  // The host's chains' tables: each stream's key size estimate.
  std::shared_ptr<chain_api::ChainTablesBook> tables_;
  std::uint64_t undelivered_ms_ = 0;  // of the last committed assembly
  std::shared_ptr<tier_select::KeySaverRates> rates_;
  std::optional<media_core::ladder::Tier> tier_;
  LadderStateUpdate ladder_;
};

}  // namespace tavric_host::link_tick
