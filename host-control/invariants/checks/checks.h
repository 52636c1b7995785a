// The custody invariants: executable forms of the rules the decision model
// and the runtime are written to keep. Each check reads the host state and,
// when given one, the runtime's custody snapshot; it changes nothing and
// reports the first rule it finds broken, with a fixed sentence. Rules that
// need the snapshot pass without one.
//
// A violation always means a defect in the model or the runtime, never bad
// input: the runtime records it once and halts its intake.
//
//   auto found = invariants::run_checks(state, &snapshot);   // in check order, at most one each
#pragma once

#include <map>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "host-control/invariants/checks/snapshot.h"
#include "host-control/invariants/violation.h"
#include "host-control/model/host/host.h"

namespace tavric_host_control::invariants {

using HostState = model::host::HostState;
using Snapshot = const CustodyInvariantSnapshot*;
using Finding = std::optional<Violation>;

Finding check_01_identity_monotonicity(const HostState& state, Snapshot snapshot);
Finding check_02_source_exclusivity(const HostState& state, Snapshot snapshot);
Finding check_03_capacity_custody(const HostState& state, Snapshot snapshot);
Finding check_04_effect_lease_readiness_custody(const HostState& state, Snapshot snapshot);
Finding check_05_terminating_isolation(const HostState& state, Snapshot snapshot);
Finding check_06_operation_gate(const HostState& state, Snapshot snapshot);
Finding check_07_workspace_projection(const HostState& state, Snapshot snapshot);
Finding check_08_subscription_function(const HostState& state, Snapshot snapshot);
Finding check_09_egress_admission(const HostState& state, Snapshot snapshot);
Finding check_10_fence_ordering(const HostState& state, Snapshot snapshot);
Finding check_11_controller_liveness(const HostState& state, Snapshot snapshot);
Finding check_12_transfer_agreement(const HostState& state, Snapshot snapshot);
Finding check_13_feedback_binding(const HostState& state, Snapshot snapshot);
Finding check_14_deadline_ownership(const HostState& state, Snapshot snapshot);
Finding check_15_stop_completeness(const HostState& state, Snapshot snapshot);
Finding check_16_no_unrequested_capture(const HostState& state, Snapshot snapshot);
Finding check_17_session_custody(const HostState& state, Snapshot snapshot);
Finding check_18_baseline_conservation(const HostState& state, Snapshot snapshot);
Finding check_19_outcome_custody(const HostState& state, Snapshot snapshot);

// The nineteen checks in order; the violation of each that fails.
std::vector<Violation> run_checks(const HostState& state, Snapshot snapshot);

// Every operation id the state owns, streams in id order first.
std::vector<ids::OperationToken> state_operations(const HostState& state);
struct OwnedDeadline {
  effect::DeadlineOwner owner;
  ids::DeadlineId deadline;
  std::string_view label;
};
std::vector<OwnedDeadline> state_deadlines(const HostState& state);
// The streams input may be aimed at, with their generations.
std::map<ids::StreamId, ids::Generation> recompute_aimable(const HostState& state);

}  // namespace tavric_host_control::invariants
