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
};

}  // namespace tavric_host_control::invariants
