/*
 * Walks a decision's effects in order, normalises the withheld list of each egress reconcile,
 * compares it with the one recomputed from the state, and passes the first mismatch on as a list
 * of at most one violation.
 */
#include "host-control/invariants/checks/decision_check.h"

#include <algorithm>
#include <variant>

#include "host-control/model/host/egress_withholding.h"

namespace tavric_host_control::invariants {

Finding check_20_egress_withholding(const HostState& state, const outcome::Decision& decision) {
  for (const auto& issued : decision.effects) {
    const auto* reconcile = std::get_if<effect::request::ReconcileEgress>(&issued.request);
    if (reconcile == nullptr) continue;
    // Works on a copy, since the decision is const. Sorting and dropping repeats make {b, a, b}
    // compare as {a, b}.
    auto carried = reconcile->withheld;
    std::sort(carried.begin(), carried.end());
    carried.erase(std::unique(carried.begin(), carried.end()), carried.end());
    if (carried != model::host::egress_withheld(state, reconcile->owner, reconcile->target)) {
      return Violation{20, "check_20_egress_withholding",
                       "egress withholding differs from committed secure/visibility policy"};
    }
  }
  return std::nullopt;
}

std::vector<Violation> debug_check_decision_after_commit(const HostState& state, const outcome::Decision& decision) {
  std::vector<Violation> out;
  if (auto found = check_20_egress_withholding(state, decision)) out.push_back(std::move(*found));
  return out;
}

}  // namespace tavric_host_control::invariants
