#include "velid-webdata/observe/report.h"

#include <algorithm>
#include <map>
#include <utility>

#include "velid-webdata/ir/capabilities.h"
#include "velid-webdata/ir/plan_copy.h"
#include "velid-webdata/text/explain.h"

namespace velid_webdata_observe::report {

namespace {

namespace summary = velid_webdata_planner::summary;
namespace explain = velid_webdata_text::explain;
using ir::id::PlanId;

std::optional<ReasonReport> reason_of(const velid_webdata_planner::error::Reason& r) {
  ReasonReport out{r.code(), r.to_string(), std::nullopt, std::nullopt};
  if (r.kind == velid_webdata_planner::error::Reason::Kind::Missing) {
    out.subject = r.path;
    out.source = ir::source::to_string(r.source);
  }
  return out;
}

std::optional<std::string> isolation_text(const std::optional<ir::capabilities::IsolationLevel>& level) {
  if (!level || *level == ir::capabilities::IsolationLevel::None) return std::nullopt;
  return std::string(ir::capabilities::debug_name(*level));
}

// Each reachable node's parent, and whether it hangs below it as a sub-plan.
struct Attached {
  PlanId parent;
  bool subplan = false;
};

std::map<PlanId, Attached> parents_of(const ir::plan::Plan& plan, PlanId root, const std::vector<PlanId>& reached) {
  std::map<PlanId, Attached> out;
  for (PlanId p : reached) {
    if (p == root || !plan.contains(p)) continue;
    const auto& owner = plan.owner(p);
    if (!owner) continue;
    if (owner->kind == ir::plan::PlanOwner::Kind::Node) {
      out[p] = Attached{owner->node, false};
    } else if (auto node = plan.expr_root_owner(owner->expr)) {
      out[p] = Attached{*node, true};
    }
  }
  return out;
}

}  // namespace

std::vector<NodeReport> nodes(const ir::plan::Plan& plan, PlanId root, const summary::PushdownSummary* pushdown) {
  std::vector<PlanId> reached = ir::plan::reachable(plan, root);
  std::sort(reached.begin(), reached.end());
  const std::map<PlanId, Attached> parents = parents_of(plan, root, reached);

  // Below each parent: its own children in child-list order, then its sub-plans by id.
  std::map<PlanId, std::vector<PlanId>> below;
  std::map<PlanId, std::vector<PlanId>> subplans;
  for (const auto& [child, at] : parents) {
    below[at.parent];
    if (at.subplan) subplans[at.parent].push_back(child);  // ascending: the map is ordered
  }
  for (auto& [parent, list] : below) {
    for (PlanId c : plan.node(parent).children()) {
      if (auto it = parents.find(c); it != parents.end() && it->second.parent == parent && !it->second.subplan) {
        list.push_back(c);
      }
    }
    if (auto it = subplans.find(parent); it != subplans.end())
      list.insert(list.end(), it->second.begin(), it->second.end());
  }

  std::map<PlanId, const summary::Placement*> placed;
  if (pushdown != nullptr) {
    for (const auto& np : pushdown->placements) placed[np.node] = &np.placement;  // a later one wins
  }

  struct Visit {
    PlanId id;
    std::optional<std::uint32_t> parent;
    std::uint32_t depth;
  };
  std::vector<NodeReport> out;
  std::vector<Visit> stack{{root, std::nullopt, 0}};
  const explain::PlanView view = explain::PlanView::of(plan);
  while (!stack.empty()) {
    const Visit v = stack.back();
    stack.pop_back();
    if (!plan.contains(v.id)) continue;
    NodeReport r;
    r.id = v.id.value;
    r.parent = v.parent;
    r.depth = v.depth;
    if (auto it = parents.find(v.id); it != parents.end() && v.parent) r.subplan = it->second.subplan;
    r.kind = std::string(plan.node(v.id).kind());
    r.text = explain::first_line(view, v.id);
    if (auto it = placed.find(v.id); it != placed.end()) r.placement = placement(*it->second);
    out.push_back(std::move(r));
    if (auto it = below.find(v.id); it != below.end()) {
      for (auto c = it->second.rbegin(); c != it->second.rend(); ++c) stack.push_back({*c, v.id.value, v.depth + 1});
    }
  }
  return out;
}

PlacementReport placement(const summary::Placement& p) {
  PlacementReport out;
  out.mode = std::string(p.word());
  switch (p.kind) {
    case summary::Placement::Kind::Push:
      out.backend = ir::source::to_string(p.backend);
      out.fragment = p.fragment.value;
      break;
    case summary::Placement::Kind::Residual:
      out.fragment = p.fragment.value;
      out.reason = reason_of(p.reason);
      break;
    case summary::Placement::Kind::Split:
      out.backend = ir::source::to_string(p.backend);
      out.reason = reason_of(p.reason);
      out.pushed_conjuncts = p.pushed_conjuncts;
      out.residual_conjuncts = p.residual_conjuncts;
      out.residual_fragment = p.residual_fragment.value;
      break;
  }
  return out;
}

std::string input_mode(const ir::fragment::InputBinding& binding) {
  if (!binding.semijoin) return "whole";
  std::string keys;
  for (const auto& k : binding.semijoin->keys) {
    if (!keys.empty()) keys += ", ";
    keys += k.str();
  }
  return "semijoin keys=(" + keys + ") batch=" + std::to_string(binding.semijoin->batch);
}

std::vector<FragmentReport> fragments(const ir::fragment::FragmentGraph& graph) {
  std::vector<FragmentReport> out;
  out.reserve(graph.fragments.size());
  for (std::size_t i = 0; i < graph.fragments.size(); ++i) {
    const ir::fragment::Fragment& f = graph.fragments[i];
    FragmentReport r;
    r.index = static_cast<std::uint32_t>(i);
    r.backend = ir::source::to_string(f.backend);
    r.isolation = isolation_text(f.isolation);
    for (const auto& b : f.inputs) {
      r.inputs.push_back(InputReport{ir::plan::to_string(b.input), input_mode(b), b.from.value});
    }
    r.plan = explain::to_string(explain::PlanExplain::of(f.plan, f.root));
    r.residual = f.backend == ir::source::BackendId::residual();
    r.root = graph.output.value == i;
    out.push_back(std::move(r));
  }
  return out;
}

ExplainReport ExplainReport::read(const ir::plan::Plan& plan, PlanId root,
                                  const velid_webdata_planner::Planned& planned) {
  ExplainReport out;
  out.nodes = report::nodes(plan, root, &planned.summary);
  out.fragments = report::fragments(planned.graph);
  out.pushdown = metrics::PushdownMetrics::from_summary(planned.summary);
  return out;
}

ExplainReport ExplainReport::logical(const ir::plan::Plan& plan, PlanId root) {
  ExplainReport out;
  out.nodes = report::nodes(plan, root, nullptr);
  return out;
}

ExplainReport ExplainReport::write_member(const ir::group::GroupMember& member, std::string name) {
  const ir::fragment::FragmentGraph& graph = member.op.graph;
  ExplainReport out;
  if (graph.output.value < graph.fragments.size()) {
    const ir::fragment::Fragment& own = graph.fragments[graph.output.value];
    out.nodes = report::nodes(own.plan, own.root, nullptr);
  }
  out.fragments = report::fragments(graph);
  out.member = std::move(name);
  return out;
}

void ExplainSink::push(ExplainReport report) {
  const std::lock_guard lock(mutex_);
  reports_.push_back(std::move(report));
}

std::vector<ExplainReport> ExplainSink::reports() const {
  const std::lock_guard lock(mutex_);
  return reports_;
}

}  // namespace velid_webdata_observe::report
