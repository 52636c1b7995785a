/*
 * Finds nodes where rows of different backends meet without a way to join them, and words the
 * refusal. check gives each node the set of backends at or below it, working from the inputs
 * upward, and returns an error at the first node it reaches that breaks the rule.
 * caps::multiple_backends then walks the plan below that node again to collect the source names
 * for the message.
 */
#include "velid-webdata/planner/federation.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "velid-webdata/ir/plan_copy.h"
#include "velid-webdata/planner/caps.h"

namespace velid_webdata_planner {

namespace ir = velid_webdata_ir;

namespace {

using ir::id::ExprId;
using ir::id::PlanId;
using ir::source::BackendId;
using Backends = std::set<BackendId>;
using NK = ir::plan::PlanNode::Kind;

// The plan nodes a node refers to: its children, then the sub-plans its expressions use.
std::vector<PlanId> referenced(const ir::plan::Plan& plan, const ir::plan::PlanNode& n) {
  // A sub-plan inside an expression counts like a child, since it can bring another backend to
  // this node.
  std::vector<PlanId> out = n.children();
  for (ExprId top : n.exprs()) {
    std::vector<ExprId> stack{top};
    while (!stack.empty()) {
      const auto& x = plan.arena().get(stack.back());
      stack.pop_back();
      if (const auto* sp = x.sub_plan()) out.push_back(sp->plan);
      for (ExprId c : x.children()) stack.push_back(c);
    }
  }
  return out;
}

}  // namespace

namespace caps {

error::PlanError multiple_backends(const ir::plan::Plan& plan, PlanId node, const BackendId& a, const BackendId& b) {
  // Sets name a source once however often it is read, and list the names in sorted order.
  std::set<std::string> names_a;
  std::set<std::string> names_b;
  for (PlanId id : ir::plan::reachable(plan, node)) {
    const auto src = source_of(plan.node(id));
    if (!src) continue;
    if (src->backend == a) names_a.insert(src->name.str());
    if (src->backend == b) names_b.insert(src->name.str());
  }
  return error::PlanError::multiple_backends({names_a.begin(), names_a.end()}, {names_b.begin(), names_b.end()}, a, b);
}

}  // namespace caps

namespace federation {

std::expected<void, error::PlanError> check(const ir::plan::Plan& plan, PlanId root,
                                            const std::set<PlanId>& semi_joined) {
  std::unordered_map<PlanId, Backends> sets;
  const auto order = ir::plan::reachable(plan, root);
  // Going backwards relies on reachable listing a node before those it refers to; an input not yet
  // in sets would be skipped.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const PlanId id = *it;
    const ir::plan::PlanNode& n = plan.node(id);
    Backends own;
    // A residual source does not count as a backend of its own.
    if (const auto src = caps::source_of(n); src && !(src->backend == BackendId::residual())) own.insert(src->backend);
    std::vector<const Backends*> parts;
    for (PlanId r : referenced(plan, n)) {
      auto found = sets.find(r);
      if (found != sets.end() && !found->second.empty()) parts.push_back(&found->second);
    }
    Backends all = own;
    for (const Backends* p : parts) all.insert(p->begin(), p->end());
    // A single input that already mixes backends passes when the node adds none, as with a Filter
    // above a Join: that meeting was judged lower down.
    if (all.size() >= 2 && (parts.size() >= 2 || (!own.empty() && parts.size() == 1))) {
      const Backends& reference = parts.empty() ? own : *parts.front();
      // Inputs {a,b} and {a,b} are accepted, {a} and {a,b} are not, unless the node is joinable.
      const bool same = std::all_of(parts.begin(), parts.end(), [&](const Backends* p) { return *p == reference; }) &&
                        (own.empty() || own == reference);
      const bool joinable = semi_joined.count(id) != 0 || n.kind_of() == NK::Join || n.kind_of() == NK::Expand;
      if (!same && !joinable) {
        // At least two entries exist here; with three or more, only the two lowest are reported.
        auto first = all.begin();
        const BackendId a = *first;
        const BackendId b = *++first;
        return std::unexpected(caps::multiple_backends(plan, id, a, b));
      }
    }
    sets.insert_or_assign(id, std::move(all));
  }
  return {};
}

}  // namespace federation

}  // namespace velid_webdata_planner
