// The runtime's custody, copied into plain lists so that the invariant
// checks never touch live runtime structures. The runtime fills it on every
// custody publication; a field it has nothing for stays empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "host-control/command/outcome_target.h"
#include "host-control/effect/effect.h"
#include "host-control/ids/ids.h"

namespace tavric_host_control::invariants {

enum class IngressFence : std::uint8_t { Pending, Open, Revoked };

// One effect registration the supervisor holds.
struct EffectRecordFact {
  ids::EffectId effect;
  bool optional = true;      // else a lifecycle slot
  bool binding_kept = true;  // a ready result still carries its match binding
};

// The identity of a captured source: a chain source (kind 0) carries three
// numbers, kind 1 two, kind 2 one.
struct CapturedSource {
  std::uint8_t kind = 0;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::uint64_t c = 0;
  friend bool operator==(const CapturedSource&, const CapturedSource&) = default;
};

struct ChainLatch {
  ids::ChainLease lease;
  std::vector<ids::ReadinessEpisodeId> armed;  // episodes armed in the lease's mailboxes
  std::vector<ids::ReadinessEpisodeId> held;   // episodes the mailboxes still hold
  bool unreduced_terminal = false;
};

// (session, stream, generation, lane epoch)
using LaneTuple = std::tuple<ids::SessionId, ids::StreamId, ids::Generation, ids::EgressLaneEpoch>;

struct InflightReconcile {
  ids::SessionId session;
  std::vector<std::tuple<ids::StreamId, ids::Generation, ids::EgressLaneEpoch>> lanes;
};

// What an input admission fence holds: epoch, controller, aimable map.
struct InputProjection {
  ids::AuthorityEpoch epoch;
  std::optional<ids::SessionId> controller;
  std::map<ids::StreamId, ids::Generation> aimable;
  friend bool operator==(const InputProjection&, const InputProjection&) = default;
};

// What a reply registration expects: the operation id and session its
// answer will be paired with.
struct ReplyPairing {
  ids::ReplyTarget reply;
  std::optional<std::string> op;
  std::optional<ids::SessionId> session;
  // The reply book's class of the answer (0 add or remove, 1 swap or focus,
  // 2 subscription or capture, 3 host stop, 4 admission); none: not known.
  std::optional<std::uint8_t> reply_class;
};

// An admission grant the runtime bound to a session task: the grant of a
// control transfer to a session still being activated.
struct AdmissionGrantBinding {
  ids::SessionId session;
  ids::AuthorizationIncarnation incarnation;
  ids::SessionTaskLease task;
  // The transfer it was issued for: its operation and epoch.
  std::optional<std::pair<ids::OperationToken, ids::AuthorityEpoch>> transfer;
  // The grant stage it belongs to: the grant's effect and route revision.
  std::optional<std::pair<ids::EffectId, ids::InputRouteRevision>> grant;
};

// A reply or receipt a committed turn answers and still holds: the fatal
// turn's, or the servicing turn's (its staged decisions, until released).
struct TurnResolution {
  enum class Answer : std::uint8_t {
    SessionRequest,  // a stream or workspace acknowledgement (reply classes 0-2)
    HostStop,        // reply class 3
    Admission,       // reply class 4
    Refusal,         // a receipt's refusal: fits every receipt
    Decided,         // a receipt's commit or completion: fits a receipt that expects no catalog
    Catalog,         // a receipt's catalog answer: fits only a receipt that expects one
  };
  bool fatal = false;
  command::CommandOutcomeTarget target;
  Answer answer = Answer::SessionRequest;
  // The operation a stream acknowledgement answers.
  std::optional<std::string> op;
};

// What an answer slot was minted for: a reply's operation, session and
// class, or a receipt's session and whether it expects a catalog.
struct SlotExpectation {
  std::optional<std::string> op;
  std::optional<ids::SessionId> session;
  std::uint8_t reply_class = 0;  // replies only
  bool catalog = false;          // receipts only
  friend bool operator==(const SlotExpectation&, const SlotExpectation&) = default;
};

// One answer slot on its way between a session and the actor, from its
// minting until its retirement: still queued towards the actor
// (submitted) or taken by it (accepted), answered or not yet.
struct DeliveryRecord {
  command::CommandOutcomeTarget target;
  bool accepted = false;
  bool answered = false;  // released or closed, awaiting retirement
  SlotExpectation expectation;
};

// What the actor recorded when it took a target into custody.
struct Acceptance {
  command::CommandOutcomeTarget target;
  SlotExpectation expectation;
};

// One expectation recorded for a receipt by one custody position.
struct ReceiptCapture {
  ids::ReceiptTarget receipt;
  bool catalog = false;
  std::optional<ids::SessionId> session;
  std::string_view position;  // for diagnosis only
};

// The outcome the turn in service will answer its producer under.
struct ServicingFormation {
  command::CommandOutcomeTarget target;
  bool servicing_owned = false;  // else a position in the host state still owns it
  bool expects_reply = true;     // the shape of the expectation: reply or receipt
  SlotExpectation expectation;
  // The servicing turn's resolution of it exists (its staged decision
  // answers it).
  bool resolved = false;
};

// (stream, generation) in stream order: what a session's delivery should carry.
using TargetLanes = std::vector<std::pair<ids::StreamId, ids::Generation>>;

struct CustodyInvariantSnapshot {
  std::vector<EffectRecordFact> effect_records;
  std::set<ids::ChainLease> retiring_leases;
  std::vector<std::pair<ids::NotificationSourceId, CapturedSource>> runtime_mailboxes;
  std::vector<std::pair<ids::NotificationSourceId, CapturedSource>> supervisor_sources;
  std::vector<ChainLatch> chain_latches;
  std::set<std::pair<ids::ChainLease, ids::ReadinessEpisodeId>> runtime_owned_episodes;
  std::vector<ids::SessionTaskLease> task_leases;
  std::vector<std::pair<ids::SessionId, IngressFence>> ingress_fences;
  std::vector<LaneTuple> lane_grants;
  std::vector<LaneTuple> provisional_lanes;
  std::vector<LaneTuple> applied_lanes;
  std::vector<LaneTuple> withdrawn_provisionals;
  std::vector<InflightReconcile> inflight_reconciles;
  std::set<ids::EgressLaneEpoch> retired_lane_epochs;
  std::size_t optional_free = 0;
  std::size_t lifecycle_free = 0;
  std::size_t result_cells_free = 0;
  std::size_t optional_held_with_cell = 0;
  std::size_t lifecycle_held_with_cell = 0;
  std::size_t optional_held_without_cell = 0;
  std::size_t lifecycle_held_without_cell = 0;
  bool halting = false;
  // Whether the runtime gathered its chain source books (chain_latches,
  // retiring_leases, runtime_mailboxes, supervisor_sources,
  // runtime_owned_episodes) and its egress lane books (lane_grants,
  // provisional_lanes, applied_lanes, withdrawn_provisionals,
  // inflight_reconciles, retired_lane_epochs) and its deadline books
  // (timers, elapsed_deadlines, releasing_deadlines). False: it keeps no
  // such lists (or, once halting, no longer keeps them in step), so empty
  // ones say nothing, and the rules that compare the host state with them
  // pass.
  bool chain_books_gathered = true;
  bool lane_books_gathered = true;
  bool deadline_books_gathered = true;

  std::optional<InputProjection> committed_input_projection;
  bool halt_transferred = false;
  std::vector<std::pair<ids::DeadlineId, effect::DeadlineOwner>> timers;
  std::set<ids::DeadlineId> elapsed_deadlines;
  std::set<ids::DeadlineId> releasing_deadlines;
  std::vector<std::pair<ids::SessionId, ids::SessionTaskLease>> reserved_admissions;
  std::set<ids::SessionId> revoked_sessions;
  std::size_t session_slots_free = 0;
  std::size_t session_slots_held = 0;
  // Live registrations of the reply and receipt books, and the targets the
  // runtime itself owns (the servicing turn, staged and fatal decisions).
  std::vector<ids::ReplyTarget> live_replies;
  std::vector<ids::ReceiptTarget> live_receipts;
  std::set<ids::ReplyTarget> runtime_owned_replies;
  std::set<ids::ReceiptTarget> runtime_owned_receipts;
  // The reply book's pairings, ascending by target.
  std::vector<ReplyPairing> reply_pairings;
  // What each Live session's subscription yields now (the runtime computes
  // it with the delivery derivation the reducers use); none: not computed,
  // and the rule that compares it passes.
  std::optional<std::map<ids::SessionId, TargetLanes>> effective_targets;
  // The admission grants bound to session tasks; none: the runtime keeps no
  // such bindings, and the rules that read them pass.
  std::optional<std::vector<AdmissionGrantBinding>> admission_grant_bindings;
  // What the turns the runtime holds answer, and the live receipts that
  // expect a catalog answer.
  std::vector<TurnResolution> turn_resolutions;
  std::set<ids::ReceiptTarget> catalog_receipts;
  // Every answer slot the books hold; none: the runtime keeps no such
  // records, and the rules that read them pass.
  std::optional<std::vector<DeliveryRecord>> deliveries;
  // The targets the actor has taken into custody, with what it took them
  // as; none: not kept, and the rules that read them pass.
  std::optional<std::vector<Acceptance>> acceptances;
  // The expectations recorded for each receipt, one per position.
  std::vector<ReceiptCapture> receipt_captures;
  std::optional<ServicingFormation> formation;
};

}  // namespace tavric_host_control::invariants
