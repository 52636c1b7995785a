#include "host/viewer_feedback/link_tick/session_book.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "host/encode/chain_ladder/table.h"
#include "host/encode/chain_ladder/targets.h"
#include "host/media/ladder_alloc/session_allocator.h"
#include "host/policy/admission/admission.h"
#include "host/viewer_feedback/feedback/recovery_modes.h"
#include "host/viewer_feedback/feedback/switches.h"
#include "host/viewer_feedback/link_tick/capacity_predicates.h"
#include "host/viewer_feedback/link_tick/tick_common.h"
#include "media-core/frame/wallclock.h"

namespace tavric_host::link_tick {

namespace rt = platform::runtime;

namespace {

// The rung index an allocation carries as its floor. Only a quality the
// viewer's controller chose may pin one; no session here holds such a
// choice, so none is pinned. The ladder's own rung is no floor: pinned to
// it, a trial's higher rate never reached the encoder and the trial could
// not prove anything.
constexpr std::size_t kNoQualityRung = 0;

// The capacity predicates' view of the hub.
class HubCapacity final : public CapacityBook {
 public:
  explicit HubCapacity(feedback::SessionFeedback& hub) : hub_(hub) {}
  bool wt_probe_capable() const override { return hub_.capabilities().wt_probe_capable(); }
  bool dc_probe_capable() const override { return hub_.capabilities().dc_probe_capable(); }
  bool wt_frame_probe_capable() const override { return hub_.capabilities().wt_frame_probe_capable(); }
  bool wt_single_mixed_receipts() const override { return hub_.capabilities().wt_single_mixed_receipts(); }
  bool wt_single_mixed_tracking_enabled() const override { return feedback::wt_single_mixed_tracking_enabled(); }
  bool explicit_capacity_topology_current() override {
    return hub_.explicit_probes().explicit_capacity_topology_current();
  }
  bool wt_single_base_only() override { return hub_.wt_trains().wt_single_base_only(); }
  bool explicit_audio_ready(std::chrono::steady_clock::time_point now) override {
    return hub_.explicit_probes().explicit_audio_ready(now).first;
  }
  bool wt_single_audio_ready(std::chrono::steady_clock::time_point now) override {
    return hub_.wt_trains().wt_single_audio_ready(now).has_value();
  }

 private:
  feedback::SessionFeedback& hub_;
};

// The main tier's seconds as each chain's encode admission keeps them; a
// chain without tables has none.
class AdmissionHistory final : public tier_select::MainHistory {
 public:
  explicit AdmissionHistory(std::shared_ptr<chain_api::ChainTablesBook> tables) : tables_(std::move(tables)) {}
  std::vector<tier_select::MainSecond> seconds(std::uint32_t chain, std::uint64_t since_us) override {
    std::vector<tier_select::MainSecond> out;
    const auto book = admission_of(chain);
    if (!book) return out;
    for (const admission::HistoryEntry& e : book->history(chain, since_us)) {
      using Bound = tier_select::MainSecond::Bound;
      const Bound bound = e.cls == admission::Class::RateBound  ? Bound::RateBound
                          : e.cls == admission::Class::Shedding ? Bound::Shedding
                                                                : Bound::Other;
      out.push_back({bound, e.plan_fps, e.submitted, e.emitted});
    }
    return out;
  }
  std::optional<double> floor_fps(std::uint32_t chain, std::uint32_t budget_bps) override {
    const auto book = admission_of(chain);
    return book ? book->floor_fps(chain, budget_bps) : std::nullopt;
  }

 private:
  std::shared_ptr<admission::AdmissionBook> admission_of(std::uint32_t chain) const {
    const auto tables = tables_ ? tables_->find(chain) : nullptr;
    return tables ? tables->admission : nullptr;
  }

  std::shared_ptr<chain_api::ChainTablesBook> tables_;
};

std::uint32_t clamp_u32(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

CapacityWants wants_of(const ProbeSwitches& switches) { return {switches.wt_single, switches.dc, switches.wt_frame}; }

// The lane's delivery rate, anchored at the last credited report.
AnchoredRate anchored_rate(const feedback::ByteLedger& ledger) {
  const auto& fb = ledger.feedback();
  return {fb.last_credit_us != 0, fb.last_credit_us, fb.delivery_rate};
}

// The handed full key and, once the viewer reported it delivered, its
// delivered-key record with the consumed mark.
OwnedLaneRecords owned_lane_records(const feedback::ByteLedger& ledger) {
  OwnedLaneRecords out;
  out.handed = ledger.full_key();
  if (const auto delivered = ledger.feedback().key_delivery; delivered && out.handed) {
    out.delivered =
        DeliveredKey{out.handed->key_source_gen, *delivered, out.handed->key_fid, ledger.delivered_key_consumed()};
  }
  out.anchored = anchored_rate(ledger);
  return out;
}

DiscardLaneRecords discard_lane_records(const feedback::ByteLedger& ledger, std::uint32_t epoch) {
  const feedback::LaneKeyRecords records = feedback::key_records_of(ledger, epoch);
  DiscardLaneRecords out;
  out.handed = records.full_key;
  if (records.discard) {
    out.discard = DiscardEvidence{records.discard->source_gen, records.discard->at_us, records.discard->epoch,
                                  records.discard->fid};
  }
  // The viewer had received the handed key; a key queued or in delivery
  // after it overtakes the discard.
  out.delivered_mark = records.third_key_flag;
  out.superseded = records.first_shared_cell;
  out.anchored = anchored_rate(ledger);
  return out;
}

// What the data-channel walk asks of the session's chains for a new source
// recovery: the chain's current source and its recovery source guard.
ChainSourceLookups source_lookups(const std::shared_ptr<ChainFacts>& facts) {
  if (!facts) return {};
  return {.chain_source = [facts](std::uint32_t sid) -> std::optional<std::uint64_t> {
            return facts->producer_generation(sid);
          },
          .recovery_source_guard = [facts](std::uint32_t sid,
                                           std::uint64_t source) { return facts->recovery_source_guard(sid, source); }};
}

}  // namespace

// The stream's nominal frame rate is no longer read: the tier path takes the
// viewer's own frames received and decoded a second.
SessionTickBook::SessionTickBook(std::shared_ptr<feedback::SessionFeedback> hub, std::uint32_t /*fps*/,
                                 std::uint32_t top_bps, std::shared_ptr<tier_select::KeySaverRates> rates,
                                 std::shared_ptr<ChainFacts> facts, TierSources tier_sources,
                                 std::shared_ptr<chain_ladder::ChainLadderTable> plan_table)
    : hub_(std::move(hub)),
      top_bps_(top_bps),
      wall_origin_us_(media_core::frame::wallclock_us()),
      clock_origin_(rt::now()),
      facts_(std::move(facts)),
      consumer_(facts_ ? feedback::recovery_consumer(hub_) : std::nullopt),
      owned_(hub_, facts_, plan_table),
      plans_(
          hub_, plan_table, [this] { return wall_now_us(); }, source_lookups(facts_)),
      av1_ring_(tier_sources.av1_ring ? std::move(tier_sources.av1_ring)
                                      : std::make_shared<const tier_select::Av1Ring>()),
      main_history_(tier_sources.main_history ? std::move(tier_sources.main_history)
                                              : std::make_shared<AdmissionHistory>(tier_sources.tables)),
      chroma444_(std::move(tier_sources.chroma444)),
      plan_table_(std::move(plan_table)),
      hints_(tier_sources.hints ? std::move(tier_sources.hints) : std::make_shared<chain_api::ChainHints>()),
      encoder_plan_(std::move(tier_sources.encoder_plan)),
      tables_(std::move(tier_sources.tables)),
      rates_(rates ? std::move(rates) : std::make_shared<tier_select::KeySaverRates>()) {}

rt::Notify& SessionTickBook::recovery_posted() {
  return consumer_ ? hub_->recovery_queue().recovery_posted() : recovery_posted_;
}

std::vector<std::unique_ptr<TickRecovery>> SessionTickBook::take_recovery_requests() {
  std::vector<std::unique_ptr<TickRecovery>> out;
  if (!consumer_) return out;
  for (auto& queued : hub_->recovery_queue().take_recovery_requests()) {
    if (auto request = facts_->recovery(std::move(queued))) out.push_back(std::move(request));
  }
  return out;
}

std::optional<DiscardLaneRecords> SessionTickBook::discard_records(std::uint32_t sid, std::uint32_t epoch) {
  const feedback::SharedLedger cell = hub_->ledger_for(sid, epoch);
  if (!cell) return std::nullopt;
  auto locked = cell->lock();
  return discard_lane_records(locked.ledger, epoch);
}

bool SessionTickBook::commit_discard_cut(std::uint32_t sid, std::uint32_t epoch, const DiscardEvidence& evidence,
                                         std::uint64_t now_us) {
  const feedback::SharedLedger cell = hub_->ledger_for(sid, epoch);
  if (!cell) return false;
  auto locked = cell->lock();
  if (!discard_record_stands(discard_lane_records(locked.ledger, epoch), evidence, epoch, now_us)) return false;
  // The record feeds this cut only.
  locked.ledger.committed_cut() =
      feedback::ByteLedger::CommittedCut{evidence.epoch, evidence.source_gen, evidence.key_fid, evidence.at_us};
  return true;
}

bool SessionTickBook::consume_delivered_key(std::uint32_t sid, std::uint32_t epoch, const DcFreshness& evidence,
                                            std::uint64_t source_gen, std::uint64_t now_us) {
  const feedback::SharedLedger cell = hub_->ledger_for(sid, epoch);
  if (!cell) return false;
  auto locked = cell->lock();
  if (!delivered_key_matches(owned_lane_records(locked.ledger), evidence, source_gen, now_us)) return false;
  locked.ledger.mark_delivered_key_consumed();
  return true;
}

bool SessionTickBook::HubOwnedInputs::dc_bound() { return hub->dc_session.load(); }

std::vector<std::pair<std::uint32_t, std::uint32_t>> SessionTickBook::HubOwnedInputs::measured_lanes() {
  return hub->measured_lanes();
}

std::optional<OwnedLaneRecords> SessionTickBook::HubOwnedInputs::lane_records(std::uint32_t sid, std::uint32_t epoch) {
  const feedback::SharedLedger cell = hub->ledger_for(sid, epoch);
  if (!cell) return std::nullopt;
  return owned_lane_records(cell->lock().ledger);
}

bool SessionTickBook::HubOwnedInputs::budget_eligible(std::uint32_t sid, std::uint64_t now_us) {
  return facts && facts->budget_eligible(sid, now_us);
}

std::optional<key_budget::KeyEvidence> SessionTickBook::HubOwnedInputs::key_evidence(std::uint32_t sid,
                                                                                     std::uint32_t key_fid,
                                                                                     std::uint64_t source_gen) {
  return facts ? facts->key_evidence(sid, key_fid, source_gen) : std::nullopt;
}

std::optional<std::uint32_t> SessionTickBook::HubOwnedInputs::target_key_budget(std::uint32_t sid) {
  if (!table) return std::nullopt;
  const auto targets = table->published_targets(sid);
  if (!targets) return std::nullopt;
  return targets->bitrate_bps;
}

std::optional<KeyHandMark> SessionTickBook::key_hand_mark(std::uint32_t sid, std::uint32_t epoch) {
  const feedback::SharedLedger cell = hub_->ledger_for(sid, epoch);
  if (!cell) return std::nullopt;
  auto locked = cell->lock();
  const auto& key = locked.ledger.full_key();
  return key ? KeyHandMark{true, key->key_fid} : KeyHandMark{};
}

bool SessionTickBook::capacity_topology_active(const ProbeSwitches& switches, bool trial_running, bool game) {
  HubCapacity view(*hub_);
  return link_tick::capacity_topology_active(view, wants_of(switches), trial_running, game);
}

bool SessionTickBook::capacity_event_allowed(const ProbeSwitches& switches, bool trial_running, bool game) {
  // The estimator refuses the event itself while warm-up runs; no other
  // event is open here.
  HubCapacity view(*hub_);
  return link_tick::capacity_event_allowed(view, 0, wants_of(switches), trial_running, game);
}

DemandFlags SessionTickBook::demand_flags() {
  DemandFlags flags;
  flags.wt_probe_capable = hub_->capabilities().wt_probe_capable();
  flags.dc_probe_capable = hub_->capabilities().dc_probe_capable();
  flags.frame_probe_capable = hub_->capabilities().wt_frame_probe_capable();
  flags.single_mixed_tracking = feedback::wt_single_mixed_tracking_enabled();
  flags.mixed_receipts_seen = hub_->capabilities().wt_single_mixed_receipts();
  flags.latest_activity_us = hub_->lane_hooks().latest_activity_us();
  return flags;
}

bool SessionTickBook::capacity_outcome_available() {
  const bool dc = hub_->capabilities().dc_probe_capable();
  const bool frame = hub_->capabilities().wt_frame_probe_capable();
  const bool single_mixed = hub_->capabilities().wt_single_mixed_tracking();
  const bool audio = !dc && !frame && !single_mixed
                         ? hub_->wt_trains().wt_single_audio_current()
                         : hub_->audio_writer().wt_capacity_audio_quiet() ||
                               hub_->capabilities().mixed_audio_candidate(hub_->context().game_mode_on());
  const bool chroma =
      hub_->capabilities().mixed_chroma_tracking() || single_mixed || hub_->chroma_activity().gate_quiet();
  const auto lanes = hub_->measured_lanes();
  const bool primary_only = lanes.size() == 1 && lanes.front().first == 0;
  const auto geometry = hub_->carriers().dc_source_geometry();
  return audio && hub_->capabilities().wt_capacity_base_only() && chroma && primary_only &&
         dc_source_geometry_current(dc, geometry.get());
}

std::uint64_t SessionTickBook::wall_now_us() {
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(rt::now() - clock_origin_).count();
  return sat_add(wall_origin_us_, static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0)));
}

bool SessionTickBook::hidden() { return hub_->lane_reports().page_hidden() != 0; }

std::vector<std::pair<std::uint32_t, std::uint32_t>> SessionTickBook::live_lanes() { return hub_->live_lanes(); }

std::vector<std::pair<std::uint32_t, std::uint32_t>> SessionTickBook::measured_lanes() {
  return hub_->measured_lanes();
}

void fill_ladder_inputs(media_core::ladder::LinkSignal& signal, std::uint64_t latest_activity_us,
                        std::uint64_t now_us) {
  // The encoder's interval as the assembly carries it: at the ladder's
  // frame-rate floor, so a congested link that still produces frames steps
  // the rate down rather than waiting for the frame rate to fall.
  signal.frame_interval_us = signal.session_value;
  // The units the lanes handed, carried across passes: they only grow, and
  // a pass that handed none is one in which the encoder produced nothing.
  signal.enc_frames_total = signal.handed_units;
  // A viewer that was handed media reports its paints; once it has painted,
  // feedback that stops coming is itself a sign of overload.
  signal.feedback_expected = signal.handed_units;
  // Watched or controlled: an input forwarded, or a frame queued that
  // counts as activity, within the last 3 seconds (a mark dated after the
  // pass is a clock that went back, not activity).
  signal.user_active =
      latest_activity_us != 0 && latest_activity_us <= now_us && now_us - latest_activity_us <= kUserActiveWindowUs;
}

PassEstimate SessionTickBook::assemble(std::uint64_t now_us, bool commit) {
  link_estimate::SessionInput input;
  input.value = kAssemblyFrameIntervalUs;
  auto [signal, freshest] = link_estimate::assemble_session(*hub_, carry_, input, now_us, commit);
  fill_ladder_inputs(signal, hub_->lane_hooks().latest_activity_us(), now_us);
  if (commit) undelivered_ms_ = signal.undelivered_ms;
  PassEstimate est;
  est.signal = signal;
  // Set when a lane's acknowledgements moved since the lanes were last read.
  est.signal_flag = signal.progress;
  // The viewer's paint stamp is in its own clock; the hub dates its last
  // change by the host's. Before the first paint there is no age.
  if (freshest.painted_us != 0 && now_us > freshest.painted_us) est.painted_age_us = now_us - freshest.painted_us;
  if (freshest.received_us != 0) {
    est.ack_age_ms = now_us > freshest.received_us ? (now_us - freshest.received_us) / 1'000 : 0;
    est.evidence_us = freshest.received_us;
  }
  est.rfid = freshest.acked_fid;
  return est;
}

std::vector<media_core::ladder::RateSecond> SessionTickBook::rate_seconds(std::uint64_t from, std::uint64_t to) {
  std::vector<media_core::ladder::RateSecond> out;
  for (const auto& [offered, delivered] : link_estimate::rate_seconds(*hub_, from, to)) {
    out.push_back({offered, delivered});
  }
  return out;
}

// The data-channel lanes' queues as their carriers sample them: the buffered
// bytes; what the carrier does not sample stays none.
std::vector<SctpTickDiagnostic> SessionTickBook::sctp_queues(std::uint64_t now_us) {
  std::vector<SctpTickDiagnostic> out;
  for (const auto& d : hub_->local_queues().sctp_diagnostics()) {
    SctpTickDiagnostic q;
    q.sid = d.sid;
    q.epoch = d.epoch;
    q.physical_owner = d.lease;
    q.sampled_at_us = now_us;
    q.buffered_bytes = d.sample.buffered_bytes;
    out.push_back(q);
  }
  return out;
}

std::uint32_t SessionTickBook::encoded_frames(const PassWindow& window) {
  const std::uint64_t from_us = sat_mul(std::min(window.from, window.to), 1'000'000);
  std::uint64_t begun = 0;
  for (const auto& second : main_history_->seconds(0, from_us)) begun = sat_add(begun, second.begun);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(begun, UINT32_MAX));
}

namespace {

// What a publication of the session's allocation is given beside its lanes.
struct PublishTerms {
  std::uint32_t rate_bps = 0;
  std::uint32_t top_bps = 0;
  bool av1 = false;
  bool live = false;
  std::uint64_t now_us = 0;
};

void publish_lanes(feedback::SessionFeedback& hub, const PublishTerms& terms,
                   const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs,
                   const std::optional<NativeRates>& native) {
  std::vector<ladder_alloc::SubSlot> lanes;
  lanes.reserve(pairs.size());
  for (const auto& [sid, epoch] : pairs) lanes.push_back({sid, epoch});
  // A viewer that decodes no AV1 (or has not said it does yet) keeps its
  // streams off AV1 from its first lane, claim or none: the chain's codec
  // follows only the sessions that publish allocations.
  std::vector<std::uint32_t> refused;
  if (!hub.av1_capable.load(std::memory_order_acquire)) {
    for (const auto& lane : hub.live_lanes()) refused.push_back(lane.first);
  }
  const auto& allocator = hub.quality_requests().allocator();
  allocator->note_av1_refusal(std::move(refused));
  // The native share is the chroma top rate over the base top rate.
  std::optional<ladder_alloc::NativeIntent> intent;
  if (native) {
    intent = ladder_alloc::NativeIntent{native->nominal_bps, native->chroma_bps, native->frame_rate, native->chroma};
  }
  allocator->publish_inner_with_intent(terms.rate_bps, lanes, hub.quality_requests().requested_focus(), terms.top_bps,
                                       terms.av1, hub.hevc_capable.load(), terms.live, terms.now_us, kNoQualityRung,
                                       intent);
}

}  // namespace

void SessionTickBook::publish(std::uint32_t rate_bps, bool live, std::uint64_t /*evidence_us*/) {
  publish_lanes(*hub_, {rate_bps, top_bps_, tier_ == media_core::ladder::Tier::Av1, live, wall_now_us()},
                hub_->live_lanes(), std::nullopt);
}

// Dated now like the tick's: the registry counts a session whose last
// publication is 5 s old out of the ceilings, and a native viewer's
// feedback may lag its media by longer.
void SessionTickBook::publish_native(std::uint32_t rate_bps, bool live, std::uint64_t /*evidence_us*/,
                                     const NativeRates& native) {
  hub_->quality_requests().apply_pending_eco_fps_cap();
  publish_lanes(*hub_, {rate_bps, top_bps_, tier_ == media_core::ladder::Tier::Av1, live, wall_now_us()},
                hub_->measured_lanes(), native);
}

void SessionTickBook::reconcile_tier(std::uint64_t now_us) {
  if (plan_table_) plan_table_->reconcile_published_tier(now_us);
}

void SessionTickBook::reconcile_budget(std::uint64_t now_us) {
  if (plan_table_) plan_table_->reconcile_published_budget(now_us);
}

std::optional<encoder_plan::CutStart> SessionTickBook::begin_rate_only_cut(std::uint64_t now_us) {
  if (!encoder_plan_) return std::nullopt;
  return encoder_plan_->begin_rate_only_cut(now_us);
}

std::optional<std::uint64_t> SessionTickBook::finish_rate_only_cut(encoder_plan::CutStart begun) {
  if (!encoder_plan_) return std::nullopt;
  return encoder_plan_->finish_rate_only_cut_and_wake(begun);
}

bool SessionTickBook::producer_chroma444() {
  if (chroma444_) return chroma444_(0);
  return !plan_table_ || plan_table_->producer_chroma444(0);
}

std::uint64_t SessionTickBook::allocator_created_us() { return hub_->quality_requests().allocator()->created_us(); }

bool SessionTickBook::capacity_receipt_pending(std::optional<std::uint64_t> trial_id) {
  return hub_->explicit_probes().wt_capacity_receipt_pending(trial_id, rt::now());
}

tier_select::TierInput SessionTickBook::tier_input(const PassWindow& window, std::uint32_t budget_bps, bool hold,
                                                   std::uint64_t now_us) {
  const std::uint64_t from = std::min(window.from, window.to);
  const std::uint64_t from_us = sat_mul(from, 1'000'000);
  tier_select::TierInput in;
  in.window_secs = clamp_u32(window.to - from);
  in.now_us = now_us;
  in.budget_bps = budget_bps;
  in.hold = hold;
  in.key_saver = tier_select::key_saver_enabled();

  const link_estimate::ViewerFrames viewer =
      link_estimate::viewer_frames(link_estimate::frame_seconds(*hub_, from, window.to),
                                   link_estimate::decoded_frame_seconds(*hub_, from, window.to));
  in.decoded_frames = viewer.decoded_frames;
  in.age_ms = viewer.age_ms;
  in.backlog_ms = undelivered_ms_;

  const tier_select::MainStats main = tier_select::main_tick(from_us, budget_bps, *main_history_);
  in.main_floor_fps = main.floor_fps;
  in.main_fps = main.fps;
  in.main_secs = main.secs;
  in.main_limited_secs = main.limited_secs;
  in.main_shed_secs = main.shed_secs;
  in.main_submitted = main.submitted;

  const tier_select::Av1Stats av1 = av1_ring_->since(from_us, now_us);
  in.av1_qp50 = av1.qp50;
  in.av1_enc_ms = av1.enc_ms_p90;
  in.av1_sub = av1.submitted;
  in.av1_emit = av1.emitted;
  in.av1_fps = av1.fps;
  in.av1_deltas = av1.deltas;
  in.av1_rb = av1.rate_bound;

  const tier_select::KeyCostSummary keys = hub_->context().key_ledger->key_cost_since(
      now_us - std::min(now_us, tier_select::kKeyLedgerWindowUs), budget_bps);
  in.key_med_ms = keys.median_delivery_ms;
  in.key_share = keys.budget_share;
  in.keys_30s = keys.keys;
  in.key_loop_30s = keys.loop_keys;

  // A viewer that decodes AV1, and an AV1 encoder that is healthy now.
  in.av1_available =
      hub_->av1_capable.load(std::memory_order_acquire) && hints_->av1_healthy.load(std::memory_order_relaxed);
  // What the primary chain's wire carries.
  in.applied_tier = hints_->av1_owns_wire() ? media_core::ladder::Tier::Av1 : media_core::ladder::Tier::Main;
  return in;
}

void SessionTickBook::set_allocator_tier(std::optional<media_core::ladder::Tier> tier) {
  tier_ = tier;
  hub_->quality_requests().allocator()->set_tier(tier);
}

std::optional<ChainTargetsView> SessionTickBook::chain_targets(std::uint32_t sid) {
  const auto plan = hub_->quality_requests().ladders().source_plan(sid);
  if (!plan) return std::nullopt;
  ChainTargetsView view{plan->revision, plan->targets.codec};
  if (plan->targets.codec == chain_ladder::kCodecAv1) view.codec_choice.reset();
  return view;
}

std::vector<ProbedLane> SessionTickBook::probed_lanes() {
  std::vector<ProbedLane> out;
  for (const auto& lane : hub_->measured_lanes()) out.push_back({lane.first, 0});
  return out;
}

}  // namespace tavric_host::link_tick
