/*
 * Turns the findings of the security walk into changes of the plan. secure_with first runs the
 * walk, which only collects decisions and sites, then computes the read shapes, and then rewrites
 * reads, widens projections in unions and restricts writes, in that order. A read site becomes
 * either a plain row restriction or a projection built column by column from the decision, the
 * bound view conditions and the shape. Policy failures come back as errors, while a broken
 * internal rule ends the process.
 */
#include "velid-webdata/rewrite/policy/refs.h"

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>

#include "velid-webdata/ir/plan_copy.h"
#include "velid-webdata/rewrite/internal/try.h"
#include "velid-webdata/rewrite/policy/refs_walk.h"

namespace velid_webdata_rewrite::policy::refs {

namespace {

namespace expr = ir::expr;
namespace node = ir::plan::node;
using ir::id::ExprId;
using ir::id::PlanId;
using ir::plan::Plan;

// For states that the walk and the shapes rule out between them. Going on could leave a site
// unrestricted, so there is no error to return and continue from.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "internal error: %s\n", what);
  std::abort();
}

Result<ExprId> add(Plan& plan, expr::Expr e) {
  REWRITE_TRY(id, plan.expr(std::move(e)));
  return id;
}

// The condition lives in its own expression arena, so its ids mean nothing in the plan. Each call
// copies the tree anew, so a column and its flag get separate copies.
Result<ExprId> import(Plan& plan, const BoundCondition& c) {
  ir::plan::VarMap vars;
  REWRITE_TRY(id, ir::plan::copy_expr(plan, &c.exprs, c.root, vars));
  return id;
}

Result<ExprId> column_ref(Plan& plan, const SharedStr& name) { return add(plan, expr::Field{std::nullopt, {name}}); }

// The same value, typed nullable.
Result<ExprId> as_nullable(Plan& plan, ExprId value) {
  // A Case without an else branch may yield null as far as its type goes. Its one test is always
  // true, so the value itself never changes.
  REWRITE_TRY(yes, add(plan, expr::Literal{Value::boolean(true)}));
  REWRITE_TRY(always, add(plan, expr::IsTrue{yes}));
  return add(plan, expr::Case{{{always, value}}});
}

using Bound = std::vector<std::pair<SharedStr, BoundCondition>>;

const BoundCondition* bound_for(const Bound& bound, const SharedStr& field) {
  for (const auto& [f, c] : bound) {
    if (f == field) return &c;
  }
  return nullptr;
}

// The order of the tests matters: hidden wins over a view condition, and a condition wins over
// mere widening, since its Case is nullable already. The cast gives the masking null the column's
// own type.
Result<ExprId> masked_column(Plan& plan, const ir::source::ColumnDecl& c, const Decision& d, const Bound& bound,
                             const ReadShape& shape) {
  if (d.hidden.contains(c.name)) {
    REWRITE_TRY(null, add(plan, expr::Literal{Value::null()}));
    return add(plan, expr::Cast{c.type, std::nullopt, null});
  }
  if (const BoundCondition* cond = bound_for(bound, c.name)) {
    REWRITE_TRY(test, import(plan, *cond));
    // IsTrue maps an unknown condition to false, so a condition that evaluates to null masks the
    // value.
    REWRITE_TRY(is_true, add(plan, expr::IsTrue{test}));
    REWRITE_TRY(value, column_ref(plan, c.name));
    return add(plan, expr::Case{{{is_true, value}}});
  }
  if (!c.nullable && shape.nullable.contains(c.name)) {
    // Shown here, masked in another arm of the union: the same value, typed
    // nullable like the masked arms.
    REWRITE_TRY(value, column_ref(plan, c.name));
    return as_nullable(plan, value);
  }
  return column_ref(plan, c.name);
}

// The exact counterpart of masked_column: the flag is true where the value is masked. For a
// condition that evaluates to null, IsTrue gives false and Not gives true, in step with the masked
// value.
Result<ExprId> flag_value(Plan& plan, const SharedStr& field, const Decision& d, const Bound& bound) {
  if (d.hidden.contains(field)) return add(plan, expr::Literal{Value::boolean(true)});
  if (const BoundCondition* cond = bound_for(bound, field)) {
    REWRITE_TRY(test, import(plan, *cond));
    REWRITE_TRY(is_true, add(plan, expr::IsTrue{test}));
    return add(plan, expr::Not{is_true});
  }
  return add(plan, expr::Literal{Value::boolean(false)});
}

Result<void> rewrite_site(Plan& plan, PlanId scan, const SourceRef& set, const Decision& d, const Bound& bound,
                          const ReadShape& shape, const ir::source::SchemaCatalog& schema) {
  const auto info = schema.source(set);
  if (!info) return std::unexpected(PolicyError::unsupported("`" + set.name.str() + "` is not in the catalog"));
  // The old id is about to become the projection, so the rows need a new scan under a new id.
  // Nodes above keep pointing at the old id and need no change.
  REWRITE_TRY(input, plan.add(node::Scan{set}));
  // The filter sits below the projection, so the restrictions test the real column values and not
  // the masked ones.
  if (!d.restrictions.empty()) {
    REWRITE_TRY(pred, secure::predicate(plan, d.restrictions));
    REWRITE_TRY(filtered, plan.add(node::Filter{input, pred}));
    input = filtered;
  }
  std::vector<ir::plan::NamedExpr> items;
  items.reserve(info->columns.size() + shape.flags.size());
  for (const auto& c : info->columns) {
    REWRITE_TRY(e, masked_column(plan, c, d, bound, shape));
    items.push_back({c.name, e});
  }
  for (const SharedStr& f : shape.flags) {
    REWRITE_TRY(e, flag_value(plan, f, d, bound));
    items.push_back({hidden_flag(f.view()), e});
  }
  REWRITE_CHECK(plan.replace(scan, node::Project{input, std::move(items)}));
  return {};
}

// A projection in a union's arm gives the named items nullable: the same
// values, typed like the arms that mask them.
Result<void> widen_items(Plan& plan, PlanId id, const std::set<SharedStr>& names) {
  const auto* p = plan.node(id).get<node::Project>();
  if (p == nullptr) fatal("items to widen on a node that is no projection");
  // Works on a copy, so the projection in the plan stays whole until replace puts the widened one
  // under the same id.
  node::Project widened = *p;
  for (ir::plan::NamedExpr& item : widened.items) {
    if (!names.contains(item.name)) continue;
    REWRITE_TRY(value, as_nullable(plan, item.expr));
    item.expr = value;
  }
  REWRITE_CHECK(plan.replace(id, std::move(widened)));
  return {};
}

}  // namespace

Result<bool> secure_read_site(Plan& plan, PlanId scan, const SourceRef& set, const Decision& d,
                              const ir::source::SchemaCatalog& schema, const PolicyCatalog& catalog,
                              const Context& context, const ReadShape& shape) {
  Bound bound;
  for (const Viewable& v : catalog.viewable(set)) {
    // A hidden field needs no condition as it is masked anyway, the first condition listed for a
    // field is the one kept, and an entry without a condition masks nothing.
    if (d.hidden.contains(v.field) || bound_for(bound, v.field) != nullptr || !v.condition) continue;
    REWRITE_TRY(c, v.condition->bind(context));
    bound.emplace_back(v.field, std::move(c));
  }
  // With no column to mask, flag or widen, the scan needs at most a row restriction and keeps its
  // columns as they are. shape.rewrite forces the full projection even then.
  if (d.hidden.empty() && bound.empty() && shape.flags.empty() && !shape.rewrite) {
    if (d.restrictions.empty()) return false;
    REWRITE_CHECK(secure::restrict_rows(plan, scan, d.restrictions));
    return true;
  }
  REWRITE_CHECK(rewrite_site(plan, scan, set, d, bound, shape, schema));
  return true;
}

Result<Secured> secure_with(Plan& plan, PlanId root, const ir::source::SchemaCatalog& schema,
                            const PolicyCatalog& catalog, const Context& context, bool with_hidden_flags) {
  Walk walk(plan, schema, catalog, context);
  REWRITE_CHECK(walk.run(root));
  Secured out;
  const Decision empty;
  // Must come before the first change, while the scans are still scans and not yet projections.
  Shapes all = read_shapes(plan, root, schema, catalog, walk.decisions, with_hidden_flags);
  std::map<PlanId, ReadShape>& shapes = all.reads;
  const ReadShape plain;
  for (const auto& [id, set] : walk.read_sites) {
    const auto it = walk.decisions.find({set, Operation::Fetch});
    const Decision& d = it == walk.decisions.end() ? empty : it->second;
    const auto shape = shapes.find(id);
    REWRITE_TRY(changed, secure_read_site(plan, id, set, d, schema, catalog, context,
                                          shape == shapes.end() ? plain : shape->second));
    if (changed) ++out.restricted;
    // What is left in the map after this loop belongs to scans that are no read sites, which the
    // next loop handles. Without the erase, a site would be rewritten twice.
    if (shape != shapes.end()) shapes.erase(shape);
  }
  // Scans of open sets in a union with secured ones: their columns must
  // agree with the other arms'. They are no read sites and are not counted.
  for (const auto& [id, shape] : shapes) {
    if (!shape.rewrite) continue;
    const auto* s = plan.node(id).get<node::Scan>();
    if (s == nullptr) fatal("a read shape for a node that is no scan");
    // Copied because secure_read_site replaces the node that s points into.
    const SourceRef set = s->source;
    REWRITE_CHECK(secure_read_site(plan, id, set, empty, schema, catalog, context, shape));
  }
  for (const auto& [id, names] : all.widened) REWRITE_CHECK(widen_items(plan, id, names));
  for (const auto& [id, set, op] : walk.write_sites) {
    const auto it = walk.decisions.find({set, op});
    // The walk records a write site only where it has a decision, so a miss here means the two
    // have come apart.
    if (it == walk.decisions.end()) fatal("a write site without a decision");
    REWRITE_CHECK(secure::restrict_rows(plan, id, it->second.restrictions));
  }
  // The key is the set and its operation. try_emplace keeps the first entry for a set, so a set
  // both fetched and updated reports its fetch decision.
  for (auto& [key, d] : walk.decisions) out.decisions.try_emplace(key.first, d);
  return out;
}

}  // namespace velid_webdata_rewrite::policy::refs
