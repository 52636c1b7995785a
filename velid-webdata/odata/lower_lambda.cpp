// Reads that reach entities through navigations without $expand, as
// correlated sub-plans: a resource path such as /Customers(1)/Orders becomes
// one predicate over the rows of the set it ends at, and `any`, `all` and
// `$count` over a navigation (and the null test of a single-valued one) in an
// expression become exists tests and count sub-plans over the related set.
//
//   Customers?$filter=Orders/any(o: o/Qty gt 5)
//   // Exists(Filter(Qty gt 5) <- Scan(Orders)) correlated Id = CustId
#include <algorithm>
#include <utility>

#include "velid-webdata/ir/expr.h"
#include "velid-webdata/odata/lower.h"

namespace velid_webdata_odata::lower {

namespace ir = velid_webdata_ir;
namespace cat = velid_webdata_catalog;
namespace node = ir::plan::node;
using error::ODataError;

namespace {

using ir::arena::ExprArena;
using ir::expr::KeyPair;

// The body is rewritten in a scratch arena before it enters the plan, so failures from that arena
// are turned into the service's own error type here, as exists_of does for the plan.
Result<ExprId> scratch_add(ExprArena& arena, ir::expr::Expr e) {
  auto id = arena.add(std::move(e));
  if (!id) return std::unexpected(error::from_build_error(id.error()));
  return *id;
}

// Overwrites the node in place, so its id stays the same and whatever pointed to `at` now reaches
// the new expression without being touched itself.
Result<void> scratch_replace(ExprArena& arena, ExprId at, ir::expr::Expr e) {
  if (auto ok = arena.replace(at, std::move(e)); !ok) return std::unexpected(error::from_build_error(ok.error()));
  return {};
}

// The navigation a one-segment path from the current row names, if any.
const cat::entity_set::Navigation* nav_of(const EntitySet& set, const ExprArena& arena, ExprId at) {
  // A path rooted at a lambda variable is not matched, nor is one of two segments such as
  // Customer/Name. Inside a lambda body, a navigation is therefore recognized only after
  // lambda_rows has dropped the variable from its path.
  const auto* f = arena.get(at).get<ir::expr::Field>();
  if (f == nullptr || f->var || f->path.size() != 1) return nullptr;
  return set.nav(f->path.front().view());
}

// Pairs to correlate on, or the refusal of a navigation without any: with
// none every related row would belong to every row.
Result<std::vector<KeyPair>> constrained(Result<std::vector<KeyPair>> pairs, const cat::entity_set::Navigation& n) {
  // An error already in `pairs` passes through unchanged; only a successful but empty list is
  // turned into the refusal.
  if (pairs && pairs->empty()) {
    return std::unexpected(ODataError::not_implemented("the navigation property `" + n.name.str() +
                                                       "` declares no referential constraints, so it cannot be "
                                                       "followed")
                               .with_target(n.name.str()));
  }
  return pairs;
}

// What the walk of one expression found: navigation lambdas and null tests.
struct Found {
  std::vector<ExprId> lambdas;
  std::vector<ExprId> null_tests;
};

// Walks with an explicit stack and does not descend below a match. A lambda nested in a matched
// body is rooted at that lambda's variable, not at `set`, so it has to wait until the body itself
// is lowered against the related set.
Found collect(const EntitySet& set, const ExprArena& arena, ExprId root) {
  Found out;
  std::vector<ExprId> stack{root};
  while (!stack.empty()) {
    const ExprId at = stack.back();
    stack.pop_back();
    const ir::expr::Expr& e = arena.get(at);
    if (const auto* l = e.get<ir::expr::Lambda>(); l != nullptr && nav_of(set, arena, l->collection) != nullptr) {
      out.lambdas.push_back(at);
      continue;
    }
    if (const auto* n = e.get<ir::expr::IsNull>()) {
      const auto* navigation = nav_of(set, arena, n->operand);
      // The null test of a collection navigation is not collected; the walk just goes on into its
      // operand.
      if (navigation != nullptr && !navigation->many) {
        out.null_tests.push_back(at);
        continue;
      }
    }
    for (const ExprId k : e.children()) stack.push_back(k);
  }
  return out;
}

// The body's field paths rooted at `own`, or none when one is rooted outside
// the body: at the current entity or at a variable no lambda inside binds.
std::optional<std::vector<ExprId>> own_paths(const ExprArena& arena, ExprId body, ir::id::VarId own) {
  // Variables of inner lambdas are gathered along with the fields, and the check waits until the
  // walk is over, so it does not depend on the order of visits. For Orders/any(o:
  // o/Products/any(p: p/Id eq o/Amount)) with `own` = o, both o and p are bound and the result is
  // o/Products and o/Amount.
  std::vector<ir::id::VarId> bound{own};
  std::vector<std::pair<ExprId, ir::id::VarId>> rooted;
  std::vector<ExprId> stack{body};
  while (!stack.empty()) {
    const ExprId at = stack.back();
    stack.pop_back();
    const ir::expr::Expr& e = arena.get(at);
    if (const auto* l = e.get<ir::expr::Lambda>(); l != nullptr && l->binding) bound.push_back(l->binding->var);
    if (const auto* f = e.get<ir::expr::Field>()) {
      // A field without a variable belongs to the row outside the lambda, as Id does in any(o:
      // o/Amount gt Id), so the whole body is given up at once.
      if (!f->var) return std::nullopt;
      rooted.emplace_back(at, *f->var);
    }
    for (const ExprId k : e.children()) stack.push_back(k);
  }
  std::vector<ExprId> out;
  for (const auto& [at, var] : rooted) {
    if (std::find(bound.begin(), bound.end(), var) == bound.end()) return std::nullopt;
    if (var == own) out.push_back(at);
  }
  return out;
}

}  // namespace

// Builds the test in the plan's own arena. `pairs` must match columns of the row being tested with
// columns of `rows`, so callers choose the pairs by which side the sub-plan reads.
Result<ExprId> Lowerer::exists_of(PlanId rows, std::vector<KeyPair> pairs) {
  auto e = plan.expr(ir::expr::Exists{ir::expr::SubPlan::correlated_on(rows, std::move(pairs))});
  if (!e) return std::unexpected(error::from_build_error(e.error()));
  return *e;
}

// The rows of `set` that `p` selects, a scan with the filter over it.
Result<PlanId> Lowerer::filtered_scan(const EntitySet& set, ExprId p) {
  auto s = scan(set);
  if (!s) return s;
  return add(node::Filter{*s, p});
}

// Builds one equality per key property, with the value taken from one of two forms: key text,
// parsed here into literals, or entries that name a position among the request's parameters. Text
// is compared under the property's collation, falling back on the configured one.
Result<ExprId> Lowerer::key_condition(const EntitySet& set, const path::KeyRef& key) {
  std::vector<ExprId> terms;
  if (const auto* text = std::get_if<std::string>(&key)) {
    auto values = key_values(set, *text);
    if (!values) return std::unexpected(std::move(values.error()));
    for (auto& [name, value] : *values) {
      auto f = shared_field(plan, name);
      if (!f) return f;
      auto v = lit(plan, std::move(value));
      if (!v) return v;
      auto eq = plan.expr(
          ir::expr::Compare{ir::expr::CompareOp::Eq, set.text_collation(name.view(), config.collation), *f, *v});
      if (!eq) return std::unexpected(error::from_build_error(eq.error()));
      terms.push_back(*eq);
    }
  } else {
    for (const auto& [name, index] : std::get<path::KeyEntries>(key).entries) {
      const Property* p = set.prop(name.view());
      if (p == nullptr) {
        // A key entry naming an unknown property is reported as an internal bug, not as a bad
        // request.
        return std::unexpected(ODataError::bug("`" + name.str() + "` is not a property of `" + set.name.str() + "`"));
      }
      auto f = shared_field(plan, p->name);
      if (!f) return f;
      auto v = plan.expr(ir::expr::Param{type_of(p->ty), ir::id::ParamId{static_cast<std::uint32_t>(index)}});
      if (!v) return std::unexpected(error::from_build_error(v.error()));
      auto eq = plan.expr(
          ir::expr::Compare{ir::expr::CompareOp::Eq, set.text_collation(name.view(), config.collation), *f, *v});
      if (!eq) return std::unexpected(error::from_build_error(eq.error()));
      terms.push_back(*eq);
    }
  }
  // A single-property key needs no And around it; a composite key joins its equalities in one.
  if (terms.size() == 1) return terms.front();
  auto all = plan.expr(ir::expr::And{std::move(terms)});
  if (!all) return std::unexpected(error::from_build_error(all.error()));
  return *all;
}

// Walks the path from left to right and keeps one invariant: `p` is a predicate over the rows of
// `current`. For /Customers(3)/Orders(12), it starts as Id = 3 on Customers, becomes an exists
// test on Orders over the customers with Id = 3, matched on CustId, and ends with Id = 12 added.
// Without steps, the key condition alone is returned.
Result<ExprId> Lowerer::related(const path::Related& r) {
  const EntitySet* current = catalog.set(r.from_set);
  if (current == nullptr)
    return std::unexpected(ODataError::not_found("the resource `" + r.from_set + "` does not exist"));
  auto p = key_condition(*current, r.from);
  if (!p) return p;
  for (const path::NavStep& step : r.steps) {
    // The old predicate is put to use here, before `p` is replaced by one over the step's target.
    auto reached = filtered_scan(*current, *p);
    if (!reached) return std::unexpected(std::move(reached.error()));
    const cat::entity_set::Navigation* n = current->nav(step.name.view());
    if (n == nullptr) return std::unexpected(ODataError::bug("`" + step.name.str() + "` is not a navigation"));
    const EntitySet& target = catalog.target(*n);
    if (n->link) {
      const EntitySet& table = catalog.link_table(*n->link);
      // The sub-plan reads the near end while the tested row is at the far end, the reverse of
      // `correlated`, hence true where that passes false. A link needs two nested tests: link rows
      // that belong to a reached row, then target rows that such a link row leads to.
      auto in = constrained(link_pairs(*current, table, n->link->pairs_in, true), *n);
      if (!in) return std::unexpected(std::move(in.error()));
      auto from = exists_of(*reached, std::move(*in));
      if (!from) return from;
      auto links = filtered_scan(table, *from);
      if (!links) return std::unexpected(std::move(links.error()));
      auto out = constrained(link_pairs(table, target, n->link->pairs_out, true), *n);
      if (!out) return std::unexpected(std::move(out.error()));
      p = exists_of(*links, std::move(*out));
    } else {
      auto pairs = constrained(key_pairs(*current, *n, target, true), *n);
      if (!pairs) return std::unexpected(std::move(pairs.error()));
      p = exists_of(*reached, std::move(*pairs));
    }
    if (!p) return p;
    if (step.key) {
      // By now `p` speaks about target rows, so the step's key is looked up in the target set and
      // can simply be added.
      auto k = key_condition(target, *step.key);
      if (!k) return k;
      auto both = plan.expr(ir::expr::And{{*p, *k}});
      if (!both) return std::unexpected(error::from_build_error(both.error()));
      p = *both;
    }
    // This comes last because the pairs and the scan above still need the set the step started
    // from.
    current = &target;
  }
  return p;
}

// The rows of `target` related to each row of `set` through `n`, with the
// pairs to correlate them on: the target's rows, or through a link table
// the link rows that lead to them.
Result<std::pair<PlanId, std::vector<KeyPair>>> Lowerer::correlated(const EntitySet& set,
                                                                    const cat::entity_set::Navigation& n,
                                                                    const EntitySet& target, PlanId rows) {
  // Without a link table, the caller's rows can be matched directly, so they are returned as they
  // came.
  if (!n.link) {
    auto pairs = constrained(key_pairs(set, n, target, false), n);
    if (!pairs) return std::unexpected(std::move(pairs.error()));
    return std::pair{rows, std::move(*pairs)};
  }
  const EntitySet& table = catalog.link_table(*n.link);
  auto out = constrained(link_pairs(table, target, n.link->pairs_out, false), n);
  if (!out) return std::unexpected(std::move(out.error()));
  // The target rows become an exists test on the link rows, which keeps just the links leading to
  // a selected target. The plan returned then scans the link table, so a count over it counts link
  // rows.
  auto reached = exists_of(rows, std::move(*out));
  if (!reached) return std::unexpected(std::move(reached.error()));
  auto links = filtered_scan(table, *reached);
  if (!links) return std::unexpected(std::move(links.error()));
  auto in = constrained(link_pairs(set, table, n.link->pairs_in, false), n);
  if (!in) return std::unexpected(std::move(in.error()));
  return std::pair{*links, std::move(*in)};
}

// Returns the expression that stands for the lambda at `at` and leaves it to nav_lambdas to put it
// there. `at` must be a lambda over a navigation of `set`, as `collect` finds them, since neither
// lookup below is checked for null.
Result<ir::expr::Expr> Lowerer::lambda_rows(const EntitySet& set, Scratch& s, ExprId at, std::string_view text,
                                            std::string_view label) {
  // Copied, because the node itself is overwritten further down while its parts are still needed.
  const ir::expr::Lambda op = *s.arena.get(at).get<ir::expr::Lambda>();
  const cat::entity_set::Navigation& n = *nav_of(set, s.arena, op.collection);
  const std::string name = n.name.str();
  if (!n.many) {
    return std::unexpected(ODataError::invalid_query(std::string(label) + ": `" + name +
                                                     "` is single-valued; any, all and $count apply to collections")
                               .with_target(name));
  }
  std::optional<std::vector<ExprId>> own;
  if (op.binding) {
    own = own_paths(s.arena, op.binding->predicate, op.binding->var);
    if (!own) {
      return std::unexpected(ODataError::not_implemented(
                                 std::string(label) + ": the lambda over `" + name +
                                 "` refers to the entity outside it ($it or an enclosing lambda variable); only its "
                                 "own variable is supported")
                                 .with_target(name));
    }
  }
  // Cuts the body loose from the enclosing expression while its nodes are rewritten; the literal
  // is only a placeholder until the caller stores the result.
  if (auto ok = scratch_replace(s.arena, at, ir::expr::Literal{ir::value::Value::boolean(true)}); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  const EntitySet& target = catalog.target(n);
  auto base = scan(target);
  if (!base) return std::unexpected(std::move(base.error()));
  // While the body is lowered, `nav` describes the related set instead of the enclosing one. The
  // inner lambda function keeps its early returns from skipping the line that puts the enclosing
  // scope back.
  std::optional<NavScope> enclosing = std::exchange(nav, NavScope::make(*base, target));
  auto rows = [&]() -> Result<PlanId> {
    if (!op.binding) return *base;
    // Dropping the variable turns o/Amount into Amount, a path from the current row, which inside
    // the body is a row of `target`. The path is copied first because the replacement overwrites
    // the node it sits in.
    for (const ExprId f : *own) {
      auto path = s.arena.get(f).get<ir::expr::Field>()->path;
      if (auto ok = scratch_replace(s.arena, f, ir::expr::Field{std::nullopt, std::move(path)}); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
    }
    // The typing and adoption steps take the expression from `s.root`, so it points at the body
    // for now and is put back before errors are returned.
    const ExprId outer = std::exchange(s.root, op.binding->predicate);
    auto typed = type_predicate(target, s, text, label);
    // The related set's filter restrictions hold inside the body too.
    if (typed) typed = check_filterable(s.arena, target, s.root, {});
    std::optional<Result<ExprId>> body;
    if (typed) {
      // `all` is lowered as "no counterexample", so the filter keeps rows whose predicate is not
      // true. With amounts 7 and null and the test gt 5, the null row gives null; IsTrue makes
      // that false and Not makes it true, so it counts against `all`. A bare Not would stay null
      // and lose that row.
      if (op.kind == ir::expr::LambdaKind::All) {
        auto is_true = scratch_add(s.arena, ir::expr::IsTrue{s.root});
        if (is_true) is_true = scratch_add(s.arena, ir::expr::Not{*is_true});
        if (is_true) s.root = *is_true;
        if (!is_true) typed = std::unexpected(std::move(is_true.error()));
      }
      if (typed) body = adopt(s);
    }
    s.root = outer;
    if (!typed) return std::unexpected(std::move(typed.error()));
    if (!*body) return std::unexpected(std::move(body->error()));
    return add(node::Filter{*base, **body});
  }();
  // Runs while the body's scope is still in `nav`, and only if the body was lowered. The errors of
  // both are looked at after the scope is restored.
  auto joined = rows ? finish_navs() : Result<bool>(false);
  nav = std::move(enclosing);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (!joined) return std::unexpected(std::move(joined.error()));
  auto related = correlated(set, n, target, *rows);
  if (!related) return std::unexpected(std::move(related.error()));
  auto& [source, pairs] = *related;
  // The count is a number for each outer row, so it becomes a subquery value that the surrounding
  // comparison can use, not an exists test.
  if (op.kind == ir::expr::LambdaKind::Count) {
    auto counted = count_rows(source);
    if (!counted) return std::unexpected(std::move(counted.error()));
    count_plans.push_back(*counted);
    return ir::expr::Expr(ir::expr::Subquery{ir::expr::SubPlan::correlated_on(*counted, std::move(pairs))});
  }
  ir::expr::Exists exists{ir::expr::SubPlan::correlated_on(source, std::move(pairs))};
  if (op.kind == ir::expr::LambdaKind::Any) return ir::expr::Expr(std::move(exists));
  // Negating the search for a counterexample makes `all` true for an entity with no related rows.
  auto id = scratch_add(s.arena, std::move(exists));
  if (!id) return std::unexpected(std::move(id.error()));
  return ir::expr::Expr(ir::expr::Not{*id});
}

// The ids are collected before anything is rewritten and stay valid because each replacement
// happens in place. `collect` stops at a match, so rewriting one lambda does not disturb another
// on the list.
Result<void> Lowerer::nav_lambdas(const EntitySet& set, Scratch& s, std::string_view text, std::string_view label) {
  const Found found = collect(set, s.arena, s.root);
  for (const ExprId at : found.lambdas) {
    auto replacement = lambda_rows(set, s, at, text, label);
    if (!replacement) return std::unexpected(std::move(replacement.error()));
    if (auto ok = scratch_replace(s.arena, at, std::move(*replacement)); !ok) return ok;
  }
  // A single-valued navigation is null when no related row exists, so the test looks for the row
  // and not at the key column: a key that points nowhere counts as null too.
  for (const ExprId at : found.null_tests) {
    const ExprId operand = s.arena.get(at).get<ir::expr::IsNull>()->operand;
    const cat::entity_set::Navigation& n = *nav_of(set, s.arena, operand);
    const EntitySet& target = catalog.target(n);
    auto rows = scan(target);
    if (!rows) return std::unexpected(std::move(rows.error()));
    auto pairs = constrained(key_pairs(set, n, target, false), n);
    if (!pairs) return std::unexpected(std::move(pairs.error()));
    // As in lambda_rows, the old test is cleared before the new one is built, and the id keeps its
    // place in the parent.
    if (auto ok = scratch_replace(s.arena, at, ir::expr::Literal{ir::value::Value::boolean(true)}); !ok) return ok;
    auto exists = scratch_add(s.arena, ir::expr::Exists{ir::expr::SubPlan::correlated_on(*rows, std::move(*pairs))});
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (auto ok = scratch_replace(s.arena, at, ir::expr::Not{*exists}); !ok) return ok;
  }
  return {};
}

}  // namespace velid_webdata_odata::lower
