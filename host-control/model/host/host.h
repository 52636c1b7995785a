// The host-control actor's whole decision state.
//
// HostState is owned by the actor task alone: the runtime passes it by
// exclusive reference into each reducer call, so it takes no locks. The only
// shared memory reachable from it is the live flag of each native capture
// start-up it holds, which it clears when it lets the start-up go.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "host-control/command/command.h"
#include "host-control/effect/effect.h"
#include "host-control/ids/ids.h"
#include "host-control/ids/monotonic.h"
#include "host-control/model/policy/stop.h"
#include "host-control/model/stream/phase.h"
#include "host-control/values/model/session/session.h"

namespace tavric_host_control::model::host {

// What the host composition knows at boot.
struct BootFacts {
  std::optional<stream::SourceSel> initial_source;  // none: the host picks display 0 automatically
  std::string primary_label;
  std::uint32_t advertised_max_streams = 1;
  bool workspace_enabled = false;  // multi-stream workspaces
  // Test-only: each session's command bucket refills at this many tokens a
  // second in place of its built-in rate (none: built in).
  std::optional<double> command_rate;
};

// The multi-stream switch is on exactly when its value is "1".
bool workspace_switch_enabled(const char* value) noexcept;

// What a catalog enumeration was asked for.
enum class CatalogPurpose : std::uint8_t { List, Add, Swap, SetSource };

// The request's own data: the source asked for and the client's op.
struct CatalogTicket {
  model::stream::SourceSel source;
  std::optional<ids::ClientOperationId> op;
  friend bool operator==(const CatalogTicket&, const CatalogTicket&) = default;
};

// A catalog enumeration waiting for its answer, attached to a session or not.
// The request is decided when the snapshot arrives, against what the host
// looked like when it was asked (`stop_epoch`, `stopping`, `secure_epoch`).
struct PendingCatalogOperation {
  std::optional<ids::SessionId> session;
  std::optional<command::CommandOutcomeTarget> outcome;
  CatalogPurpose purpose = CatalogPurpose::List;
  bool host_origin = false;
  ids::AuthorizationRevision authorization_revision;
  std::optional<CatalogTicket> ticket;
  std::optional<ids::StreamId> target;  // Swap: the row to point elsewhere
  ids::StopEpoch stop_epoch;
  bool stopping = false;
  ids::SecureEpoch secure_epoch;
  ids::EffectId effect;
};

// The streams a controller's input may be aimed at, with their generations.
using AimableSet = std::set<std::pair<ids::StreamId, ids::Generation>>;

// The control authority's transfer stages: routes being revoked from a
// retiring controller, its held input being neutralised, then routes granted.
struct RevocationStage {
  ids::EffectId effect;
  ids::InputRouteRevision revision;
  bool leaves_prior_controller = false;  // a retiring controller's input is still owed a clean-up
};
struct NeutralizeStage {
  ids::EffectId effect;
};
struct GrantStage {
  ids::EffectId effect;
  ids::InputRouteRevision revision;
  ids::SessionId controller;
  ids::AuthorityEpoch epoch;
  AimableSet aimable;
};

// Who controls the host's input. `authority_epoch` is the current epoch
// (the transfer epoch while Transferring); `route_revision` the vacancy's
// or the stable controller's route revision.
struct ControlAuthority {
  enum class Kind : std::uint8_t { Vacant, Stable, Transferring };
  Kind kind = Kind::Vacant;
  ids::AuthorityEpoch authority_epoch{0};
  ids::InputRouteRevision route_revision{0};
  std::optional<ids::SessionId> controller;     // Stable
  std::optional<ids::OperationToken> transfer;  // Transferring: the transfer's operation
  std::variant<std::monostate, RevocationStage, GrantStage, NeutralizeStage> stage;
  std::optional<ids::SessionId> retiring;  // Transferring: the former controller owed a clean-up
  std::optional<ids::SessionId> desired;   // Transferring: who should receive control
  // Transferring: a session whose grant the input side refused in this
  // transfer; it is not handed control again when the transfer comes to rest.
  std::optional<ids::SessionId> passed_over;
  ids::DeadlineId deadline;  // Transferring: the live transfer deadline

  bool is_vacant() const noexcept { return kind == Kind::Vacant; }
  bool is_stable() const noexcept { return kind == Kind::Stable; }
  bool is_transferring() const noexcept { return kind == Kind::Transferring; }
  bool grant_outstanding() const noexcept { return is_transferring() && std::holds_alternative<GrantStage>(stage); }
  bool stable_controller(ids::SessionId session) const noexcept { return is_stable() && controller == session; }
  bool desires(ids::SessionId session) const noexcept { return is_transferring() && desired == session; }
};

// The input routes last installed: who may aim input, at which epoch.
struct InputFence {
  bool grant = true;  // false: Vacant (no controller)
  std::optional<ids::SessionId> controller;
  ids::AuthorityEpoch authority_epoch;
  AimableSet aimable;
};

struct InputRecovery {
  bool quarantined = false;
  ids::AuthorityEpoch authority_epoch;
  command::InputQuarantineCause cause = command::InputQuarantineCause::PhysicalResultUnknown;
  std::optional<ids::EffectId> recovery;  // none: waiting for a recovery to be minted

  static InputRecovery healthy() { return {}; }
};

using policy::StopPolicy;

// An outcome the host state still owed a waiter when the actor halted, and
// where it was held (a fixed label, for the diagnostics).
struct HaltOwedOutcome {
  command::CommandOutcomeTarget target;
  std::string_view label;
  friend bool operator==(const HaltOwedOutcome&, const HaltOwedOutcome&) = default;
};

class HostState {
 public:
  explicit HostState(const BootFacts& boot);
  ~HostState();
  HostState(HostState&&) noexcept = default;
  HostState& operator=(HostState&&) noexcept = default;
  HostState(const HostState&) = delete;
  HostState& operator=(const HostState&) = delete;

  // Removes the row and every session-side reference to it. A sid with no
  // row is not an error: the session-side clean-up still runs.
  void remove_stream_row(ids::StreamId sid);

  const stream::StreamRecord& primary() const;
  stream::StreamRecord& primary();
  // Hands over every outcome the state owes, leaving none: pending catalog
  // operations, then the stream rows in sid order (their outcomes, Remove
  // waiters and primary selections), then the sessions in id order (an owed
  // subscription answer, an activating session's admission reply), then
  // the host stop's waiters.
  std::vector<HaltOwedOutcome> transfer_halt_outcomes();

  // Fails what waited on work the halt retired before it was dispatched:
  // `retired` are the undispatched effects, `dropped` the deadlines never
  // armed. Returns a label per thing retired, for the diagnostics.
  std::vector<std::string_view> retire_undispatched(const std::vector<effect::Effect>& retired,
                                                    const std::set<ids::DeadlineId>& dropped);

  // Stores false into every held start-up's live flag and forgets them.
  void release_native_startups() noexcept;

  std::map<ids::SessionId, session::SessionRecord> sessions;
  std::map<ids::StreamId, stream::StreamRecord> streams;
  std::map<ids::OperationToken, PendingCatalogOperation> catalog_operations;
  ControlAuthority control;
  std::optional<InputFence> input_fence;
  InputRecovery input_recovery;
  std::vector<command::OwnedNativeCaptureStartup> native_startups;
  std::optional<std::uint64_t> bootstrap_attempt;
  std::uint64_t demand_revision = 0;
  ids::Monotonic<std::uint64_t> next_demand_revision{1};
  ids::WorkspaceRevision workspace_revision{0};
  bool secure_desktop_active = false;
  ids::SecureEpoch secure_epoch{0};
  std::set<std::pair<ids::StreamId, ids::Generation>> secure_streams;
  StopPolicy stop;
  ids::Monotonic<ids::SecureEpoch> next_secure_epoch{1};
  ids::Monotonic<ids::StopEpoch> next_stop_epoch{1};
  bool primary_capture_enabled = false;
  std::uint32_t secondary_capacity = 0;
  std::uint32_t secondary_in_use = 0;
  bool workspace_enabled = false;
  std::optional<double> command_rate;  // BootFacts::command_rate
  ids::Monotonic<ids::StreamId> next_stream_id{1};
  ids::Monotonic<ids::EffectId> next_effect_id{0};
  ids::Monotonic<ids::DeadlineId> next_deadline_id{0};
  ids::Monotonic<ids::OperationToken> next_operation{0};
  ids::Monotonic<ids::AuthorityEpoch> next_authority_epoch{1};
  ids::Monotonic<ids::InputRouteRevision> next_route_revision{1};
  ids::Monotonic<ids::WorkspaceRevision> next_workspace_revision{1};
  ids::Monotonic<ids::QualityRevision> next_quality_revision{0};
  ids::Monotonic<ids::SubscriptionGeneration> next_subscription_generation{0};
};

}  // namespace tavric_host_control::model::host
