// The rule of each plan node kind in the security walk.
#include <algorithm>
#include <string>
#include <variant>

#include "velid-webdata/ir/plan_copy.h"
#include "velid-webdata/rewrite/internal/try.h"
#include "velid-webdata/rewrite/policy/refs_walk.h"

namespace velid_webdata_rewrite::policy::refs {

namespace {

namespace expr = ir::expr;
namespace node = ir::plan::node;
using ir::id::ExprId;
using ir::id::PlanId;
using ir::plan::PlanNode;

// Columns with an empty taint set: they are known by name, and using them is never refused.
Scope clean_columns(const std::vector<ir::source::ColumnDecl>& columns) {
  Scope s;
  for (const auto& c : columns) s.insert_or_assign(c.name, Col{});
  return s;
}

std::string quoted(std::string_view s) { return "`" + std::string(s) + "`"; }

// A field reached through a variable does not count, so project treats it as a computed value and
// checks it as a use.
bool is_row_path(const expr::Expr& e) {
  const auto* f = e.get<expr::Field>();
  return f != nullptr && !f->var;
}

// all() also gathers the taint nested inside the column. An unknown column yields an empty set,
// which refuses nothing.
TaintSet taint_of(const Scope& s, const SharedStr& column) {
  const auto it = s.find(column);
  return it == s.end() ? TaintSet{} : it->second.all();
}

std::vector<ExprId> sort_exprs(const std::vector<ir::plan::SortKey>& keys) {
  std::vector<ExprId> out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back(k.expr);
  return out;
}

}  // namespace

// Walks the plan and returns the root's scope: the output columns, each with the hidden fields its
// value comes from. Sites and decisions are collected on the way, and the plan itself is not
// touched.
Result<Scope> Walk::run(PlanId root) {
  // Children and sub-plans come after their owner in reachability order, so
  // in reverse every node's inputs are done before it: no rule recurses.
  const std::vector<PlanId> order = ir::plan::reachable(plan_, root);
  done_.assign(plan_.size(), std::nullopt);
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    REWRITE_TRY(scope, rule(*it));
    done_[it->value] = std::move(scope);
  }
  return node(root);
}

// Hands over the scope that run stored for this node. If none is waiting, the rule runs again, so
// asking twice for a scan would also record its read site twice.
Result<Scope> Walk::node(PlanId id) {
  // Every node has one owner, so its scope is taken by that owner alone.
  if (id.value < done_.size() && done_[id.value]) {
    Scope s = std::move(*done_[id.value]);
    done_[id.value].reset();
    return s;
  }
  return rule(id);
}

// Each rule fetches the scopes of its inputs through node(), refuses uses of tainted columns and
// returns the scope its own output has.
Result<Scope> Walk::rule(PlanId id) {
  const PlanNode& n = plan_.node(id);
  switch (n.kind_of()) {
    case PlanNode::Kind::Scan: return scan(id, *n.get<node::Scan>());
    case PlanNode::Kind::Project: return project(*n.get<node::Project>());
    case PlanNode::Kind::Join: return join(*n.get<node::Join>());
    case PlanNode::Kind::Expand: return expand(*n.get<node::Expand>());
    case PlanNode::Kind::Aggregate: return aggregate(*n.get<node::Aggregate>());
    case PlanNode::Kind::Window: return window(*n.get<node::Window>());
    case PlanNode::Kind::Union: return union_of(*n.get<node::Union>());
    case PlanNode::Kind::Search: return search(*n.get<node::Search>());
    case PlanNode::Kind::Traverse: return traverse(*n.get<node::Traverse>());
    case PlanNode::Kind::Insert: return insert(*n.get<node::Insert>());
    case PlanNode::Kind::Update: return update(id, *n.get<node::Update>());
    case PlanNode::Kind::Delete: return remove(id, *n.get<node::Delete>());
    case PlanNode::Kind::Upsert: return upsert(*n.get<node::Upsert>());
    case PlanNode::Kind::Invoke: return invoke(*n.get<node::Invoke>());
    case PlanNode::Kind::Check: return check(*n.get<node::Check>());
    default: return simple(n);
  }
}

// Native, Values, Input, Filter, Sort, Page, Count and Batch.
Result<Scope> Walk::simple(const PlanNode& n) {
  if (const auto* x = n.get<node::Native>()) {
    // No row is in scope for the parameters, hence the empty scope.
    for (const auto& p : x->params) REWRITE_CHECK(used(p.expr, Scope{}, "a native query's parameters"));
    return clean_columns(x->columns);
  }
  if (const auto* x = n.get<node::Values>()) return clean_columns(x->columns);
  if (const auto* x = n.get<node::Input>()) return clean_columns(x->columns);
  if (const auto* x = n.get<node::Filter>()) {
    REWRITE_TRY(s, node(x->input));
    // The filter is checked against its input's scope, which then passes on unchanged: a hidden
    // column may travel through a filter as long as the predicate leaves it alone.
    REWRITE_CHECK(used(x->predicate, s, "a filter"));
    return s;
  }
  if (const auto* x = n.get<node::Sort>()) {
    REWRITE_TRY(s, node(x->input));
    REWRITE_CHECK(all_used(sort_exprs(x->keys), s, "a sort"));
    return s;
  }
  if (const auto* x = n.get<node::Page>()) {
    REWRITE_TRY(s, node(x->input));
    REWRITE_CHECK(all_used(window_exprs(x->window), s, "a page window"));
    return s;
  }
  if (const auto* x = n.get<node::Count>()) return node(x->input);
  if (const auto* x = n.get<node::Batch>()) {
    // The steps are visited for their checks and sites; their columns are not visible outside the
    // batch.
    for (PlanId step : x->ops) REWRITE_CHECK(node(step));
    return Scope{};
  }
  return Scope{};
}

Result<Scope> Walk::scan(PlanId id, const node::Scan& n) {
  REWRITE_TRY(scope, source_cols(n.source, Operation::Fetch));
  REWRITE_TRY(d, decision(n.source, Operation::Fetch));
  // View conditions alone make a scan a read site, even where there is no decision, because its
  // columns may still need masking. A set with neither is left out.
  if (d != nullptr || !catalog_.viewable(n.source).empty()) read_sites.emplace_back(id, n.source);
  return scope;
}

// A plain path keeps its taint under the new name. If Cost is hidden and projected as Price, then
// Price is tainted too, and a later sort on it is refused. Any other expression must not use a
// tainted column at all, so its result can be marked clean.
Result<Scope> Walk::project(const node::Project& n) {
  REWRITE_TRY(in, node(n.input));
  Scope out;
  for (const auto& item : n.items) {
    const expr::Expr& e = plan_.arena().get(item.expr);
    if (is_row_path(e)) {
      out.insert_or_assign(item.name, resolve(in, e.get<expr::Field>()->path));
    } else {
      REWRITE_CHECK(used(item.expr, in, "a computed property"));
      out.insert_or_assign(item.name, Col{});
    }
  }
  return out;
}

Result<Scope> Walk::join(const node::Join& n) {
  REWRITE_TRY(left, node(n.left));
  REWRITE_TRY(right, node(n.right));
  Scope joined;
  // Each side is nested under its name, as the join condition addresses it. left is copied and not
  // moved because a semi or anti join returns it below.
  joined.insert_or_assign(n.left_name, Col::nested(left));
  joined.insert_or_assign(n.right_name, Col::nested(std::move(right)));
  REWRITE_CHECK(used(n.on, joined, "a join condition"));
  // These joins only pick rows of the left side, so its columns come out flat, without the side's
  // name.
  if (n.kind == ir::plan::JoinKind::Semi || n.kind == ir::plan::JoinKind::Anti) return left;
  return joined;
}

Result<Scope> Walk::expand(const node::Expand& n) {
  REWRITE_TRY(parent, node(n.outer));
  REWRITE_TRY(child, node(n.inner));
  for (const auto& k : n.nav->keys) REWRITE_CHECK(refuse_if(taint_of(parent, k.outer), "a navigation key"));
  // The inner keys are checked against the target's own columns and not the child's scope, since
  // the child plan may have renamed or dropped them.
  REWRITE_TRY(target, source_cols(n.nav->target, Operation::Fetch));
  for (const auto& k : n.nav->keys) REWRITE_CHECK(refuse_if(taint_of(target, k.inner), "a navigation key"));
  // The child's taint stays nested under the new property, so using the property as a whole still
  // counts as using the hidden fields inside it.
  parent.insert_or_assign(n.name, Col::nested(std::move(child)));
  return parent;
}

// Keys, arguments, filters and orders are all refused if tainted, even for a count or a minimum.
// That is why every output column can start clean.
Result<Scope> Walk::aggregate(const node::Aggregate& n) {
  REWRITE_TRY(in, node(n.input));
  Scope out;
  for (const auto& k : n.keys) {
    REWRITE_CHECK(used(k.expr, in, "a grouping"));
    out.insert_or_assign(k.name, Col{});
  }
  for (const auto& m : n.measures) {
    if (m.arg) REWRITE_CHECK(used(*m.arg, in, "an aggregate"));
    if (m.filter) REWRITE_CHECK(used(*m.filter, in, "an aggregate"));
    REWRITE_CHECK(all_used(sort_exprs(m.order), in, "an aggregate's order"));
    out.insert_or_assign(m.name, Col{});
  }
  return out;
}

Result<Scope> Walk::window(const node::Window& n) {
  REWRITE_TRY(in, node(n.input));
  for (const auto& p : n.partition) REWRITE_CHECK(used(p.expr, in, "a window partition"));
  REWRITE_CHECK(all_used(sort_exprs(n.order), in, "a window order"));
  for (const auto& f : n.functions) {
    if (f.arg) REWRITE_CHECK(used(*f.arg, in, "a window function"));
  }
  // A separate loop after all checks: a function named like a tainted column would otherwise mark
  // that column clean before a later function's argument is checked.
  for (const auto& f : n.functions) in.insert_or_assign(f.name, Col{});
  return in;
}

// Arms are matched by column name and their taints merged. If Cost is hidden in the second arm
// only, the union's Cost is tainted for every later use, since a row does not tell which arm it
// came from.
Result<Scope> Walk::union_of(const node::Union& n) {
  Scope out;
  for (PlanId input : n.inputs) {
    REWRITE_TRY(s, node(input));
    for (const auto& [name, col] : s) {
      // merge takes elements out of its source, so it needs a set of its own.
      TaintSet t = col.all();
      out[name].taint.merge(t);
    }
  }
  return out;
}

// Whether a row matches, and its score, depend on the searched fields, so those must be free of
// taint. A vector query searches its one field, other queries the listed fields, and an empty list
// means every input column.
Result<Scope> Walk::search(const node::Search& n) {
  REWRITE_TRY(in, node(n.input));
  TaintSet t;
  const ir::plan::SearchQuery& q = *n.query;
  if (q.kind == ir::plan::SearchQuery::Kind::Vector) {
    t = taint_of(in, q.field);
  } else if (!q.fields.empty()) {
    for (const SharedStr& f : q.fields) {
      TaintSet of_field = taint_of(in, f);
      t.merge(of_field);
    }
  } else {
    for (const auto& [name, col] : in) {
      TaintSet of_col = col.all();
      t.merge(of_col);
    }
  }
  REWRITE_CHECK(refuse_if(t, "a search"));
  in.insert_or_assign(n.score, Col{});
  return in;
}

// The keys are checked because the links between rows would give their values away. The root value
// is checked with no row in scope. The result has the hierarchy's columns, taint included, plus
// the clean output and rank columns; start contributes no columns.
Result<Scope> Walk::traverse(const node::Traverse& n) {
  REWRITE_TRY(hierarchy, node(n.hierarchy));
  REWRITE_TRY(start, node(n.start));
  const ir::plan::TraverseSpec& spec = *n.spec;
  REWRITE_CHECK(refuse_if(taint_of(hierarchy, spec.key), "a hierarchy key"));
  REWRITE_CHECK(refuse_if(taint_of(hierarchy, spec.parent), "a hierarchy key"));
  REWRITE_CHECK(refuse_if(taint_of(start, spec.start_key), "a hierarchy key"));
  if (n.root) REWRITE_CHECK(used(*n.root, Scope{}, "a hierarchy root value"));
  if (spec.rank) REWRITE_CHECK(all_used(sort_exprs(spec.rank->siblings), hierarchy, "a hierarchy sibling order"));
  hierarchy.insert_or_assign(spec.output, Col{});
  if (spec.rank) hierarchy.insert_or_assign(spec.rank->name, Col{});
  return hierarchy;
}

Result<Scope> Walk::insert(const node::Insert& n) {
  REWRITE_TRY(in, node(n.input));
  std::vector<SharedStr> fields;
  // Every column the input delivers counts as written, so the write check covers the input's whole
  // scope.
  for (const auto& [name, col] : in) fields.push_back(name);
  REWRITE_CHECK(check_written(n.target, Operation::Add, fields));
  // Nested inserts are visited for their own checks, and their scopes are dropped.
  for (const auto& nested : n.nested) REWRITE_CHECK(node(nested.plan));
  return Scope{};
}

Result<Scope> Walk::update(PlanId id, const node::Update& n) {
  REWRITE_TRY(target, source_cols(n.target, Operation::Update));
  REWRITE_TRY(d, decision(n.target, Operation::Update));
  std::vector<SharedStr> fields;
  for (const auto& item : n.set) {
    if (d != nullptr) {
      // A field set to a literal that the decision permits skips the write check. If Status
      // permits "open", setting it to "open" is skipped, while "closed" or a computed value goes
      // to check_written, as only a literal's value is known here.
      const auto allowed = d->permitted.find(item.name);
      const auto* lit = plan_.arena().get(item.expr).get<expr::Literal>();
      if (allowed != d->permitted.end() && lit != nullptr &&
          std::find(allowed->second.begin(), allowed->second.end(), lit->value) != allowed->second.end()) {
        continue;
      }
    }
    fields.push_back(item.name);
  }
  // Increments are never exempt, because the resulting value depends on the stored row.
  for (const auto& inc : n.increments) fields.push_back(inc.field);
  REWRITE_CHECK(check_written(n.target, Operation::Update, fields));
  // Unlike in a projection, even a plain path to a hidden field is refused here: it would copy the
  // value into a field that may be readable. This also runs for the items exempted above.
  for (const auto& item : n.set) REWRITE_CHECK(used(item.expr, target, "an update's values"));
  REWRITE_CHECK(selector(n.selector, target));
  if (n.precondition && n.precondition->kind == ir::plan::Precondition::Kind::If) {
    REWRITE_CHECK(used(n.precondition->expr, target, "a precondition"));
  }
  // Recorded only with a decision, which secure_with looks up again under the same set and
  // operation to restrict the rows.
  if (d != nullptr) write_sites.emplace_back(id, n.target, Operation::Update);
  return Scope{};
}

// A delete writes no fields, so only the selector and the precondition can reveal something:
// whether a row was removed would answer a test on a hidden field.
Result<Scope> Walk::remove(PlanId id, const node::Delete& n) {
  REWRITE_TRY(target, source_cols(n.target, Operation::Remove));
  REWRITE_CHECK(selector(n.selector, target));
  if (n.precondition && n.precondition->kind == ir::plan::Precondition::Kind::If) {
    REWRITE_CHECK(used(n.precondition->expr, target, "a precondition"));
  }
  REWRITE_TRY(d, decision(n.target, Operation::Remove));
  if (d != nullptr) write_sites.emplace_back(id, n.target, Operation::Remove);
  return Scope{};
}

Result<Scope> Walk::upsert(const node::Upsert& n) {
  // Tested before the input is visited, so the refusal does not depend on what the input holds.
  if (catalog_.policy(n.target) != nullptr) {
    return std::unexpected(PolicyError::unsupported("an upsert into the secured set " + quoted(n.target.name.view()) +
                                                    " is not supported"));
  }
  // Its only plan reference is its input.
  REWRITE_CHECK(node(n.input));
  return Scope{};
}

// An operation bound to a set with a policy is refused outright. For the others the arguments are
// checked with no row in scope, the input is visited for its own checks, and the declared result
// columns count as clean.
Result<Scope> Walk::invoke(const node::Invoke& n) {
  if (n.action.target && catalog_.policy(*n.action.target) != nullptr) {
    return std::unexpected(PolicyError::unsupported(
        "the operation " + quoted(n.action.name.view()) + " is bound to the secured set " +
        quoted(n.action.target->name.view()) + "; operations are not authorised by the policy step yet"));
  }
  for (const auto& p : n.params) REWRITE_CHECK(used(p.expr, Scope{}, "an operation's arguments"));
  if (n.input) REWRITE_CHECK(node(*n.input));
  return clean_columns(n.columns);
}

// The outcome of a check is visible to the caller, so its conditions, parameters and row
// expression all count as uses of the input's columns. It passes no columns on.
Result<Scope> Walk::check(const node::Check& n) {
  REWRITE_TRY(in, node(n.input));
  for (const auto& rule : n.rules) {
    REWRITE_CHECK(used(rule.when, in, "a check"));
    for (const auto& p : rule.params) REWRITE_CHECK(used(p.expr, in, "a check"));
  }
  if (n.row) REWRITE_CHECK(used(*n.row, in, "a check"));
  return Scope{};
}

}  // namespace velid_webdata_rewrite::policy::refs
