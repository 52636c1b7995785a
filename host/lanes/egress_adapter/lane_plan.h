// The binding set a session must end up with after one reconcile request of
// the actor, and the check that a report of applied lanes is consistent.
//
// The planner walks the desired streams in order and places, for each, the
// binding the request minted for it or else the one the session already
// holds; a request that mints twice for a stream, mints for a stream it does
// not name, re-mints a binding the session holds unchanged, or leaves a
// desired stream without any binding is refused with its defect.
//
//   auto plan = plan_egress_apply(root, desired, retained, minted);
//   if (!plan) answer(EgressFailed{plan.error().reason()});
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "host-control/effect/effect.h"
#include "host-control/ids/ids.h"
#include "host/lanes/egress_adapter/apply_defect.h"

namespace tavric_host::egress_adapter {

// A lane as the planner compares it: equal only when all four parts are.
struct LaneIdentity {
  ids::SessionId session;
  ids::StreamId sid;
  ids::Generation generation;
  ids::EgressLaneEpoch epoch;
  friend bool operator==(const LaneIdentity&, const LaneIdentity&) = default;
};

using AppliedBinding = tavric_host_control::effect::AppliedLane;

// The applied bindings in the order the desired streams first name them.
std::expected<std::vector<AppliedBinding>, EgressApplyDefect> plan_egress_apply(
    ids::SessionId dispatched, const std::vector<ids::StreamId>& desired, const std::vector<LaneIdentity>& retained,
    const std::vector<LaneIdentity>& minted);

// None when every applied binding was granted and the applied set is a
// complete plan for `desired`; otherwise the reason.
std::optional<std::string> validate_egress_report(ids::SessionId dispatched, const std::vector<ids::StreamId>& desired,
                                                  const std::vector<AppliedBinding>& granted,
                                                  const std::vector<AppliedBinding>& applied);

}  // namespace tavric_host::egress_adapter
