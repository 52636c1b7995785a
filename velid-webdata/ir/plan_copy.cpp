#include "velid-webdata/ir/plan_copy.h"

#include <cstdio>
#include <cstdlib>

namespace velid_webdata_ir::plan {

namespace {

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

std::expected<id::PlanId, PlanBuildError> copy_subtree(Plan& plan, id::PlanId p) {
  VarMap vars;
  return copy_plan(plan, nullptr, p, vars);
}

std::expected<id::PlanId, PlanBuildError> copy_plan(Plan& plan, const Plan* source, id::PlanId p, VarMap& vars) {
  const Plan& src = source ? *source : plan;
  if (!src.contains(p)) return std::unexpected(PlanBuildError::unknown_node(p));
  // A value copy: adding to this plan may move its node list.
  PlanNode copy = src.node(p);
  std::vector<NodeRef> refs;
  copy.for_each_ref([&](NodeRef r) { refs.push_back(r); });
  std::vector<NodeRef> fresh;
  fresh.reserve(refs.size());
  for (const NodeRef& r : refs) {
    if (r.kind == NodeRef::Kind::Expr) {
      auto e = copy_expr(plan, source, r.expr, vars);
      if (!e) return std::unexpected(e.error());
      fresh.push_back(NodeRef{NodeRef::Kind::Expr, {}, *e});
    } else {
      auto c = copy_plan(plan, source, r.plan, vars);
      if (!c) return std::unexpected(c.error());
      fresh.push_back(NodeRef{NodeRef::Kind::Plan, *c, {}});
    }
  }
  // Within one plan an expand id must stay unique among reachable expands.
  if (auto* ex = copy.get<node::Expand>(); ex && source == nullptr) ex->id = plan.fresh_expand_id();
  std::size_t i = 0;
  copy.for_each_ref_mut([&](NodeRefMut r) {
    if (i >= fresh.size() || fresh[i].kind != r.kind) {
      fatal("internal error: entered unreachable code: for_each_ref and for_each_ref_mut visit in the same order");
    }
    if (r.kind == NodeRef::Kind::Plan)
      *r.plan = fresh[i].plan;
    else
      *r.expr = fresh[i].expr;
    ++i;
  });
  if (i != fresh.size()) {
    fatal("internal error: entered unreachable code: for_each_ref and for_each_ref_mut visit in the same order");
  }
  return plan.add(std::move(copy));
}

std::expected<id::ExprId, PlanBuildError> copy_expr(Plan& plan, const Plan* source, id::ExprId e, VarMap& vars) {
  const Plan& src = source ? *source : plan;
  if (!src.arena().contains(e)) return std::unexpected(PlanBuildError::unknown_expr(e));
  expr::Expr copy = src.arena().get(e);
  expr::Origin origin = src.arena().origin(e);
  if (auto* l = copy.get<expr::Lambda>(); l && l->binding) {
    // Declared before the children are copied, so the predicate sees the new variable.
    const shared_str::SharedStr name = src.arena().var(l->binding->var).name;
    auto v = plan.new_var(name);
    if (!v) return std::unexpected(PlanBuildError::of_expr(v.error()));
    vars[l->binding->var] = *v;
    l->binding->var = *v;
  } else if (auto* f = copy.get<expr::Field>(); f && f->var) {
    if (auto it = vars.find(*f->var); it != vars.end()) f->var = it->second;
  }
  std::vector<id::ExprId> kids = copy.children();
  for (id::ExprId& k : kids) {
    auto c = copy_expr(plan, source, k, vars);
    if (!c) return std::unexpected(c.error());
    k = *c;
  }
  auto rebuilt = copy.with_children(kids);
  if (!rebuilt) fatal("internal error: same number of children");
  if (expr::SubPlan* sub = rebuilt->sub_plan()) {
    auto p = copy_plan(plan, source, sub->plan, vars);
    if (!p) return std::unexpected(p.error());
    sub->plan = *p;
  }
  auto id = plan.expr_at(std::move(*rebuilt), std::move(origin));
  if (!id) return std::unexpected(PlanBuildError::of_expr(id.error()));
  return *id;
}

std::vector<id::PlanId> reachable(const Plan& plan, id::PlanId root) {
  // One flag a node and buffers reused from node to node: the walk runs
  // several times for every plan planned.
  std::vector<id::PlanId> result;
  result.reserve(plan.size());
  std::vector<char> visited(plan.size(), 0);
  std::vector<id::PlanId> stack{root};
  std::vector<id::ExprId> expr_stack;
  std::vector<id::PlanId> successors;
  while (!stack.empty()) {
    const id::PlanId p = stack.back();
    stack.pop_back();
    if (!plan.contains(p) || visited[p.value] != 0) continue;
    visited[p.value] = 1;
    result.push_back(p);
    successors.clear();
    plan.node(p).for_each_ref([&](NodeRef r) {
      if (r.kind == NodeRef::Kind::Plan) {
        successors.push_back(r.plan);
        return;
      }
      expr_stack.assign(1, r.expr);
      while (!expr_stack.empty()) {
        const id::ExprId e = expr_stack.back();
        expr_stack.pop_back();
        if (!plan.arena().contains(e)) continue;
        const expr::Expr& x = plan.arena().get(e);
        if (const expr::SubPlan* sub = x.sub_plan()) successors.push_back(sub->plan);
        x.for_each_child([&](id::ExprId c) { expr_stack.push_back(c); });
      }
    });
    stack.insert(stack.end(), successors.rbegin(), successors.rend());
  }
  return result;
}

}  // namespace velid_webdata_ir::plan
