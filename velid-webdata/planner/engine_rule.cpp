/*
 * Lists the collation-bearing comparisons, groupings and sorts of one plan node, each as a Use
 * with the operation wording and member name a message can show. node_uses first reads the node
 * kinds that hold collations themselves, then hands each expression of the node to expr_uses,
 * which walks the tree with an explicit stack. Both append through add to the caller's vector and
 * never clear it, so the uses of several nodes can gather in one vector. The node's child plan
 * nodes are not visited; a caller covers a tree by calling node_uses for each node.
 */
#include "velid-webdata/planner/engine_rule.h"

#include <array>
#include <span>
#include <string_view>

namespace velid_webdata_planner::emit::engine_rule {

namespace {

namespace ex = ir::expr;
namespace node = ir::plan::node;
using CK = ir::capabilities::ComparisonKind;
using ir::id::ExprId;

// An absent collation drops the entry, so callers can pass optional collations without testing
// them first.
void add(std::vector<Use>& out, const std::optional<ir::collation::Collation>& c, std::string_view operation,
         std::optional<std::string> member, bool cross, CK kind) {
  if (!c) return;
  out.push_back(Use{*c, std::string(operation), std::move(member), cross, kind});
}

// For a comparison of a literal with Name, the literal yields nothing and Name is returned; with
// two fields the earlier operand wins.
std::optional<std::string> first_field(const ir::plan::Plan& plan, std::span<const ExprId> operands) {
  for (ExprId e : operands) {
    if (auto n = field_name(plan, e)) return n;
  }
  return std::nullopt;
}

std::string_view compare_word(ex::CompareOp op) {
  switch (op) {
    case ex::CompareOp::Eq:
    case ex::CompareOp::NotDistinct: return "eq";
    case ex::CompareOp::Ne:
    case ex::CompareOp::Distinct: return "ne";
    case ex::CompareOp::Lt: return "lt";
    case ex::CompareOp::Le: return "le";
    case ex::CompareOp::Gt: return "gt";
    case ex::CompareOp::Ge: return "ge";
  }
  return "eq";
}

// Correlation keys are flagged as acceptable across backends whatever expression holds the
// sub-plan, and carry no member name.
void key_pairs(const ex::SubPlan& sub, std::vector<Use>& out) {
  for (const auto& k : sub.correlation) add(out, k.collation, "the navigation", std::nullopt, true, CK::Equality);
}

// The join_condition flag reaches uses at any depth of this tree, except correlation keys, which
// key_pairs flags itself.
void expr_uses(const ir::plan::Plan& plan, ExprId root, bool join_condition, std::vector<Use>& out) {
  std::vector<ExprId> stack{root};
  while (!stack.empty()) {
    const ExprId e = stack.back();
    stack.pop_back();
    const ex::Expr& x = plan.arena().get(e);
    if (const auto* c = x.get<ex::Compare>()) {
      // Only lt, le, gt and ge depend on how text sorts; eq, ne and the two distinct forms ask
      // just whether values match.
      const bool ordering = c->op == ex::CompareOp::Lt || c->op == ex::CompareOp::Le || c->op == ex::CompareOp::Gt ||
                            c->op == ex::CompareOp::Ge;
      add(out, c->collation, compare_word(c->op), first_field(plan, std::array<ExprId, 2>{c->lhs, c->rhs}),
          join_condition, ordering ? CK::Ordering : CK::Equality);
    } else if (const auto* in = x.get<ex::In>()) {
      add(out, in->collation, "in", field_name(plan, in->subject), join_condition, CK::Equality);
      if (in->set.kind == ex::InSet::Kind::SubPlan) key_pairs(in->set.sub, out);
    } else if (const auto* call = x.get<ex::Call>()) {
      // Apart from these two functions, a call that carries a collation is recorded as a substring
      // comparison.
      const bool subset = call->func == ex::Func::HasSubset || call->func == ex::Func::HasSubsequence;
      add(out, call->collation, ex::name(call->func), first_field(plan, call->args), join_condition,
          subset ? CK::Equality : CK::Substring);
    } else if (const auto* like = x.get<ex::Like>()) {
      add(out, like->collation, "like", field_name(plan, like->input), join_condition, CK::Like);
    } else if (const auto* exists = x.get<ex::Exists>()) {
      key_pairs(exists->sub, out);
    } else if (const auto* sq = x.get<ex::Subquery>()) {
      key_pairs(sq->sub, out);
    }
    // Children are pushed for matched kinds too, so a comparison nested inside a call's arguments
    // is still found.
    x.for_each_child([&](ExprId c) { stack.push_back(c); });
  }
}

}  // namespace

// Only a direct field reference has a name: a path a/b/Name gives Name, while a function call
// around it gives nullopt.
std::optional<std::string> field_name(const ir::plan::Plan& plan, ExprId e) {
  const auto* f = plan.arena().get(e).get<ex::Field>();
  if (f == nullptr || f->path.empty()) return std::nullopt;
  return f->path.back().str();
}

void node_uses(const ir::plan::Plan& plan, ir::id::PlanId id, std::vector<Use>& out) {
  const ir::plan::PlanNode& n = plan.node(id);
  using AK = ir::plan::AggFunc::Kind;
  if (const auto* a = n.get<node::Aggregate>()) {
    for (const auto& k : a->keys) add(out, k.collation, "groupby", k.name.str(), false, CK::Equality);
    for (const auto& m : a->measures) {
      // Min and max pick a value by order; another measure with a collation is reported as a
      // distinct aggregate, which needs equality only.
      const bool minmax = m.func.kind == AK::Min || m.func.kind == AK::Max;
      const std::string_view op = m.func.kind == AK::Min   ? "min"
                                  : m.func.kind == AK::Max ? "max"
                                                           : "a distinct aggregate";
      add(out, m.collation, op, m.arg ? field_name(plan, *m.arg) : std::nullopt, false,
          minmax ? CK::Ordering : CK::Equality);
    }
    // This second pass puts the uses of all measures ahead of those of their order keys: m1, m2,
    // then the keys of m1.
    for (const auto& m : a->measures) {
      for (const auto& k : m.order) {
        add(out, k.collation, "an ordered aggregate", field_name(plan, k.expr), false, CK::Sort);
      }
    }
  } else if (const auto* w = n.get<node::Window>()) {
    for (const auto& k : w->partition)
      add(out, k.collation, "a partition", field_name(plan, k.expr), false, CK::Equality);
    for (const auto& k : w->order) add(out, k.collation, "a window order", field_name(plan, k.expr), false, CK::Sort);
  } else if (const auto* t = n.get<node::Traverse>()) {
    add(out, t->spec->collation, "the hierarchy", t->spec->key.str(), false, CK::Equality);
    if (t->spec->rank) {
      for (const auto& k : t->spec->rank->siblings) {
        add(out, k.collation, "the sibling order", field_name(plan, k.expr), false, CK::Sort);
      }
    }
  } else if (const auto* e = n.get<node::Expand>()) {
    for (const auto& k : e->nav->keys) add(out, k.collation, "the navigation", k.outer.str(), true, CK::Equality);
  } else if (const auto* s = n.get<node::Sort>()) {
    // Unlike window and sibling orders, these sort keys are flagged as acceptable across backends.
    for (const auto& k : s->keys) add(out, k.collation, "orderby", field_name(plan, k.expr), true, CK::Sort);
  }
  // Only the expression that is the Join's on condition gets the flag; other expressions are
  // walked with false.
  const auto* join = n.get<node::Join>();
  for (ExprId e : n.exprs()) expr_uses(plan, e, join != nullptr && e == join->on, out);
}

}  // namespace velid_webdata_planner::emit::engine_rule
