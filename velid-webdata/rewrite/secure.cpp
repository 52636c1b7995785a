/*
 * Row restrictions become predicate expressions, which are then attached to plan nodes.
 * restrict_rows() is the entry point and chooses by node kind: updates and deletes go through
 * restrict_selector(), other restrictable nodes are wrapped in a filter, and both ways use
 * predicate() for the condition. New expressions go into the plan as they are built, and the node
 * itself is replaced last, so an earlier failure leaves the content under its id as it was.
 */
#include "velid-webdata/rewrite/secure.h"

#include <utility>

#include "velid-webdata/ir/plan_copy.h"

namespace velid_webdata_rewrite::secure {

namespace {

namespace expr = ir::expr;
namespace node = ir::plan::node;
using ir::id::ExprId;
using ir::id::PlanId;
using ir::plan::PlanNode;

// Turns a build error into a RewriteError, so that callers can return a failed result as it is.
Result<ExprId> add(ir::plan::Plan& plan, expr::Expr e) {
  auto id = plan.expr(std::move(e));
  if (!id) return std::unexpected(RewriteError::build(id.error()));
  return *id;
}

// Builds one equality per value, plus a null test when or_null is set, and joins them with Or when
// there are several. Values 7 and 'x' on Owner with a case-insensitive collation give (or (eq
// $Owner 7) (eq {codepoint ci} $Owner 'x')).
Result<ExprId> restriction_expr(ir::plan::Plan& plan, const RowRestriction& r) {
  std::vector<ExprId> terms;
  for (const ir::value::Value& v : r.values) {
    auto lhs = field(plan, r.column);
    if (!lhs) return lhs;
    auto rhs = add(plan, expr::Literal{v});
    if (!rhs) return rhs;
    std::optional<ir::collation::Collation> coll;
    // A string comparison must name its collation; a column that declares
    // none compares exactly (code point, case-sensitive).
    if (v.kind() == ir::value::Value::Kind::String) coll = r.collation.value_or(ir::collation::Collation::codepoint());
    auto cmp = add(plan, expr::Compare{expr::CompareOp::Eq, std::move(coll), *lhs, *rhs});
    if (!cmp) return cmp;
    terms.push_back(*cmp);
  }
  if (r.or_null) {
    auto f = field(plan, r.column);
    if (!f) return f;
    auto test = add(plan, expr::IsNull{*f});
    if (!test) return test;
    terms.push_back(*test);
  }
  // No value and no null test means that nobody matches, so the condition must be false and shut
  // out every row.
  if (terms.empty()) return add(plan, expr::Literal{ir::value::Value::boolean(false)});
  if (terms.size() == 1) return terms.front();
  return add(plan, expr::Or{std::move(terms)});
}

}  // namespace

std::string SecureError::message() const {
  if (kind == Kind::InsertRows) return "rows of an insert cannot be restricted; the front end sets the values instead";
  return std::string(node_kind) + " nodes are not restricted by this pass";
}

// The indexes given to std::get follow the order of Kind, because kind() is a cast of the
// variant's index. The enumerators, the variant's alternatives and these cases must be changed
// together.
std::string RewriteError::message() const {
  switch (kind()) {
    case Kind::Plan: return "rewrite produced an invalid plan: " + std::get<0>(error).message();
    case Kind::Build: return "rewrite built an invalid expression: " + std::get<1>(error).message();
    case Kind::Widening: return "rewrite input is inconsistent: " + std::get<2>(error).message();
    case Kind::Secure: return "security rewrite: " + std::get<3>(error).message();
  }
  // Reached only if kind() is none of the four, as for a variant that lost its value in a failed
  // assignment.
  return {};
}

Result<ExprId> field(ir::plan::Plan& plan, ir::shared_str::SharedStr column) {
  return add(plan, expr::Field{std::nullopt, {std::move(column)}});
}

Result<ExprId> predicate(ir::plan::Plan& plan, const std::vector<RowRestriction>& restrictions) {
  std::vector<ExprId> parts;
  parts.reserve(restrictions.size());
  for (const RowRestriction& r : restrictions) {
    auto e = restriction_expr(plan, r);
    if (!e) return e;
    parts.push_back(*e);
  }
  // A single restriction stands without an And around it; an empty list falls through to And with
  // no parts.
  if (parts.size() == 1) return parts.front();
  return add(plan, expr::And{std::move(parts)});
}

Result<ir::plan::Selector> restrict_selector(ir::plan::Plan& plan, const ir::plan::Selector& selector,
                                             const std::vector<RowRestriction>& restrictions) {
  std::vector<ExprId> conjuncts;
  if (selector.kind == ir::plan::Selector::Kind::Keys) {
    for (const ir::plan::KeyValue& k : selector.keys) {
      auto lhs = field(plan, k.name);
      if (!lhs) return std::unexpected(lhs.error());
      // The key's own collation goes along, so a key that ignores case still matches the same rows
      // as before.
      auto eq = add(plan, expr::Compare{expr::CompareOp::Eq, k.collation, *lhs, k.expr});
      if (!eq) return std::unexpected(eq.error());
      conjuncts.push_back(*eq);
    }
  } else {
    // The old condition enters as one whole operand, so an Or inside it cannot widen the result
    // past the restrictions.
    conjuncts.push_back(selector.expr);
  }
  auto pred = predicate(plan, restrictions);
  if (!pred) return std::unexpected(pred.error());
  conjuncts.push_back(*pred);
  auto all = add(plan, expr::And{std::move(conjuncts)});
  if (!all) return std::unexpected(all.error());
  return ir::plan::Selector::of_expr(*all);
}

Result<PlanId> restrict_rows(ir::plan::Plan& plan, PlanId id, const std::vector<RowRestriction>& restrictions) {
  // This comes before the check of the node kind, so an insert or a batch without restrictions
  // succeeds too.
  if (restrictions.empty()) return id;
  // A working copy: its selector is edited while new expressions are added to the plan, and
  // replace() then puts it back under the same id.
  PlanNode n = plan.node(id);
  switch (n.kind_of()) {
    case PlanNode::Kind::Insert:
    case PlanNode::Kind::Upsert: return std::unexpected(RewriteError::secure(SecureError{}));
    case PlanNode::Kind::Invoke:
    case PlanNode::Kind::Batch:
      return std::unexpected(RewriteError::secure(SecureError{SecureError::Kind::NotRestricted, n.kind()}));
    case PlanNode::Kind::Update:
    case PlanNode::Kind::Delete: {
      // The case labels guarantee that the node is one of the two, so the second get() is not null
      // when the first one is.
      ir::plan::Selector& sel =
          n.get<node::Update>() != nullptr ? n.get<node::Update>()->selector : n.get<node::Delete>()->selector;
      auto restricted = restrict_selector(plan, sel, restrictions);
      if (!restricted) return std::unexpected(restricted.error());
      sel = std::move(*restricted);
      if (auto r = plan.replace(id, std::move(n)); !r) return std::unexpected(RewriteError::plan(r.error()));
      return id;
    }
    default: break;
  }
  // The node has to move to a new id first, because the filter takes over the old one and would
  // otherwise be its own input. A node restricted twice ends up as a filter over a filter.
  auto copy = ir::plan::copy_subtree(plan, id);
  if (!copy) return std::unexpected(RewriteError::plan(copy.error()));
  auto pred = predicate(plan, restrictions);
  if (!pred) return std::unexpected(pred.error());
  if (auto r = plan.replace(id, node::Filter{*copy, *pred}); !r) return std::unexpected(RewriteError::plan(r.error()));
  return id;
}

}  // namespace velid_webdata_rewrite::secure
