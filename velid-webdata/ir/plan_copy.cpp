#include "velid-webdata/ir/plan_copy.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace velid_webdata_ir::plan {

// The one writer of a copied proof (a friend of Plan).
struct ProofCarrier {
  static void attach(Plan& plan, std::shared_ptr<const Proof> proof) { plan.proof_ = std::move(proof); }
};

namespace {

std::expected<id::ExprId, PlanBuildError> copy_expr_in(Plan& plan, const Plan* source, id::ExprId e, VarMap& vars,
                                                       NodeMap* nodes);

// `nodes`, when given, records the copy's number of every node copied. The
// node and expression records are copied once each and their references
// rewritten in place.
std::expected<id::PlanId, PlanBuildError> copy_node(Plan& plan, const Plan* source, id::PlanId p, VarMap& vars,
                                                    NodeMap* nodes) {
  const Plan& src = source ? *source : plan;
  if (!src.contains(p)) return std::unexpected(PlanBuildError::unknown_node(p));
  // A value copy: adding to this plan may move its node list.
  PlanNode copy = src.node(p);
  std::optional<PlanBuildError> failed;
  copy.for_each_ref_mut([&](NodeRefMut r) {
    if (failed) return;
    if (r.kind == NodeRef::Kind::Expr) {
      auto e = copy_expr_in(plan, source, *r.expr, vars, nodes);
      if (!e) {
        failed = e.error();
        return;
      }
      *r.expr = *e;
    } else {
      auto c = copy_node(plan, source, *r.plan, vars, nodes);
      if (!c) {
        failed = c.error();
        return;
      }
      *r.plan = *c;
    }
  });
  if (failed) return std::unexpected(*failed);
  // Within one plan an expand id must stay unique among reachable expands.
  if (auto* ex = copy.get<node::Expand>(); ex && source == nullptr) ex->id = plan.fresh_expand_id();
  auto added = plan.add(std::move(copy));
  if (added && nodes != nullptr) (*nodes)[p.value] = *added;
  return added;
}

std::expected<id::ExprId, PlanBuildError> copy_expr_in(Plan& plan, const Plan* source, id::ExprId e, VarMap& vars,
                                                       NodeMap* nodes) {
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
  std::optional<PlanBuildError> failed;
  copy.map_children([&](id::ExprId& k) {
    if (failed) return;
    auto c = copy_expr_in(plan, source, k, vars, nodes);
    if (!c) {
      failed = c.error();
      return;
    }
    k = *c;
  });
  if (failed) return std::unexpected(*failed);
  if (expr::SubPlan* sub = copy.sub_plan()) {
    auto p = copy_node(plan, source, sub->plan, vars, nodes);
    if (!p) return std::unexpected(p.error());
    sub->plan = *p;
  }
  auto id = plan.expr_at(std::move(copy), std::move(origin));
  if (!id) return std::unexpected(PlanBuildError::of_expr(id.error()));
  return *id;
}

// Whether a copy of `source` into `plan` can keep the source's proof: the
// copy is the whole content of `plan`, under the same limits, and no
// variable is renamed but by the copy itself.
bool keeps_proof(const Plan& plan, const Plan* source, const VarMap& vars) {
  return source != nullptr && source != &plan && source->proof() != nullptr && plan.size() == 0 &&
         plan.arena().size() == 0 && plan.arena().var_count() == 0 && vars.empty() &&
         plan.max_depth() == source->max_depth() && plan.arena().max_depth() == source->arena().max_depth();
}

}  // namespace

std::expected<id::PlanId, PlanBuildError> copy_subtree(Plan& plan, id::PlanId p) {
  VarMap vars;
  return copy_plan(plan, nullptr, p, vars);
}

std::expected<id::PlanId, PlanBuildError> copy_plan(Plan& plan, const Plan* source, id::PlanId p, VarMap& vars) {
  if (!keeps_proof(plan, source, vars)) return copy_node(plan, source, p, vars, nullptr);
  NodeMap nodes(source->size());
  auto copied = copy_node(plan, source, p, vars, &nodes);
  if (copied) ProofCarrier::attach(plan, source->proof()->renumbered(nodes));
  return copied;
}

std::expected<id::ExprId, PlanBuildError> copy_expr(Plan& plan, const Plan* source, id::ExprId e, VarMap& vars) {
  return copy_expr_in(plan, source, e, vars, nullptr);
}

namespace {

// A stack kept in place while it is short, as the walks' stacks almost always are.
template <class T, std::size_t N>
class ShortStack {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  void push(T x) {
    if (!spilled_ && size_ < N) {
      inline_[size_++] = x;
      return;
    }
    if (!spilled_) {
      heap_.assign(inline_.begin(), inline_.begin() + static_cast<std::ptrdiff_t>(size_));
      spilled_ = true;
    }
    heap_.push_back(x);
    ++size_;
  }
  T pop() {
    --size_;
    if (!spilled_) return inline_[size_];
    T x = heap_.back();
    heap_.pop_back();
    return x;
  }
  const T& operator[](std::size_t i) const { return spilled_ ? heap_[i] : inline_[i]; }
  void clear() {
    size_ = 0;
    heap_.clear();
    spilled_ = false;
  }

 private:
  std::array<T, N> inline_{};
  std::vector<T> heap_;
  std::size_t size_ = 0;
  bool spilled_ = false;
};

}  // namespace

std::vector<id::PlanId> reachable(const Plan& plan, id::PlanId root) {
  // The walk runs several times for every plan planned: one flag a node (a
  // word of bits for a small plan) and stacks that stay in place.
  constexpr std::size_t kWordNodes = 64;
  std::vector<id::PlanId> result;
  result.reserve(plan.size());
  const bool small = plan.size() <= kWordNodes;
  std::uint64_t visited_bits = 0;
  std::vector<char> visited(small ? 0 : plan.size(), 0);
  const auto visit = [&](id::PlanId p) {
    if (small) {
      const std::uint64_t bit = std::uint64_t{1} << p.value;
      const bool seen = (visited_bits & bit) != 0;
      visited_bits |= bit;
      return !seen;
    }
    const bool seen = visited[p.value] != 0;
    visited[p.value] = 1;
    return !seen;
  };
  ShortStack<id::PlanId, 32> stack;
  ShortStack<id::ExprId, 32> expr_stack;
  ShortStack<id::PlanId, 16> successors;
  const bool sub_plans = plan.arena().may_hold_sub_plans();
  stack.push(root);
  while (!stack.empty()) {
    const id::PlanId p = stack.pop();
    if (!plan.contains(p) || !visit(p)) continue;
    result.push_back(p);
    successors.clear();
    plan.node(p).for_each_ref([&](NodeRef r) {
      if (r.kind == NodeRef::Kind::Plan) {
        successors.push(r.plan);
        return;
      }
      if (!sub_plans) return;
      expr_stack.clear();
      expr_stack.push(r.expr);
      while (!expr_stack.empty()) {
        const id::ExprId e = expr_stack.pop();
        if (!plan.arena().contains(e)) continue;
        const expr::Expr& x = plan.arena().get(e);
        if (const expr::SubPlan* sub = x.sub_plan()) successors.push(sub->plan);
        x.for_each_child([&](id::ExprId c) { expr_stack.push(c); });
      }
    });
    for (std::size_t i = successors.size(); i > 0; --i) stack.push(successors[i - 1]);
  }
  return result;
}

}  // namespace velid_webdata_ir::plan
