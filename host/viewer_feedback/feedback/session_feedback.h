// The feedback hub of one viewer session, shared by every component of the
// session. The hub itself keeps what its parts share: per stream, the lane's
// current epoch and its feedback record with the byte ledger (the lane
// table, under `inner`); per session, what it was created with (its reporter
// id, game mode, recovery facts, key ledger and chroma recovery book:
// `context()`, session_context.h), the probe state every
// probe step reads and writes together (the capacity book and the
// WebTransport probe receipts) and the topology lock that orders changes of
// them; and the steps that span several parts under one lock order: the
// lane table's own changes here, and the families of probe, report and
// recovery steps as objects of the hub's, each in a header of its own, that
// reach the shared state in the lock order below: what the viewer's reports
// establish per lane (`lane_reports()`, lane_reports.h), what changes the
// probe topology (`probe_topology()`, probe_topology.h), the WebTransport
// capacity trains (`wt_trains()`, wt_capacity_trains.h), the capacity book's
// units and frame-stream tickets (`capacity_units()`, capacity_units.h), the
// explicit capacity probes (`explicit_probes()`, explicit_probes.h), the
// audio writer's steps (`audio_writer()`, audio_writer.h), the key-request
// records and outage holes (`key_requests()`, key_request_book.h), the
// viewer's chunk repair (`repair_requests()`, dc_repair_requests.h) and the
// actor's recovery requests (`actor_recovery()`, actor_recovery_steps.h).
//
// Each other concern is an object the hub owns, with its state and its locks,
// behind its own header, and the hub hands it out: the viewer's link reports
// (`link_reports()`, link_reports.h), the probe capability flags
// (`capabilities()`, probe_capabilities.h; set through `probe_topology()`), the
// capacity plan and active trial (`capacity_plan()`, capacity_plan.h), the
// queued outcomes (`capacity_outcomes()`, capacity_outcomes.h), the missing
// units and the WebTransport capacity budget (`probe_budget()`,
// probe_budget.h), the audio capacity bookkeeping (`audio_capacity()`,
// audio_capacity.h), the viewer's quality requests and the session's
// allocator (`quality_requests()`, quality_requests.h), the capacity lane's
// chroma gate and mixed write counts (`chroma_activity()`, chroma_gate.h;
// the gate set through `probe_topology()`), the actor's video permission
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
//   const auto accepted = hub->lane_reports().apply_link_fb(report);
//   if (hub->probe_budget().wt_capacity_blocked()) ...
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

#include "host/encode/chain_ladder/chain_ladder.h"
#include "host/media/game_mode/game_mode.h"
#include "host/media/ladder_alloc/split.h"
#include "host/media/quic_path/path_window.h"
#include "host/policy/recovery_publication/lane_owner.h"
#include "host/policy/tier_select/key_ledger.h"
#include "host/viewer_feedback/dc_capacity/capacity_book.h"
#include "host/viewer_feedback/dc_repair/handle.h"
#include "host/viewer_feedback/feedback/actor_recovery.h"
#include "host/viewer_feedback/feedback/actor_recovery_slot.h"
#include "host/viewer_feedback/feedback/actor_recovery_steps.h"
#include "host/viewer_feedback/feedback/audio_capacity.h"
#include "host/viewer_feedback/feedback/audio_writer.h"
#include "host/viewer_feedback/feedback/byte_ledger.h"
#include "host/viewer_feedback/feedback/capacity_outcomes.h"
#include "host/viewer_feedback/feedback/capacity_plan.h"
#include "host/viewer_feedback/feedback/capacity_units.h"
#include "host/viewer_feedback/feedback/carrier_bindings.h"
#include "host/viewer_feedback/feedback/chroma_gate.h"
#include "host/viewer_feedback/feedback/dc_recovery_service.h"
#include "host/viewer_feedback/feedback/dc_repair_requests.h"
#include "host/viewer_feedback/feedback/explicit_probes.h"
#include "host/viewer_feedback/feedback/frame_streams.h"
#include "host/viewer_feedback/feedback/key_request_book.h"
#include "host/viewer_feedback/feedback/key_requests.h"
#include "host/viewer_feedback/feedback/lane_hooks.h"
#include "host/viewer_feedback/feedback/lane_reports.h"
#include "host/viewer_feedback/feedback/ledger_cell.h"
#include "host/viewer_feedback/feedback/link_feedback.h"
#include "host/viewer_feedback/feedback/link_reports.h"
#include "host/viewer_feedback/feedback/local_queues.h"
#include "host/viewer_feedback/feedback/native_send.h"
#include "host/viewer_feedback/feedback/probe_budget.h"
#include "host/viewer_feedback/feedback/probe_capabilities.h"
#include "host/viewer_feedback/feedback/probe_topology.h"
#include "host/viewer_feedback/feedback/quality_requests.h"
#include "host/viewer_feedback/feedback/recovery_pending.h"
#include "host/viewer_feedback/feedback/repair_owners.h"
#include "host/viewer_feedback/feedback/repair_requests.h"
#include "host/viewer_feedback/feedback/route_evidence.h"
#include "host/viewer_feedback/feedback/session_context.h"
#include "host/viewer_feedback/feedback/video_permission.h"
#include "host/viewer_feedback/feedback/wt_capacity_trains.h"
#include "host/viewer_feedback/wt_probe_diag/wt_probe_diag.h"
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

class RecoveryFacts;

using Instant = std::chrono::steady_clock::time_point;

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
  // probes and lanes read; none: off. `recovery_facts` is what its recovery
  // requests are weighed against (the host's key size estimates among them);
  // none: the defaults, which know no estimate. `decoded` is the host's book
  // of every session's decoded frames, which the session reports into and
  // the host's chains read; none: a book of the session's own. `hevc` is
  // the host's HEVC registry the session's viewer registers in; none: one
  // of the session's own (the HEVC switch of the environment).
  // `chroma_offers` is the host's chroma HEVC offers the session's chroma
  // lanes and votes read; none: a registry of the session's own.
  // `fact_sinks` is the host's chain fact sinks the session's lanes find
  // their chains' recovery owners in; none: a table of the session's own,
  // which no chain fills.
  static std::shared_ptr<SessionFeedback> create(
      chain_ladder::ChainLadders ladders = {}, ladder_alloc::ControllerGen controller_gen = {},
      std::shared_ptr<std::atomic<std::uint64_t>> last_report_us = nullptr,
      std::shared_ptr<const tavric_host::game_mode::GameMode> game_mode = nullptr,
      std::shared_ptr<RecoveryFacts> recovery_facts = nullptr,
      std::shared_ptr<adaptive::DecodedFrames> decoded = nullptr,
      std::shared_ptr<adaptive::HevcRegistry> hevc = nullptr,
      std::shared_ptr<adaptive::ChromaOfferRegistry> chroma_offers = nullptr,
      std::shared_ptr<chain_facts::SinkTable> fact_sinks = nullptr);
  ~SessionFeedback();
  SessionFeedback(const SessionFeedback&) = delete;
  SessionFeedback& operator=(const SessionFeedback&) = delete;

  // What the session was created with: its reporter id, creation time, the
  // host's game mode, its recovery facts, key ledger and chroma recovery book.
  const SessionContext& context() const noexcept { return context_; }

  // ---- The lane table ----
  // The lane's ledger when `epoch` is the stream's current epoch.
  SharedLedger ledger_for(std::uint32_t sid, std::uint32_t epoch);
  // Publishes the stream's lane at `epoch` with a fresh record. A capacity
  // topology change: clears `wt_capacity_base_only` and withdraws the plan.
  SharedLedger publish_lane(std::uint32_t sid, std::uint32_t epoch);
  // Publishes a stream never published before; otherwise the lane's ledger
  // only when `epoch` is its current epoch, else none (a retired stream
  // stays retired).
  SharedLedger claim_lane(std::uint32_t sid, std::uint32_t epoch);
  // Removes the stream's lane; the same topology change as a publish.
  void retire_lane(std::uint32_t sid);
  // Supervised mode: the placeholder stream 0 at epoch 0 the hub starts with
  // goes, so no stream exists until one is published; published lanes stay.
  void enter_supervised();
  // Streams and their current epochs.
  std::map<std::uint32_t, std::uint32_t> epochs();
  // The stream's current epoch; none for a stream not live.
  std::optional<std::uint32_t> current_epoch(std::uint32_t sid);
  // (sid, epoch) of every stream, ascending.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> live_lanes();
  // Live lanes whose video may be sent (all of them without a hook).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> measured_lanes();
  // Every live lane with feedback, by ascending sid: its ledger and last report.
  std::vector<LaneInput> live_lane_inputs();
  // Marks the lane as the session's reference lane for its stream and binds
  // its recovery owner. A stale epoch drops the offered owner untouched.
  void set_reference_lane_with_owner(std::uint32_t sid, std::uint32_t epoch, std::uint8_t reference,
                                     std::shared_ptr<recovery_publication::LaneOwner> owner);

  // ---- Viewer capabilities and session flags ----
  std::atomic<bool> hevc_capable{true};
  std::atomic<bool> av1_capable{false};  // the viewer decodes AV1 (its caps say so)
  std::atomic<bool> dc_session{false};   // media travel on data channels
  std::atomic<bool> audio_off{false};    // the session started with audio off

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

  // ---- The parts, each with its own state and locks ----
  // The primary stream's last accepted report, the report sink (set once:
  // it hears of every accepted report after the session's allocator did)
  // and the viewer's page visibility.
  LinkReports& link_reports() noexcept { return link_reports_; }
  // The probe capability flags and what they allow; set through
  // `probe_topology()` (under topology_lock), turning one on wakes
  // `changed()`.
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
  // The capacity lane's chroma gate (set through `probe_topology()`) and
  // the mixed chroma writes and frame tasks in progress.
  const ChromaActivity& chroma_activity() const noexcept { return chroma_; }
  // The session's bitrate allocator (created with the hub and unbound;
  // dropping the hub forgets the session's allocations; it hears of every
  // accepted report and every retired lane), the chains' ladders, the
  // actor's quality policy, the issued controller generation and the
  // viewer's eco frame-rate cap, which lands on a live lane of the hub's.
  QualityRequests& quality_requests() noexcept { return quality_; }
  // The actor's video permission hook, attached once.
  VideoPermissionSlot& video_permission() noexcept { return video_permission_; }
  // The route and payload capacity a capacity probe measured on.
  DcRouteEvidence& route_evidence() noexcept { return route_evidence_; }
  // Budgeted recoveries, consumed through recovery_consumer.
  RecoveryQueue& recovery_queue() noexcept { return recovery_queue_; }
  // The lanes' send-queue samplers, bound and released by the leases
  // (bind_local_queue), sampled for the measured lanes.
  LocalQueues& local_queues() noexcept { return local_queues_; }
  WtFrameStreams& frame_streams() noexcept { return frame_streams_; }
  CarrierBindings& carriers() noexcept { return *carriers_; }
  // Whether the session ended, the viewer's latest activity with the
  // base-media mark, the recovery cut and the lane admission check.
  LaneHooks& lane_hooks() noexcept { return lane_hooks_; }
  // The data-channel repair handles an outage hole may name.
  RepairOwners& repair_owners() noexcept { return repair_owners_; }
  // The actor's recovery hook.
  ActorRecoverySlot& actor_recovery_slot() noexcept { return actor_recovery_slot_; }
  NativeSendCells& native_send() noexcept { return native_send_; }

  // ---- The steps over the lane table and the shared probe state ----
  // Each is an object of the hub's, in a header of its own, that reaches the
  // hub's state in the lock order above.
  LaneReports& lane_reports() noexcept { return lane_reports_; }
  ProbeTopology& probe_topology() noexcept { return probe_topology_; }
  WtCapacityTrains& wt_trains() noexcept { return wt_trains_; }
  CapacityUnits& capacity_units() noexcept { return capacity_units_; }
  ExplicitProbes& explicit_probes() noexcept { return explicit_probes_; }
  AudioWriterSteps& audio_writer() noexcept { return audio_writer_; }
  KeyRequestBook& key_requests() noexcept { return key_request_book_; }
  DcRepairRequests& repair_requests() noexcept { return repair_requests_; }
  ActorRecoverySteps& actor_recovery() noexcept { return actor_recovery_; }

 private:
  friend class LaneReports;
  friend class ProbeTopology;
  friend class WtCapacityTrains;
  friend class CapacityUnits;
  friend class ExplicitProbes;
  friend class AudioWriterSteps;
  friend class KeyRequestBook;
  friend class DcRepairRequests;
  friend class ActorRecoverySteps;

  SessionFeedback(std::uint64_t reporter_id, chain_ladder::ChainLadders ladders,
                  ladder_alloc::ControllerGen controller_gen,
                  std::shared_ptr<std::atomic<std::uint64_t>> last_report_us,
                  std::shared_ptr<const tavric_host::game_mode::GameMode> game_mode,
                  std::shared_ptr<RecoveryFacts> recovery_facts, std::shared_ptr<adaptive::DecodedFrames> decoded,
                  std::shared_ptr<adaptive::HevcRegistry> hevc,
                  std::shared_ptr<adaptive::ChromaOfferRegistry> chroma_offers,
                  std::shared_ptr<chain_facts::SinkTable> fact_sinks);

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

  const SessionContext context_;
  const std::shared_ptr<std::atomic<std::uint64_t>> last_report_us_;
  std::mutex topology_lock_;  // guards no data: orders topology changes against probes
  std::mutex inner_mutex_;
  Inner inner_;
  LinkReports link_reports_;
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
  LocalQueues local_queues_{[this] { return measured_lanes(); }};
  VideoPermissionSlot video_permission_;
  QualityRequests quality_;
  const std::shared_ptr<CarrierBindings> carriers_;
  LaneHooks lane_hooks_;
  RepairOwners repair_owners_;
  ActorRecoverySlot actor_recovery_slot_;
  NativeSendCells native_send_;
  LaneReports lane_reports_{*this};
  ProbeTopology probe_topology_{*this};
  WtCapacityTrains wt_trains_{*this};
  CapacityUnits capacity_units_{*this};
  ExplicitProbes explicit_probes_{*this};
  AudioWriterSteps audio_writer_{*this};
  KeyRequestBook key_request_book_{*this};
  DcRepairRequests repair_requests_{*this};
  ActorRecoverySteps actor_recovery_{*this};
};

}  // namespace tavric_host::feedback
