// The check that ends every reducer commit: over the committed state and the
// committed decision, every egress reconcile the decision issues withholds
// exactly what the committed secure and visibility policy withholds of the
// lanes it carries (`model::host::egress_withheld`). A reconcile computed
// before the policy moved in the same decision, or built without its
// withheld set, would let a hidden or secure-desktop stream flow.
//
//   auto findings = invariants::debug_check_decision_after_commit(state, committed.decision);
//   if (!findings.empty()) /* journal the decision, then the fatal report */;
#pragma once

#include <vector>

#include "host-control/invariants/checks/checks.h"
#include "host-control/outcome/decision.h"

namespace tavric_host_control::invariants {

// Invariant 20: the first reconcile, in effect order, whose withheld set
// differs from the policy's.
Finding check_20_egress_withholding(const HostState& state, const outcome::Decision& decision);

// The decision's state check: empty, or the one violation found.
std::vector<Violation> debug_check_decision_after_commit(const HostState& state, const outcome::Decision& decision);

}  // namespace tavric_host_control::invariants
