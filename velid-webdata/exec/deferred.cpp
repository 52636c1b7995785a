#include "velid-webdata/exec/deferred.h"

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <unordered_map>

namespace velid_webdata_exec::deferred {

namespace {

using ir::id::ExprId;
using ir::id::PlanId;
using ir::plan::NodeRef;
using ir::plan::NodeRefMut;
using ir::plan::PlanBuildError;

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Rebuilds a fragment's plan from its root with the markers replaced: a
// plan's arena only grows, so the replacement is a fresh plan.
class Rewrite {
 public:
  Rewrite(const ir::plan::Plan& src, const std::vector<Deferred>& deferred, std::vector<std::uint64_t>& counts)
      : src_(src), deferred_(deferred), counts_(counts) {}
  ir::plan::Plan dst;

  std::expected<PlanId, PlanBuildError> node(PlanId p) {
    ir::plan::PlanNode copy = src_.node(p);
    std::vector<NodeRef> refs;
    copy.for_each_ref([&](NodeRef r) { refs.push_back(r); });
    std::vector<NodeRef> fresh;
    fresh.reserve(refs.size());
    for (const NodeRef& r : refs) {
      if (r.kind == NodeRef::Kind::Expr) {
        auto e = expr(r.expr);
        if (!e) return std::unexpected(e.error());
        fresh.push_back(NodeRef{NodeRef::Kind::Expr, {}, *e});
      } else {
        auto c = node(r.plan);
        if (!c) return std::unexpected(c.error());
        fresh.push_back(NodeRef{NodeRef::Kind::Plan, *c, {}});
      }
    }
    std::size_t i = 0;
    copy.for_each_ref_mut([&](NodeRefMut r) {
      if (i >= fresh.size() || fresh[i].kind != r.kind) fatal("a node's references are visited in one order");
      if (r.kind == NodeRef::Kind::Plan) {
        *r.plan = fresh[i].plan;
      } else {
        *r.expr = fresh[i].expr;
      }
      ++i;
    });
    return dst.add(std::move(copy));
  }

  std::expected<ExprId, PlanBuildError> expr(ExprId e) {
    ir::expr::Expr copy = src_.arena().get(e);
    ir::expr::Origin origin = src_.arena().origin(e);
    if (const auto* lit = copy.get<ir::expr::Literal>()) {
      for (std::size_t k = 0; k < deferred_.size(); ++k) {
        if (lit->value == deferred_[k].marker) {
          auto id = dst.expr_at(ir::expr::Param{deferred_[k].ty, deferred_[k].param}, std::move(origin));
          if (!id) return std::unexpected(PlanBuildError::of_expr(id.error()));
          ++counts_[k];
          return *id;
        }
      }
    }
    if (auto* l = copy.get<ir::expr::Lambda>(); l && l->binding) {
      auto v = dst.new_var(src_.arena().var(l->binding->var).name);
      if (!v) return std::unexpected(PlanBuildError::of_expr(v.error()));
      vars_[l->binding->var.value] = *v;
      l->binding->var = *v;
    } else if (auto* f = copy.get<ir::expr::Field>(); f && f->var) {
      if (const auto it = vars_.find(f->var->value); it != vars_.end()) f->var = it->second;
    }
    std::vector<ExprId> kids = copy.children();
    for (ExprId& k : kids) {
      auto c = expr(k);
      if (!c) return std::unexpected(c.error());
      k = *c;
    }
    auto rebuilt = copy.with_children(kids);
    if (!rebuilt) fatal("a rebuilt expression keeps its number of children");
    if (ir::expr::SubPlan* sub = rebuilt->sub_plan()) {
      auto p = node(sub->plan);
      if (!p) return std::unexpected(p.error());
      sub->plan = *p;
    }
    auto id = dst.expr_at(std::move(*rebuilt), std::move(origin));
    if (!id) return std::unexpected(PlanBuildError::of_expr(id.error()));
    return *id;
  }

 private:
  const ir::plan::Plan& src_;
  const std::vector<Deferred>& deferred_;
  std::vector<std::uint64_t>& counts_;
  std::unordered_map<std::uint32_t, ir::id::VarId> vars_;
};

}  // namespace

std::vector<std::uint64_t> substitute(ir::group::GroupMember& member, const std::vector<Deferred>& deferred) {
  std::vector<std::uint64_t> counts(deferred.size(), 0);
  if (deferred.empty()) return counts;
  for (auto& f : member.op.graph.fragments) {
    std::vector<std::uint64_t> mine(deferred.size(), 0);
    Rewrite rw(f.plan, deferred, mine);
    auto root = rw.node(f.root);
    // A plan that cannot be rebuilt keeps its markers (and counts nothing).
    if (!root) continue;
    bool used = false;
    for (std::size_t k = 0; k < mine.size(); ++k) {
      counts[k] += mine[k];
      used = used || mine[k] != 0;
    }
    if (!used) continue;
    f.plan = std::move(rw.dst);
    f.root = *root;
  }
  return counts;
}

std::vector<ir::group::MemberBinding> bindings(const std::vector<Deferred>& deferred,
                                               const std::vector<std::uint64_t>& counts) {
  std::vector<ir::group::MemberBinding> out;
  for (std::size_t k = 0; k < deferred.size() && k < counts.size(); ++k) {
    if (counts[k] > 0) out.push_back({deferred[k].column, deferred[k].param.value, deferred[k].from});
  }
  return out;
}

}  // namespace velid_webdata_exec::deferred
