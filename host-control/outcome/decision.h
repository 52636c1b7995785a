// A reducer's decision: everything one committed item asks the runtime to
// release, settle, cancel or note. The pipeline writes the settlement of the
// completed effect, the closed episodes and the notes; the domain reducers
// write the rest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "host-control/command/outcome_target.h"
#include "host-control/effect/effect.h"
#include "host-control/ids/ids.h"
#include "host-control/outcome/outcome.h"
#include "host-control/values/model/stream/types.h"

namespace tavric_host_control::outcome {

namespace settlement {
struct Return {
  friend bool operator==(const Return&, const Return&) = default;
};
// The effect became a running chain: its cell is freed, the slot stays with the chain.
struct TransferChain {
  ids::ChainLease lease;
  friend bool operator==(const TransferChain&, const TransferChain&) = default;
};
struct RebindChain {
  ids::ChainLease to;
  friend bool operator==(const RebindChain&, const RebindChain&) = default;
};
struct InputRecovered {
  friend bool operator==(const InputRecovered&, const InputRecovered&) = default;
};
struct Recycle {
  friend bool operator==(const Recycle&, const Recycle&) = default;
};
struct SessionJoined {
  ids::SessionTaskLease task;
  friend bool operator==(const SessionJoined&, const SessionJoined&) = default;
};
}  // namespace settlement
using SettlementDisposition = std::variant<settlement::Return, settlement::TransferChain, settlement::RebindChain,
                                           settlement::InputRecovered, settlement::Recycle, settlement::SessionJoined>;

struct Settlement {
  ids::EffectId effect;
  SettlementDisposition disposition;
  friend bool operator==(const Settlement&, const Settlement&) = default;
};

// Diagnostic note kinds: a stale or unknown input that changed nothing, an
// end or settlement already under way, and an item that only needed
// bookkeeping.
enum class NoteKind : std::uint8_t { StaleInput = 0, UnderWay = 1, Bookkeeping = 2 };

struct DiagnosticNote {
  NoteKind kind;
  std::string_view text;  // always a static text
  friend bool operator==(const DiagnosticNote&, const DiagnosticNote&) = default;
};

// What an internal receipt is answered with.
struct ReceiptOutcome {
  enum class Kind : std::uint8_t { Refused, Committed, Completed };
  Kind kind = Kind::Committed;
  std::optional<Refusal> refusal;  // only for Refused
  friend bool operator==(const ReceiptOutcome&, const ReceiptOutcome&) = default;
};

struct CatalogDelivery {
  ids::ReceiptTarget target;
  effect::CatalogSnapshot catalog;
  ids::SessionId audience;
  friend bool operator==(const CatalogDelivery&, const CatalogDelivery&) = default;
};

// What the actor publishes to sessions and the host after the commit.
namespace publication {
struct RoleSnapshot {
  ids::SessionId session;
  bool controller = false;
  ids::AuthorityEpoch authority_epoch;
  friend bool operator==(const RoleSnapshot&, const RoleSnapshot&) = default;
};
struct FeedbackEligibility {
  ids::SessionId session;
  bool eligible = false;
  ids::AuthorityEpoch authority_epoch;
  friend bool operator==(const FeedbackEligibility&, const FeedbackEligibility&) = default;
};
struct Subscription {
  ids::SessionId session;
  std::vector<ids::StreamId> sids;
  ids::SubscriptionGeneration generation;
  friend bool operator==(const Subscription&, const Subscription&) = default;
};
struct QualityPolicy {
  ids::SessionId session;
  std::optional<ids::StreamId> focus;
  ids::QualityRevision revision;
  ids::AuthorityEpoch authority_epoch;
  friend bool operator==(const QualityPolicy&, const QualityPolicy&) = default;
};
struct WorkspaceRow {
  model::stream::SourceSel source;
  std::string label;
  ids::StreamId sid;
  ids::Generation generation;
  std::uint8_t state = 0;
  friend bool operator==(const WorkspaceRow&, const WorkspaceRow&) = default;
};
struct Workspace {
  std::vector<WorkspaceRow> rows;
  ids::WorkspaceRevision revision;
  friend bool operator==(const Workspace&, const Workspace&) = default;
};
struct HostStatus {
  ids::WorkspaceRevision workspace_revision;
  std::uint64_t live_sessions = 0;
  std::uint64_t streams = 0;
  bool stopping = false;
  bool secure_desktop = false;
  friend bool operator==(const HostStatus&, const HostStatus&) = default;
};
}  // namespace publication
using Publication = std::variant<publication::RoleSnapshot, publication::FeedbackEligibility, publication::Subscription,
                                 publication::QualityPolicy, publication::Workspace, publication::HostStatus>;

// What the runtime installs in its own books after the commit.
namespace runtime_commit {
struct AdmittedLane {
  ids::StreamId sid;
  ids::Generation generation;
  ids::EgressLaneEpoch lane_epoch;
  friend bool operator==(const AdmittedLane&, const AdmittedLane&) = default;
};
// The lanes a session's egress may carry (the egress apply fence).
struct AdvanceEgressAdmission {
  ids::SessionId session;
  std::vector<AdmittedLane> lanes;
  // Streams of `lanes` that may not take new units, in stream order.
  std::vector<ids::StreamId> withheld{};
  friend bool operator==(const AdvanceEgressAdmission&, const AdvanceEgressAdmission&) = default;
};
struct SettleAppliedLanes {
  ids::SessionId session;
  ids::EffectId effect;
  ids::SubscriptionGeneration generation;
  std::vector<AdmittedLane> lanes;
  friend bool operator==(const SettleAppliedLanes&, const SettleAppliedLanes&) = default;
};
// The input routes the input apply fence admits.
struct AdvanceInputAdmission {
  bool grant = false;  // false: no controller
  std::optional<ids::SessionId> controller;
  ids::InputRouteRevision revision;
  ids::AuthorityEpoch authority_epoch;
  std::vector<std::pair<ids::StreamId, ids::Generation>> aimable;
  friend bool operator==(const AdvanceInputAdmission&, const AdvanceInputAdmission&) = default;
};
enum class IngressState : std::uint8_t { Open, Revoked };
struct TransitionSessionIngress {
  ids::SessionTaskLease task;
  IngressState state = IngressState::Open;
  friend bool operator==(const TransitionSessionIngress&, const TransitionSessionIngress&) = default;
};
struct RetireRootLanes {
  ids::SessionId session;
  ids::SessionTaskLease task;
  friend bool operator==(const RetireRootLanes&, const RetireRootLanes&) = default;
};
}  // namespace runtime_commit
using RuntimeCommit = std::variant<runtime_commit::AdvanceEgressAdmission, runtime_commit::SettleAppliedLanes,
                                   runtime_commit::AdvanceInputAdmission, runtime_commit::TransitionSessionIngress,
                                   runtime_commit::RetireRootLanes>;

struct Decision {
  std::optional<FatalReason> fatal;
  std::vector<Settlement> settlements;
  std::vector<ids::ReadinessEpisodeId> closed_episodes;
  std::vector<effect::SupervisorDirective> directives;
  std::vector<DiagnosticNote> diagnostics;
  std::vector<effect::Effect> effects;
  std::vector<std::pair<ids::ReceiptTarget, ReceiptOutcome>> receipts;
  std::vector<std::pair<ids::ReplyTarget, Reply>> replies;
  std::vector<CatalogDelivery> catalog_deliveries;
  std::vector<Publication> publications;
  std::vector<RuntimeCommit> runtime_commits;
  // Broken promises a reducer met and recorded for the after-commit check.
  std::vector<std::string_view> violations;  // always static texts

  bool settles(ids::EffectId effect) const noexcept;
  void note(NoteKind kind, std::string_view text) { diagnostics.push_back({kind, text}); }
  void violation(std::string_view text) { violations.push_back(text); }
  // The first fatal reason stands.
  void fail(FatalReason reason) {
    if (!fatal) fatal = reason;
  }
  void exhausted(std::string_view what) { fail(FatalReason::identity_space_exhausted(what)); }
};

}  // namespace tavric_host_control::outcome
