// The feedback hub of one viewer session, shared by every component of the
// session. The hub itself keeps what its parts share: per stream, the lane's
// current epoch and its feedback record with the byte ledger (the lane
// table, under `inner`); per session, the reporter id under which the session
// appears in the process-wide adaptive registries, the probe state every
// probe step reads and writes together (the capacity book and the
// WebTransport probe receipts) and the topology lock that orders changes of
// them; and the steps that span parts.
//
// Each other concern is an object the hub owns, with its state and its locks,
// behind its own header, and the hub hands it out: the viewer's link reports
// (`link_reports()`, link_reports.h), the probe capability flags
// (`capabilities()`, probe_capabilities.h; set through the hub), the
// capacity plan and active trial (`capacity_plan()`, capacity_plan.h), the
// queued outcomes (`capacity_outcomes()`, capacity_outcomes.h), the missing
// units and the WebTransport capacity budget (`probe_budget()`,
// probe_budget.h), the audio capacity bookkeeping (`audio_capacity()`,
// audio_capacity.h), the viewer's quality requests and the session's
// allocator (`quality_requests()`, quality_requests.h), the capacity lane's
// chroma gate and mixed write counts (`chroma_activity()`, chroma_gate.h;
// the gate set through the hub), the actor's video permission
// (`video_permission()`, video_permission.h), the route a probe measured on
// (`route_evidence()`, route_evidence.h), what the carriers bind in
// (`carriers()`, carrier_bindings.h), what a forwarder lane reads beside the
// lane table (`lane_hooks()`, lane_hooks.h), the budgeted recovery queue
// (`recovery_queue()`, recovery_pending.h), the local send-queue samplers
// (`local_queues()`, local_queues.h), the frame-stream resets and pressure
// flags (`frame_streams()`, frame_streams.h), the native send statistics
// (`native_send()`, native_send.h), the repair handles by lane incarnation
// (`repair_owners()`, repair_owners.h) and the actor's recovery hook
// (`actor_recovery_slot()`, actor_recovery_slot.h). Callers name the part
// they use. Code that only passes the hub along includes
// session_feedback_fwd.h, code that needs only a part's values includes that
// part's header; a lane's ledger is in ledger_cell.h.
//
// Lock order, whenever two are held together:
//   1. topology_lock  (guards no data; orders topology changes against probes)
//   2. inner
//   3. the plan's | capacity_book | wt_probe | the chroma gate's  (one at a time)
//   4. after capacity_book: the missing units', the active trial's, the
//      route evidence's, the outcomes'; after the plan's: the active
//      trial's; after capacity_book or wt_probe: the audio offers'; after
//      the missing units': the budget's; after inner: the primary report's
//   5. registry locks (adaptive, recovery owners)
// The pending eco cap's lock comes before inner (and before the chain
// ladders' locks).
// A lane's ledger lock is never held while a hub lock is taken: look the
// ledger up (inner), release, then lock the ledger. The other locks are only
// ever held alone.
//
//   auto hub = SessionFeedback::create();
//   auto ledger = hub->claim_lane(sid, epoch);
//   { auto lock = ledger->lock(); lock.ledger.record_handed_after_ingest(...); }
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "host/chain_ladder/chain_ladder.h"
#include "host/dc_capacity/capacity_book.h"
#include "host/dc_repair/handle.h"
#include "host/feedback/actor_recovery.h"
#include "host/feedback/actor_recovery_slot.h"
#include "host/feedback/audio_capacity.h"
#include "host/feedback/byte_ledger.h"
#include "host/feedback/capacity_outcomes.h"
#include "host/feedback/capacity_plan.h"
#include "host/feedback/carrier_bindings.h"
#include "host/feedback/chroma_gate.h"
#include "host/feedback/dc_recovery_service.h"
#include "host/feedback/frame_streams.h"
#include "host/feedback/key_requests.h"
#include "host/feedback/lane_hooks.h"
#include "host/feedback/ledger_cell.h"
#include "host/feedback/link_feedback.h"
#include "host/feedback/link_reports.h"
#include "host/feedback/local_queues.h"
#include "host/feedback/native_send.h"
#include "host/feedback/probe_budget.h"
#include "host/feedback/probe_capabilities.h"
#include "host/feedback/quality_requests.h"
#include "host/feedback/recovery_pending.h"
#include "host/feedback/repair_owners.h"
#include "host/feedback/repair_requests.h"
#include "host/feedback/route_evidence.h"
#include "host/feedback/video_permission.h"
#include "host/game_mode/game_mode.h"
#include "host/ladder_alloc/split.h"
#include "host/quic_path/path_window.h"
#include "host/recovery_publication/lane_owner.h"
#include "host/tier_select/key_ledger.h"
#include "host/wt_probe_diag/wt_probe_diag.h"
#include "media-core/ladder/ladder.h"
#include "media-core/ladder/probe_window_evidence.h"

namespace tavric_host::dc_outage {
struct RequestHole;
}  // namespace tavric_host::dc_outage

namespace tavric_host::chroma_resume {
class BrowserRecoveryBook;
}  // namespace tavric_host::chroma_resume
#include "platform/runtime/notify.h"
#include "platform/runtime/watch.h"

namespace tavric_host::feedback {

using Instant = std::chrono::steady_clock::time_point;

// A frame-stream probe unit's claim on the running frame capacity
// measurement: the book's owner key and its frame window's end.
struct WtFrameProbeTicket {
  dc_capacity::ProbeKey ticket;
  Instant deadline;
  bool operator==(const WtFrameProbeTicket&) const = default;
};

struct StreamFeedback {
  recovery_publication::LaneFacts facts;
  SharedLedger ledger;
  // The ledger's two shared flags: the lane's key pending (the key-request
  // check's key in delivery) and its reference pending.
  std::shared_ptr<std::atomic<bool>> cell_one;
  std::shared_ptr<std::atomic<bool>> cell_two;
  std::shared_ptr<recovery_publication::LaneOwner> recovery_owner;
  std::uint64_t extra[2] = {0, 0};
  std::uint32_t epoch = 0;
  std::uint8_t reference = 0;  // non-zero: the lane's reference is tracked
  bool inverted = false;       // the reference is blocked; negated into the reference fact

  // What the viewer's link reports established for this lane epoch.
  LinkFeedback link_feedback;
  std::uint64_t last_seq = 0;
  std::optional<std::uint64_t> last_dgen;
  // Decode reports of an older decoder generation than the floor are stale.
  std::optional<std::uint64_t> dgen_floor;
  bool strict_floor = false;
  std::optional<std::uint32_t> fresh_dfid;
  std::optional<Instant> fresh_dfid_at;
  // A blocked reference is released once a decode at or past this frame id
  // passes the floor.
  bool release_pending = false;
  std::uint32_t release_fid = 0;
  // The last full key the lane handed as its reference key.
  std::optional<std::uint32_t> reference_full_key;

  // A new record whose ledger carries `keys` (the ledger's own slot starts
  // empty when none is given).
  static StreamFeedback fresh(std::uint32_t epoch, std::shared_ptr<tier_select::KeyLedger> keys);
};

// What the link tick reads before it plans an explicit capacity trial.
struct ExplicitCapacityObservation {
  std::optional<std::uint64_t> audio_allowance;
  std::uint64_t permitted_live_lanes = 0;
  bool dc_probe_capable = false;
  bool mixed_chroma_switch = false;
  bool mixed_chroma_receipts = false;
  bool mixed_receipt_mode = false;
  bool mixed_audio_candidate = false;
  bool audio_quiet = false;
  bool wt_capacity_base_only = false;
  bool chroma_quiet = false;
  bool operator==(const ExplicitCapacityObservation&) const = default;
};

// One live lane as the link tick reads it.
struct LaneInput {
  std::uint32_t sid = 0;
  std::uint32_t epoch = 0;
  SharedLedger ledger;
  LinkFeedback feedback;
};

enum class EndNotice : std::uint8_t { LaneNeverOpened, OutboxRefused, Announced };
std::string_view end_notice_name(EndNotice notice) noexcept;

class SessionFeedback : public std::enable_shared_from_this<SessionFeedback> {
 public:
  // `ladders` are the chains' bitrate ladders the viewer's eco caps land on;
  // none refuses them. `controller_gen` is the generation the session's
  // unbound quality instructions and focus requests are owned under.
  // `last_report_us` is the host's stamp (wall µs) of the last link report
  // any of its sessions accepted, which every accepted report moves; none
  // keeps no stamp. `game_mode` is the host's, which the session's recovery,
  // probes and lanes read; none: off.
  static std::shared_ptr<SessionFeedback> create(
      chain_ladder::ChainLadders ladders = {}, ladder_alloc::ControllerGen controller_gen = {},
      std::shared_ptr<std::atomic<std::uint64_t>> last_report_us = nullptr,
      std::shared_ptr<const tavric_host::game_mode::GameMode> game_mode = nullptr);
  ~SessionFeedback();
  SessionFeedback(const SessionFeedback&) = delete;
  SessionFeedback& operator=(const SessionFeedback&) = delete;

  std::uint64_t reporter_id() const noexcept { return reporter_id_; }
  // The host's game mode as the session was handed it (none: off).
  bool game_mode() const noexcept { return tavric_host::game_mode::on(game_mode_.get()); }
  const std::shared_ptr<const tavric_host::game_mode::GameMode>& shared_game_mode() const noexcept {
    return game_mode_;
  }
  std::chrono::steady_clock::time_point created() const noexcept { return created_; }

  const std::shared_ptr<tier_select::KeyLedger>& key_ledger() const noexcept { return key_ledger_; }

  // The lane's ledger when `epoch` is the stream's current epoch.
  SharedLedger ledger_for(std::uint32_t sid, std::uint32_t epoch);
  // Publishes the stream's lane at `epoch` with a fresh record. A capacity
  // topology change: clears `wt_capacity_base_only` and withdraws the plan.
  SharedLedger publish_lane(std::uint32_t sid, std::uint32_t epoch);
  // The lane's ledger when the stream is published at `epoch`, else publishes.
  SharedLedger claim_lane(std::uint32_t sid, std::uint32_t epoch);
  // Removes the stream's lane; the same topology change as a publish.
  void retire_lane(std::uint32_t sid);
  // Supervised mode: no stream exists until one is claimed.
  void enter_supervised();
  // Streams and their current epochs.
  std::map<std::uint32_t, std::uint32_t> epochs();
  // (sid, epoch) of every stream, ascending.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> live_lanes();

  // Marks the lane as the session's reference lane for its stream and binds
  // its recovery owner. A stale epoch drops the offered owner untouched.
  void set_reference_lane_with_owner(std::uint32_t sid, std::uint32_t epoch, std::uint8_t reference,
                                     std::shared_ptr<recovery_publication::LaneOwner> owner);

  // ---- The parts, each with its own state and locks ----
  // The primary stream's last accepted report, the report sink (set once:
  // it hears of every accepted report after the session's allocator did)
  // and the viewer's page visibility.
  LinkReports& link_reports() noexcept { return link_reports_; }
  // The probe capability flags and what they allow; the hub sets them (under
  // topology_lock), turning one on wakes `changed()`.
  const ProbeCapabilities& capabilities() const noexcept { return capabilities_; }
  // The planned trial (an equal plan changes nothing; a different one
  // advances the revision, "DC source plan revision exhausted" at its
  // maximum, clears the active trial and wakes the watchers) and the active
  // trial, which the probe begin sets last.
  CapacityPlanState& capacity_plan() noexcept { return plans_; }
  // The units the last probe found missing and the WebTransport capacity
  // budget.
  ProbeBudget& probe_budget() noexcept { return budget_; }
  // The finished probes' evidence for the link tick (at most 8; the oldest
  // goes), waking `ready()`.
  CapacityOutcomes& capacity_outcomes() noexcept { return outcomes_; }
  // Offers in flight, the offer history, the audio topology generation, the
  // viewer's audio permission and the audio controller (set once).
  AudioCapacity& audio_capacity() noexcept { return audio_; }
  // The capacity lane's chroma gate (set through `set_wt_chroma_gate`) and
  // the mixed chroma writes and frame tasks in progress.
  const ChromaActivity& chroma_activity() const noexcept { return chroma_; }
  // The session's bitrate allocator (created with the hub and unbound;
  // dropping the hub forgets the session's allocations), the chains'
  // ladders, the actor's quality policy and the issued controller
  // generation.
  QualityRequests& quality_requests() noexcept { return quality_; }
  // The actor's video permission hook, attached once.
  VideoPermissionSlot& video_permission() noexcept { return video_permission_; }
  // The route and payload capacity a capacity probe measured on.
  DcRouteEvidence& route_evidence() noexcept { return route_evidence_; }

  // ---- Link feedback ----
  // Applies one "link_fb" report: refuses it for an unknown stream, another
  // epoch, a missing epoch once multistream was negotiated, or a sequence not
  // above the last one; otherwise records it, tells the decoded-frame
  // registry and the lane's recovery owner what the viewer decoded (when the
  // decode report is not older than the lane's last), and credits the lane's
  // ledger. Returns the lane's count of accepted reports.
  std::expected<std::uint64_t, FeedbackReject> apply_link_fb(const LinkFbReport& report);
  // The same at a given wall-clock time, for tests that script time.
  std::expected<std::uint64_t, FeedbackReject> apply_link_fb_at(const LinkFbReport& report, std::uint64_t now_us);
  LinkFbCounters link_fb_counters();
  // The lane's last accepted report, when the lane is live.
  std::optional<LinkFeedback> stream_link_feedback(std::uint32_t sid);
  // Decode reports of an older decoder generation than `floor` (with
  // `strict`, not above it) no longer count for the lane.
  void set_dgen_floor(std::uint32_t sid, std::uint32_t epoch, std::uint64_t floor, bool strict);
  // Tracks the lane's reference; while blocked the lane does not count as
  // holding it, until a passing decode at or past `release_fid` when
  // `release_pending`.
  void set_reference_block(std::uint32_t sid, std::uint32_t epoch, bool blocked, bool release_pending,
                           std::uint32_t release_fid);

  // The session's book of chroma recovery requests: the control loop books,
  // the chroma lanes register and take. Created empty with the hub.
  const std::shared_ptr<chroma_resume::BrowserRecoveryBook>& browser_recovery_book() const noexcept {
    return browser_recovery_book_;
  }
  // The viewer negotiated multistream frame lanes; kept under the inner lock
  // beside the link-feedback bookkeeping.
  void negotiated_multistream();
  bool multistream_negotiated();

  // ---- Viewer capabilities and session flags ----
  std::atomic<bool> hevc_capable{true};
  std::atomic<bool> av1_capable{false};  // the viewer decodes AV1 (its caps say so)
  std::atomic<bool> dc_session{false};   // media travel on data channels
  std::atomic<bool> audio_off{false};    // the session started with audio off
  // The viewer's latest activity (wall µs, 0: none): raised to `now_us`
  // when the control loop forwards a viewer input, and with the base-media
  // mark, which a lane raises when it queues a base frame that counts as
  // activity; never lowered.
  void note_activity(std::uint64_t now_us) noexcept;
  std::uint64_t latest_activity_us() const noexcept {
    return std::max(latest_activity_us_.load(std::memory_order_acquire), lane_hooks_.base_media_mark());
  }
  // Under topology_lock; turning a capability on wakes probe_capability_changed.
  void set_wt_probe_capable(bool on);
  void set_dc_probe_capable(bool on);
  void set_wt_frame_probe_capable(bool on);
  void set_wt_capacity_base_only(bool on);
  // Returns the previous value.
  bool set_mixed_chroma_receipts(bool on);

  // ---- The probe state the probe steps share (see the lock order) ----
  template <typename F>
  auto with_capacity_book(F&& f) {
    std::lock_guard lock(capacity_book_mutex_);
    return std::forward<F>(f)(capacity_book_);
  }
  template <typename F>
  auto with_wt_probe(F&& f) {
    std::lock_guard lock(wt_probe_mutex_);
    return std::forward<F>(f)(wt_probe_);
  }
  // For stream 0 at its current epoch, once per session, when the viewer can
  // take WebTransport probes: begins the probe receipt window.
  bool begin_wt_probe(const wt_probe_diag::ProbeKey& key);

  // ---- WebTransport capacity trains (wt_capacity_trains.cpp) ----
  // Times are the caller's monotonic instants (the lane's runtime clock).
  // A train on the primary lane: reserve_wt_capacity, begin_wt_capacity_probe,
  // units reserved in order (0, 1, 2 ...), each completed or abandoned, then
  // finish_wt_capacity_probe; settle_wt_capacity releases the reservation.
  // Every call that names another lane, identity or plan changes nothing and
  // answers false or none.
  // Probe ids from the session-wide counter: 1, 2, ... never wrapping; none
  // once 4,294,967,295 was handed out.
  std::optional<std::uint32_t> next_probe_id() noexcept;
  // No offer in flight and the audio quiet, or single-lane audio on.
  bool wt_single_audio_current();
  // The audio allowance a single-lane probe may carry (present = ready).
  std::optional<std::uint64_t> wt_single_audio_ready(Instant now);
  // Single-lane audio current, the base-only flag set, chroma quiet, and the
  // measured lanes exactly stream 0.
  bool wt_single_base_only();
  // False unless the plan is present and equal; then the budget decides.
  bool reserve_wt_capacity(std::uint64_t trial_id, std::uint32_t target_bps, Instant now);
  bool begin_wt_capacity_probe(const wt_probe_diag::ProbeKey& key, std::uint64_t trial_id, std::uint32_t target_bps,
                               Instant now);
  // A probe unit of `framed` bytes (19..=16389) at the next index.
  bool reserve_wt_probe(const wt_probe_diag::ProbeKey& key, std::uint16_t index, std::uint64_t framed);
  // A marker standing for `covered` bytes (at least `framed`, at most
  // 1,000,000; equal to it outside a capacity probe).
  bool reserve_wt_capacity_marker(const wt_probe_diag::ProbeKey& key, std::uint16_t index, std::uint64_t framed,
                                  std::uint64_t covered);
  bool complete_wt_probe(const wt_probe_diag::ProbeKey& key, std::uint16_t index, Instant now);
  bool complete_wt_capacity_probe(const wt_probe_diag::ProbeKey& key, std::uint16_t index, Instant sent,
                                  Instant received);
  bool abandon_wt_probe(const wt_probe_diag::ProbeKey& key, std::uint16_t index);
  // The running plain probe's summary; the receipts are emptied either way.
  std::optional<wt_probe_diag::ProbeSummary> finish_wt_probe();
  // Ends the capacity probe; its evidence when it is this probe, single-lane
  // conditions still hold and the result is within its deadline (queued for
  // the link tick). Missing units block further trains. `at` is the finish's
  // instant.
  std::optional<media_core::ladder::ProbeWindowEvidence> finish_wt_capacity_probe(
      const wt_probe_diag::ProbeKey& key, std::optional<std::uint32_t> last_received_fid, Instant at);
  // Empties the receipts when they hold this probe.
  void clear_wt_probe(const wt_probe_diag::ProbeKey& key);
  // Capacity-book units by owner key (dc_capacity_units.cpp): another key or
  // no book changes nothing.
  bool reserve_dc_capacity_unit(const dc_capacity::ProbeKey& key, dc_capacity::UnitId unit, std::uint64_t bytes,
                                std::optional<Instant> at, Instant now);
  // Drops the book when it is this key's.
  void clear_dc_capacity_probe(const dc_capacity::ProbeKey& key);
  // A unit the data-channel writer handed to its lane, sized as it went on
  // the wire: `unit_class` 0 base media and 1 enhancement media (the frame
  // id is `unit_word`), 2 a probe marker (`probe_seq`). Normalized into the
  // book only while the association's route is still `route`, the book is
  // this key's and the book takes it; `plan_live` (the media plan's owner,
  // absent without a plan) and `still_valid` (the writer's) become the
  // book's two checks. False, with nothing kept, otherwise.
  bool normalize_dc_capacity_unit(const dc_capacity::ProbeKey& key, std::uint16_t unit_class, std::uint16_t probe_seq,
                                  std::uint32_t unit_word, const DcRouteIdentity& route, std::uint64_t total_wire,
                                  std::uint64_t last_unit_wire, std::uint64_t payload,
                                  std::optional<dc_capacity::DcCodecProfile> profile, std::function<bool()> plan_live,
                                  std::function<bool()> still_valid);
  // The geometry of a base key the writer handed whole: kept (replacing the
  // last) when it is present and not partial, its sizes are 0 < a <= b, the
  // association's route is still the one it names, its own check holds and
  // its (sid, epoch) is a live lane. False, dropped, otherwise.
  bool note_dc_source_geometry(std::shared_ptr<const dc_capacity::DcSourceGeometry> geometry);
  // The book of this key is present and every unit it holds has completed.
  bool wt_frame_marker_ready(const dc_capacity::ProbeKey& key);

  // ---- Explicit capacity probes ----
  // A probe checks whether the path carries the planned trial's target: the
  // pumps send a short train on stream 0, the viewer receipts it, and the
  // finish turns the book into probe-window evidence for the link tick.
  // Begin refuses (false) unless the carrier is capable, the identity is
  // stream 0 at its current epoch, the session has one stream and its audio
  // is ready, no chroma or frame task of a mixed receipt mode is running,
  // the session is base-only, chroma is quiet (without mixed receipts), the
  // plan names this trial and no probe is running.
  bool begin_explicit_capacity_probe(const dc_capacity::ProbeKey& identity, std::uint64_t trial_id,
                                     std::uint32_t target_bps, Instant start, bool frame_probe, bool single_lane_probe);
  // The outcome (also queued for the link tick), or none when the probe is
  // unknown, its conditions no longer hold or it missed its deadline. A
  // matching probe always ends here. `now` is the finish's instant.
  std::optional<media_core::ladder::ProbeWindowEvidence> finish_explicit_capacity_probe(
      const dc_capacity::ProbeKey& identity, bool acked, std::uint32_t acked_fid, bool frame_probe,
      bool single_lane_probe, Instant now);
  bool reserve_wt_frame_capacity_unit(const dc_capacity::ProbeKey& identity, dc_capacity::UnitId unit,
                                      std::uint64_t bytes, Instant now);
  bool start_wt_frame_capacity_unit(const dc_capacity::ProbeKey& identity, dc_capacity::UnitId unit, Instant at);
  // A frame the lane could not book spoils the probe, but only within the
  // budget window (300 ms from its start).
  void invalidate_unbooked_wt_frame_unit(std::uint32_t sid, std::uint32_t epoch, Instant now);
  void invalidate_explicit_capacity(const dc_capacity::ProbeKey& identity);
  std::optional<std::uint64_t> explicit_capacity_offered_bytes(const dc_capacity::ProbeKey& identity);
  // The viewer's receipt of a probe marker; the marker id is the sequence's
  // low 16 bits. A receipt no probe takes is offered as a late receipt.
  void receipt_explicit_capacity_marker(const dc_capacity::ProbeKey& identity, std::uint32_t sequence,
                                        std::uint64_t stamp, bool frame_probe, bool single_lane_probe, Instant now);
  bool explicit_capacity_topology_current();
  // The running probe's identity when it is on this stream and epoch and
  // started less than 300 ms before `now` (or has no start yet).
  std::optional<dc_capacity::ProbeKey> explicit_capacity_id(std::uint32_t sid, std::uint32_t epoch, Instant now);
  ExplicitCapacityObservation explicit_capacity_observation(Instant now);
  // Whether a receipt of the active trial may still arrive in time.
  bool wt_capacity_receipt_pending(std::optional<std::uint64_t> trial_id, Instant now);
  void set_wt_single_mixed_receipts(bool on);
  // (ready, allowance): whether the session's audio lets a probe start, and
  // the audio bytes it may carry.
  std::pair<bool, std::uint64_t> explicit_audio_ready(Instant now);

  // ---- Audio flags, video permission, audio writer topology ----
  // Live lanes whose video may be sent (all of them without a hook).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> measured_lanes();
  // Every live lane with feedback, by ascending sid: its ledger and last report.
  std::vector<LaneInput> live_lane_inputs();

  // ---- Actor-mode recovery requests ----
  // Prepares a key frame from `producer` (loudly), attaches `evidence` when
  // given and arms it at once; false when nothing could be prepared or the
  // arm was refused. `epoch` is the requesting lane's forwarder epoch.
  bool request_actor_recovery_evidence(std::uint32_t epoch, const KeyProducer& producer, KeyframeReason reason,
                                       const std::optional<KeyEvidence>& evidence);

  // ---- Budgeted recoveries (consumed through recovery_consumer) ----
  RecoveryQueue& recovery_queue() noexcept { return recovery_queue_; }

  // ---- Local send queues (bound through bind_local_queue) ----
  // The samples of the measured lanes' samplers; samplers run with no hub lock held.
  std::vector<media_core::ladder::LocalQueuePressure> local_queue_pressure();
  std::vector<SctpDiagnostic> sctp_queue_diagnostics();
  // The lanes' samplers, bound and released by the leases.
  LocalQueues& local_queues() noexcept { return local_queues_; }
  // An audio offer guard dropped unfinished (kind as AudioOfferKind).
  void abandon_audio_offer(std::uint32_t kind, const dc_capacity::ProbeKey& identity, std::uint64_t generation);

  // The audio writer started or stopped: offers begun before no longer
  // touch probe state, and every running probe and queued outcome ends.
  void invalidate_audio_writer_topology();

  // ---- WebTransport frame streams and the chroma gate ----
  WtFrameStreams& frame_streams() noexcept { return frame_streams_; }
  // Only for stream 0 at its current epoch; otherwise dropped (false).
  bool set_wt_chroma_gate(std::uint32_t sid, std::uint32_t epoch, ChromaGate gate);

  // ---- Frame-stream capacity tickets ----
  // A frame-stream unit takes part in the running frame capacity
  // measurement only through a ticket: the owner key of the book that holds
  // its unit. Every ticketed unit ends in exactly one complete or abandon.
  // No tickets without the frame-probe capability, or for another lane.
  std::optional<dc_capacity::ProbeKey> wt_frame_capacity_ticket(std::uint32_t sid, std::uint32_t epoch,
                                                                dc_capacity::UnitId unit);
  // A probe unit's ticket also carries the instant by which the unit must
  // have started: the end of the measurement's frame window.
  std::optional<WtFrameProbeTicket> wt_frame_probe_ticket(std::uint32_t sid, std::uint32_t epoch,
                                                          std::uint16_t probe_seq);
  // Both act only on the book the ticket names; completion answers whether
  // the book took it.
  bool complete_dc_capacity_unit(const dc_capacity::ProbeKey& ticket, dc_capacity::UnitId unit, Instant at);
  void abandon_dc_capacity_unit(const dc_capacity::ProbeKey& ticket, dc_capacity::UnitId unit);

  // ---- Audio capacity bookkeeping ----
  void note_audio_permission(bool granted, Instant when);

  // ---- The audio lane's writer, settings and offers (audio_writer.cpp) ----
  // Writer generations only move forward: a report for an older writer is
  // ignored. A new or stopped writer spoils the evidence gathered so far; a
  // ready writer starts the 600 ms hold before audio may ride along a probe.
  void note_audio_writer_starting(std::uint64_t generation);
  void note_audio_writer_ready(std::uint64_t generation, Instant now);
  void note_audio_writer_stopped(std::uint64_t generation);
  // Runs the controller's `publish` step under the hub's lock, so that the
  // hub's view and the copies the encoder reads change together. A change
  // (or any setting while audio is not observed) spoils the evidence.
  void apply_audio_setting_if_changed(const std::function<void()>& publish, bool changed, Instant now);
  // An audio write on the single lane spoils a probe that does not count
  // audio, and, unless mixed accounting covers audio, the capacity book.
  void note_wt_audio_write();
  // Where an audio offer of `bytes` begun at `now` was counted.
  struct AudioOfferPlace {
    std::uint32_t kind = 2;  // as AudioOfferKind
    dc_capacity::ProbeKey identity;
    std::uint64_t generation = 0;
  };
  AudioOfferPlace place_audio_offer(std::uint64_t bytes, Instant now);
  // Books a written offer against the evidence it was counted in, when the
  // audio writer topology has not changed since.
  void complete_audio_offer(const AudioOfferPlace& place, std::uint64_t bytes, Instant now);
  // No audio offer in flight and, with a live controller, audio disabled and
  // never written on WebTransport; without one, `audio_off`.
  bool wt_capacity_audio_quiet();

  // ---- Carrier bindings ----
  CarrierBindings& carriers() noexcept { return *carriers_; }

  // ---- Non-base writes on the capacity lane ----
  // A chroma (non-base) write on stream 0's current lane spoils what the
  // capacity lane measures: a running capacity probe ends and the plan is
  // dropped; the capacity book is emptied and, when there was one, the plan
  // is dropped. Any other stream or epoch changes nothing.
  void note_wt_nonbase_write(std::uint32_t sid, std::uint32_t epoch);
  // The lane (sid, epoch), when it is live, no longer carries what a
  // capacity probe measures: the base-only flag is cleared, the receipts,
  // the capacity book and the pending data-channel probe are emptied, the
  // plan is dropped and the budget's reservation is released (its bytes
  // stay counted). A lane that is not live changes nothing.
  void clear_wt_probe_lane(std::uint32_t sid, std::uint32_t epoch);

  // ---- What a forwarder lane reads and marks ----
  // Whether the session ended, the base-media mark, the recovery cut and the
  // lane admission check.
  LaneHooks& lane_hooks() noexcept { return lane_hooks_; }
  // 1 while the viewer reports its page hidden; 0 when visible or not yet
  // reported.
  std::uint8_t page_hidden() const;
  // Records `fid` as the lane's reference full key; only for the stream's
  // current epoch.
  void note_reference_full_key(std::uint32_t sid, std::uint32_t epoch, std::uint32_t fid);
  std::optional<std::uint32_t> reference_full_key(std::uint32_t sid);

  // ---- The viewer's quality requests (quality_requests.cpp) ----
  // Swaps `on` into the session's chroma flag. A change spoils a capacity
  // book that counts chroma frames; under a bound policy it wakes the policy.
  void set_chroma_control(std::atomic<bool>& flag, bool on);
  // The viewer's eco frame-rate cap for the chain the session favours (the
  // requested focus when it is a live lane, else the smallest live stream).
  // Unbound: applied at once under the current controller; bound: kept
  // under the policy's current claim until the chain's ladder takes it.
  // False without a live lane (unbound) or a current claim (bound).
  bool request_eco_fps_cap(std::uint32_t fps) {
    return quality_.request_eco_fps_cap(fps, [this] { return live_lanes(); });
  }
  // Retries a kept cap (the link tick); true when it was applied now.
  bool apply_pending_eco_fps_cap() {
    return quality_.apply_pending_eco_fps_cap([this] { return live_lanes(); });
  }

  // ---- Key-frame requests and outage holes (key_requests.cpp) ----
  // Runs `check` under the inner lock over the stream's view; the record
  // starts afresh when the lane's epoch changes.
  void with_key_request(std::uint32_t sid, const std::function<void(KeyRequestView&)>& check);
  void count_key_refusal(KeyRefusalKind kind);
  KeyRefusalCounts key_refusals() const;
  // Kept by the lane's recovery for the lane at `epoch`; a stale epoch or a
  // stream that is not live is ignored (false). The key in delivery and the
  // recovery key in delivery are the lane's own flags (`ByteLedger::cell_one`
  // and `cell_two`), read by `with_key_request`.
  bool allow_reference_recovery(std::uint32_t sid, std::uint32_t epoch, bool on);
  // The data-channel repair handles an outage hole may name.
  RepairOwners& repair_owners() noexcept { return repair_owners_; }

  // ---- The viewer's chunk repair (repair_requests.cpp) ----
  // Tells the viewer through the repair outbox that `handle`'s lane, channel
  // `dc_id` labelled `label`, can be repaired and how ("dc_repair_lane");
  // false when there is no outbox or it is full or closed.
  bool announce_dc_repair(const dc_repair::Handle& handle, std::uint16_t dc_id, std::string_view label);
  // A "dc_repair" asking for every chunk of a unit again: the unit's chunk
  // count and what the lane's handle started, or `Owner` when the request
  // does not name this session's lane exactly.
  std::pair<std::uint16_t, dc_repair::ReplayStart> dc_repair_request_whole(const DcRepairAsk& ask);
  // A "dc_repair" listing the chunks it misses, checked the same way.
  dc_repair::ReplayStart dc_repair_request_versioned(const DcRepairAsk& ask);
  // A "dc_repair_clock": none unless the texts name this session's repair
  // clock and a live repair handle's lane; else the host's clock and the
  // lane's delivery rate, valid for a second after the rate's last sample.
  std::optional<RepairClock> dc_repair_clock(std::string_view session, std::string_view clock,
                                             std::string_view lane_inc, std::uint32_t nonce);
  // The same at a given monotonic instant, for tests that script time.
  std::optional<RepairClock> dc_repair_clock_at(std::string_view session, std::string_view clock,
                                                std::string_view lane_inc, std::uint32_t nonce,
                                                std::chrono::steady_clock::time_point now);
  // The viewer gave up on an outage hole of the stream's live lane. Ignored
  // (false) for a stream that is not live, another epoch, or no epoch once
  // multistream was negotiated.
  bool receiver_hole_failed(std::uint32_t sid, std::optional<std::uint32_t> epoch);
  // ... and when `hole` names this session's repair handle of that very lane
  // (its stream, live epoch and source generation, in canonical decimals),
  // the key the handle delivered at the hole's (wire generation, seq) is
  // expired for the viewer. Any failed check ignores the report.
  bool receiver_hole_failed(std::uint32_t sid, std::optional<std::uint32_t> epoch, const dc_outage::RequestHole& hole);
  std::uint64_t receiver_holes_failed() const noexcept { return holes_failed_.load(std::memory_order_relaxed); }
  // The actor's recovery hook.
  ActorRecoverySlot& actor_recovery_slot() noexcept { return actor_recovery_slot_; }
  // The viewer sees the stream again: its live lane's delivery window starts
  // afresh (the next credited report only re-anchors it) and the stream's
  // producer is asked for a key. Nothing without the actor's hook or a
  // producer; an `expected` epoch other than the producer's resumes nothing.
  void resume_actor_stream(std::uint32_t sid, std::optional<std::uint32_t> expected);
  // Every live stream, in ascending id, with no expected epoch.
  void resume_actor_video();

  // ---- The native send path ----
  NativeSendCells& native_send() noexcept { return native_send_; }

 private:
  SessionFeedback(std::uint64_t reporter_id, chain_ladder::ChainLadders ladders,
                  ladder_alloc::ControllerGen controller_gen,
                  std::shared_ptr<std::atomic<std::uint64_t>> last_report_us,
                  std::shared_ptr<const tavric_host::game_mode::GameMode> game_mode);

  struct Inner {
    std::map<std::uint32_t, std::uint32_t> epochs;
    std::map<std::uint32_t, StreamFeedback> lanes;
    std::map<std::uint32_t, std::uint32_t> published;
    LinkFbCounters link_fb;
    // Once multistream lanes are negotiated a report must name its epoch.
    bool negotiated_multistream = false;
  };

  SharedLedger publish_locked(Inner& inner, std::uint32_t sid, std::uint32_t epoch);
  // A lane change invalidates the capacity evidence gathered on the old
  // topology; a change of the primary stream ends every probe. Under inner.
  void reset_capacity_state_locked(std::uint32_t sid);
  bool current_primary_epoch(std::uint32_t sid, std::uint32_t epoch);

  const std::chrono::steady_clock::time_point created_;
  const std::uint64_t reporter_id_;
  const std::shared_ptr<std::atomic<std::uint64_t>> last_report_us_;
  const std::shared_ptr<const tavric_host::game_mode::GameMode> game_mode_;
  const std::shared_ptr<tier_select::KeyLedger> key_ledger_ = std::make_shared<tier_select::KeyLedger>();
  std::mutex topology_lock_;  // guards no data: orders topology changes against probes
  std::mutex inner_mutex_;
  Inner inner_;
  LinkReports link_reports_;
  std::atomic<std::uint64_t> latest_activity_us_{0};
  ProbeCapabilities capabilities_;
  AudioCapacity audio_;
  ChromaActivity chroma_;
  // The probe state every probe step shares (see the lock order above).
  std::mutex capacity_book_mutex_;
  std::optional<dc_capacity::DcCapacityBook> capacity_book_;
  ProbeBudget budget_;
  CapacityPlanState plans_{capabilities_.changed()};
  CapacityOutcomes outcomes_;
  std::mutex wt_probe_mutex_;
  wt_probe_diag::ProbeReceipts wt_probe_;
  WtFrameStreams frame_streams_;
  DcRouteEvidence route_evidence_;
  RecoveryQueue recovery_queue_;
  LocalQueues local_queues_;
  VideoPermissionSlot video_permission_;
  QualityRequests quality_;
  const std::shared_ptr<chroma_resume::BrowserRecoveryBook> browser_recovery_book_;
  const std::shared_ptr<CarrierBindings> carriers_;
  LaneHooks lane_hooks_;
  std::atomic<std::uint32_t> probe_counter_{0};

  std::map<std::uint32_t, KeyRequestRecord> key_requests_;  // under inner
  std::array<std::atomic<std::uint64_t>, 6> key_refusals_{};
  std::atomic<std::uint64_t> holes_failed_{0};
  // The live epoch a failed hole report counts for; none when it does not.
  std::optional<std::uint32_t> failed_hole_lane(std::uint32_t sid, std::optional<std::uint32_t> epoch);
  RepairOwners repair_owners_;
  ActorRecoverySlot actor_recovery_slot_;
  NativeSendCells native_send_;
};

}  // namespace tavric_host::feedback
