// A viewer session's link estimator: the task that turns the session's link
// feedback into ladder moves and bitrate publications every 5 seconds, holds
// a new session on its start rung for two passes, promotes a data-channel
// session from its bootstrap rung once its first key showed the end-to-end
// rate, republishes at once when the lane set changes, gates the 4:4:4
// chroma lane, and reaps a session whose viewer is gone.
//
// The estimator reads and publishes through `TickBook`, the session's view
// of its feedback book and allocator, so it can be driven by a scripted book
// in virtual time.
//
//   LinkEstimator est = LinkEstimator::create(book, shared, 24'000'000);
//   media_body.run_child(std::move(est.task));   // ends only with Reaped
//   est.kick->notify_one();                      // the lane set changed
//
// A WebTransport recovery request may first cut the ladder to a rung the
// lane has demonstrably carried (the cut before key), then its key is armed.
//
// While a capacity probe kind is switched on, 200 ms capacity passes run the
// ladder's explicit probes; a confirmed probe raises the ladder a rung.
//
// Before every wait and before every pass the data-channel source-plan walk
// runs (dc_source_plan.h); a recovery that never showed current-source media
// reaps the session.
//
// A data-channel session that owns its recovery budget cuts to what its
// measured lanes carry; a withheld cut is re-run once the lane has been
// handed a new key.
//
// Outside game mode every full pass lets the tier selector choose between the
// main and the AV1 tier; the ladder follows its choice.
//
// A session on the native RTP path under its own congestion controller runs
// the native policy runner (native_runner.h) instead of all of the above:
//
//   LinkEstimator est = LinkEstimator::create(book, shared, top, SelectedNative{activation, chroma_top});
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "host/media/chain_api/av1_output_fence.h"
#include "host/media/encoder_plan/encoder_plan.h"
#include "host/policy/adaptive/forced_key.h"
#include "host/policy/native_googcc_root/activation.h"
#include "host/policy/tier_select/tier_select.h"
#include "host/viewer_feedback/feedback/capacity_plan.h"
#include "host/viewer_feedback/feedback/local_queues.h"
#include "host/viewer_feedback/feedback/probe_budget.h"
#include "host/viewer_feedback/feedback/probe_capabilities.h"
#include "host/viewer_feedback/feedback/session_context.h"
#include "host/viewer_feedback/link_tick/capacity.h"
#include "host/viewer_feedback/link_tick/dc_source_plan.h"
#include "host/viewer_feedback/link_tick/diag_rows.h"
#include "host/viewer_feedback/link_tick/estimator_end.h"
#include "host/viewer_feedback/link_tick/ledger_signals.h"
#include "host/viewer_feedback/link_tick/publication.h"
#include "host/viewer_feedback/link_tick/recovery_cut.h"
#include "media-core/ladder/ladder.h"
#include "media-core/ladder/link_signal.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/task.h"

namespace tavric_host::link_tick {

// One pass's assembled link estimate and what the tick reads beside it.
struct PassEstimate {
  media_core::ladder::LinkSignal signal;
  std::uint64_t painted_age_us = 0;  // since the viewer last painted
  std::uint64_t ack_age_ms = 0;      // since the viewer last acknowledged delivery
  bool signal_flag = false;
  std::uint32_t rfid = 0;                    // the reference frame id the rows log
  std::uint32_t frames = 0;                  // frames the viewer has received
  std::optional<std::uint64_t> evidence_us;  // wall µs of the freshest feedback
};

// The warm-up escape's view of an assembled estimate: its signal flag, its
// undelivered time (below 2.5 s the escape also wants an overload signal
// from a lane), the delivered rate and the age of the freshest feedback.
inline adaptive::WarmupSnapshot warmup_snapshot(const PassEstimate& est) noexcept {
  return {est.signal_flag, est.signal.undelivered_ms, est.signal.delivery_bytes_per_s, est.signal.feedback_age_us,
          est.signal.congestion_signals};
}

// One recovery request taken from the session: a prepared key frame for the
// lane (sid, epoch), armed or dropped exactly once.
class TickRecovery {
 public:
  virtual ~TickRecovery() = default;
  virtual std::uint32_t sid() const = 0;
  virtual std::uint32_t epoch() const = 0;
  // The prepared key is still the chain's current one.
  virtual bool current() const = 0;
  virtual bool ready_to_arm(std::uint64_t now_us) const = 0;
  // The viewer's decoder discarded the handed key (WebTransport).
  virtual std::optional<DiscardEvidence> discard() const = 0;
  // The chain's source generation the key is prepared for.
  virtual std::optional<std::uint64_t> source_generation() const = 0;
  // The delivered key a data-channel request names.
  virtual std::optional<DcFreshness> freshness() const = 0;
  // Whether the prepared key carries its leading optional part (asked while
  // warm-up runs).
  virtual bool leading_part() const = 0;
  virtual void arm() = 0;
  // The encoder plan's generation of the rate-only cut made for this
  // request, carried with the key until it is armed.
  virtual void attach_plan_revision(std::uint64_t /*generation*/) {}
  // Another handle on the same prepared key, kept to re-run a withheld cut.
  virtual std::unique_ptr<TickRecovery> share() const = 0;
};

// Whether the requesting lane's ledger has handed a full key, and which.
struct KeyHandMark {
  bool present = false;
  std::uint32_t key_fid = 0;
  bool operator==(const KeyHandMark&) const = default;
};

// What a pass that publishes tells the lanes that follow the ladder.
struct LadderStateUpdate {
  std::size_t rung_index = 0;
  std::size_t last_index = 0;
  std::uint32_t rung_kbps = 0;
  std::uint32_t top_kbps = 0;
  std::optional<media_core::ladder::Tier> tier;  // the step's; the book applies the codec policy
  bool chroma_rate = false;                      // the chroma rate condition (the book adds chroma_live)
  bool operator==(const LadderStateUpdate&) const = default;
};

// What a publication of a session on the native RTP path carries beside its
// allocation: the rates the native path sizes the session from and whether
// its chroma lane runs and may be sent.
struct NativeRates {
  std::uint32_t nominal_bps = 0;  // the base top rate
  std::uint32_t chroma_bps = 0;   // the chroma lane's rate at the top rung
  std::uint32_t frame_rate = 0;
  bool chroma = false;
  bool operator==(const NativeRates&) const = default;
};

// What the estimator reads from and publishes to the session.
class TickBook {
 public:
  virtual ~TickBook() = default;
  virtual std::uint64_t wall_now_us() = 0;
  virtual bool hidden() = 0;
  virtual std::vector<std::pair<std::uint32_t, std::uint32_t>> live_lanes() = 0;
  // The live lanes admitted for measurement.
  virtual std::vector<std::pair<std::uint32_t, std::uint32_t>> measured_lanes() = 0;
  // `commit`: the lane counters advance (full passes only).
  virtual PassEstimate assemble(std::uint64_t now_us, bool commit) = 0;
  virtual std::vector<media_core::ladder::RateSecond> rate_seconds(std::uint64_t from, std::uint64_t to) = 0;
  // The measured lanes' local send queues; the one that takes longest to
  // drain decides.
  virtual feedback::LocalQueues& local_queues() = 0;
  virtual std::optional<PromotionSignal> promotion_signal() = 0;
  // The viewer's probe capability flags; `changed()` is raised when one
  // turns on (the data-channel one arms the start-up promotion).
  virtual const feedback::ProbeCapabilities& capabilities() = 0;
  virtual std::optional<GateSample> gate_sample() = 0;
  virtual bool producer_chroma444() = 0;
  // What the session was created with: the host's game mode as it was
  // handed it, and the delivered-key ledger the tier selector reads.
  virtual const feedback::SessionContext& session() = 0;
  // The encoder's last submission time, µs (the "budget" row's limiter).
  virtual std::uint64_t encode_submit_us() = 0;
  // ---- what only the diagnostic rows read (nothing known by default) ----
  // The encoder's latency, µs.
  virtual std::uint64_t encode_latency_us() { return 0; }
  // Each data-channel lane queue, sampled now.
  virtual std::vector<SctpTickDiagnostic> sctp_queues(std::uint64_t /*now_us*/) { return {}; }
  // Frames the primary encoder took in the window.
  virtual std::uint32_t encoded_frames(const PassWindow& /*window*/) { return 0; }
  virtual std::uint32_t chroma_top_bps() { return 0; }
  // The data-channel pacer's statistics once it published them; none while
  // no pacer runs.
  virtual std::optional<PacerReading> dc_pacer() { return std::nullopt; }
  // The ledger custody rows of a full pass's window.
  virtual void log_custody(const PassWindow& window, bool game) = 0;
  // The data-channel physical cost row of a slow tick.
  virtual void log_dc_physical_cost() = 0;
  // The allocation at `rate_bps`; `live`: it counts for the chains' ceilings.
  virtual void publish(std::uint32_t rate_bps, bool live, std::uint64_t evidence_us) = 0;
  // The native policy runner's publication: the allocation at `rate_bps`
  // over the measured lanes, whole to each lane, with the native rates.
  virtual void publish_native(std::uint32_t rate_bps, bool live, std::uint64_t evidence_us,
                              const NativeRates& native) = 0;
  virtual std::uint64_t allocator_created_us() = 0;
  virtual void reconcile_budget(std::uint64_t now_us) = 0;
  // A rate-only cut of the host's encoder plan, begun before the cut's
  // publication and finished after it (the cut's plan generation when it
  // published); none without a plan.
  virtual std::optional<encoder_plan::CutStart> begin_rate_only_cut(std::uint64_t /*now_us*/) { return std::nullopt; }
  virtual std::optional<std::uint64_t> finish_rate_only_cut(encoder_plan::CutStart /*begun*/) { return std::nullopt; }
  // The data-channel source plans the walk before and after every pass
  // serves; none: the session has no data-channel service to walk.
  virtual DcSourcePlanBook* dc_source_plan() = 0;

  // ---- recovery requests ----
  // Raised whenever a lane posts a request.
  virtual platform::runtime::Notify& recovery_posted() = 0;
  virtual std::vector<std::unique_ptr<TickRecovery>> take_recovery_requests() = 0;
  virtual bool dc_session() = 0;
  virtual bool software_producer() = 0;
  virtual bool budget_eligible(std::uint32_t sid, std::uint64_t now_us) = 0;
  virtual std::uint64_t producer_generation(std::uint32_t sid) = 0;
  virtual std::optional<key_budget::KeySizeEstimate> key_size_estimate(std::uint32_t sid, std::uint64_t gen) = 0;
  virtual std::optional<quic_path::PathReading> quic_path_reading(std::uint64_t window_us) = 0;
  // The requesting lane's records, copied under its ledger's lock; none
  // without a ledger.
  virtual std::optional<DiscardLaneRecords> discard_records(std::uint32_t sid, std::uint32_t epoch) = 0;
  // Under the ledger's lock: when the discard record still stands for the
  // evidence, clears it and records the committed cut; false when it moved.
  virtual bool commit_discard_cut(std::uint32_t sid, std::uint32_t epoch, const DiscardEvidence& evidence,
                                  std::uint64_t now_us) = 0;
  // What the owned data-channel budget decision reads.
  virtual OwnedCutInputs& owned_inputs() = 0;
  // None without a ledger.
  virtual std::optional<KeyHandMark> key_hand_mark(std::uint32_t sid, std::uint32_t epoch) = 0;
  // Under the ledger's lock: when the delivered-key record still matches the
  // evidence, marks it consumed (it feeds one cut); false otherwise.
  virtual bool consume_delivered_key(std::uint32_t sid, std::uint32_t epoch, const DcFreshness& evidence,
                                     std::uint64_t source_gen, std::uint64_t now_us) = 0;

  // ---- capacity probing ----
  // Raised when a probe begins or finishes or a route's evidence is retired.
  virtual platform::runtime::Notify& capacity_evidence() = 0;
  // Whether the lane topology lets a probe run, and (a capacity pass) whether
  // no event is already open.
  virtual bool capacity_topology_active(const ProbeSwitches& switches, bool trial_running, bool game) = 0;
  virtual bool capacity_event_allowed(const ProbeSwitches& switches, bool trial_running, bool game) = 0;
  virtual DemandFlags demand_flags() = 0;
  virtual bool capacity_receipt_pending(std::optional<std::uint64_t> trial_id) = 0;
  // Audio, chroma and the capacity lane set let an outcome be judged now.
  virtual bool capacity_outcome_available() = 0;
  virtual std::vector<media_core::ladder::ProbeWindowEvidence> take_capacity_outcomes() = 0;
  // The units the last finished probe found missing and the WebTransport
  // capacity budget's block.
  virtual feedback::ProbeBudget& probe_budget() = 0;
  // The capacity trial the tick plans next.
  virtual feedback::CapacityPlanState& capacity_plan() = 0;
  virtual void discard_frozen_cut_evidence() = 0;

  // ---- tier selection ----
  // The selector's shared parts (and the session's key ledger); they outlive
  // the estimator.
  virtual const tier_select::Av1Ring& av1_ring() = 0;
  virtual tier_select::KeySaverRates& key_saver_rates() = 0;
  // The primary chain's AV1 output fence, which a tier-select event moves.
  virtual chain_api::Av1OutputFence& av1_fence() = 0;
  // The selector's input for a full pass over `window` at the ladder's
  // current rate; `hold`: a ladder trial or probe is under way.
  virtual tier_select::TierInput tier_input(const PassWindow& window, std::uint32_t budget_bps, bool hold,
                                            std::uint64_t now_us) = 0;
  virtual void set_allocator_tier(std::optional<media_core::ladder::Tier> tier) = 0;
  // The measured lanes with the value the book lists with each, and a
  // chain's published targets (none without a chain).
  virtual std::vector<ProbedLane> probed_lanes() = 0;
  virtual std::optional<ChainTargetsView> chain_targets(std::uint32_t sid) = 0;
  // Writes the ladder state watch when the session has one.
  virtual void write_ladder_state(const LadderStateUpdate& update) = 0;
  // The chains bound by this session's ceiling take the tier a pass changed.
  virtual void reconcile_tier(std::uint64_t now_us) = 0;
  // Said once, as the estimator starts: the link now produces rate evidence
  // (the chains' frame pacing follows the published rates from then on).
  virtual void note_rate_evidence() {}
};

// The flags the estimator shares with the session's media body and lanes.
struct TickShared {
  std::shared_ptr<std::atomic<bool>> chroma_permit = std::make_shared<std::atomic<bool>>(false);
  // Whether the 4:4:4 chroma lane is live (the media body's).
  std::shared_ptr<std::atomic<bool>> chroma_live = std::make_shared<std::atomic<bool>>(false);
};

// The session runs the native RTP path under its own congestion controller:
// its estimator is the native policy runner (native_runner.h), not the tick.
struct SelectedNative {
  // Whether, and when, the controller came up.
  std::shared_ptr<native_googcc_root::Activation> activation;
  std::uint32_t chroma_top_bps = 0;
};

struct LinkEstimator {
  platform::runtime::Task<EstimatorEnd> task;
  std::shared_ptr<platform::runtime::Notify> kick;
  std::shared_ptr<std::atomic<bool>> reaped;
  // The primary lane's forced-key counter (the painting watchdog reads it).
  std::shared_ptr<std::atomic<std::uint32_t>> painted;

  // Reads the start-up switches when the task starts; nothing runs until
  // the task is polled. With `native` the task is the native policy runner
  // over the same book.
  static LinkEstimator create(std::shared_ptr<TickBook> book, TickShared shared, std::uint32_t base_top_bps,
                              std::optional<SelectedNative> native = std::nullopt);
};

}  // namespace tavric_host::link_tick
