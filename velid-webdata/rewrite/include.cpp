/*
 * Turns a Scan, under its own id, into a Project over joins and grouped aggregates. `include_from`
 * validates the request, works out which columns each stage must pass on, scans the source anew,
 * applies the joins and then the summaries, and finally replaces the original node. Each stage
 * ends in a Project whose output names are tracked in `carried_names`, so the next stage can read
 * them through `$l`. `summary_aggregate` builds the right side of a summary's join and calls
 * `include_from` again when the summary has joins or a nested summary.
 */
#include "velid-webdata/rewrite/include.h"

#include <algorithm>
#include <string>

#include "velid-webdata/ir/plan_copy.h"
#include "velid-webdata/rewrite/internal/try.h"

namespace velid_webdata_rewrite::include {

namespace {

namespace expr = ir::expr;
namespace node = ir::plan::node;
using ir::id::ExprId;
using ir::id::PlanId;
using ir::plan::Plan;
using ir::types::ScalarType;
using ir::types::Type;
using ir::value::Value;
using secure::Result;

using Names = std::vector<SharedStr>;

// Keeps the order of first use and drops repeats, so a column needed both for output and as a key
// is projected once.
void push_unique(Names& names, const SharedStr& n) {
  if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
}

SharedStr numbered(std::string_view prefix, std::size_t i) {
  return SharedStr(std::string(prefix) + std::to_string(i));
}

Result<ExprId> add(Plan& plan, expr::Expr e) {
  REWRITE_TRY(id, plan.expr(std::move(e)));
  return id;
}

// A one-part path, for nodes with a single unaliased input; above a Join, `path` names the side as
// well.
Result<ExprId> ref(Plan& plan, SharedStr name) { return add(plan, expr::Field{std::nullopt, {std::move(name)}}); }

Result<ExprId> literal(Plan& plan, Value v) { return add(plan, expr::Literal{std::move(v)}); }

Result<PlanId> add_node(Plan& plan, ir::plan::PlanNode n) {
  REWRITE_TRY(id, plan.add(std::move(n)));
  return id;
}

bool kind_ok(ir::plan::JoinKind k) { return k == ir::plan::JoinKind::Inner || k == ir::plan::JoinKind::Left; }

Result<void> check_joins(const std::vector<IncludeJoin>& joins) {
  for (std::uint32_t j = 0; j < joins.size(); ++j) {
    // Joins are applied in list order, and a join reads its parent's columns under names that
    // exist only once the parent is applied. Join 1 may name parent 0; naming 1 or 2 fails with
    // position 1.
    if (joins[j].parent && *joins[j].parent >= j)
      return std::unexpected(WideningError::of(WideningError::Kind::ParentOrder, j));
    if (joins[j].keys.empty()) return std::unexpected(WideningError::of(WideningError::Kind::JoinWithoutKeys, j));
    if (!kind_ok(joins[j].kind)) return std::unexpected(WideningError::of(WideningError::Kind::UnsupportedJoinKind, j));
  }
  return {};
}

// Has to run before `needed_names` and the stages, which index the join and summary lists by these
// numbers without testing them again.
Result<void> check_widening(const Widening& w) {
  for (std::uint32_t s = 0; s < w.summaries.size(); ++s) {
    const IncludeSummary& sum = w.summaries[s];
    if (sum.keys.empty()) return std::unexpected(WideningError::of(WideningError::Kind::SummaryWithoutKeys, s));
    // A summary may name any join, since all joins are in place before the first summary is
    // applied.
    if (sum.parent && *sum.parent >= w.joins.size()) {
      return std::unexpected(WideningError::of(WideningError::Kind::ParentOrder, s));
    }
    // A summary's own joins are numbered from 0 within that summary, apart from `w.joins`.
    REWRITE_CHECK(check_joins(sum.joins));
  }
  REWRITE_CHECK(check_joins(w.joins));
  for (const WideColumn& c : w.columns) {
    const bool missing = (c.kind == WideColumn::Kind::Joined && c.source >= w.joins.size()) ||
                         (c.kind == WideColumn::Kind::Summary && c.source >= w.summaries.size());
    if (missing) return std::unexpected(WideningError::missing_source(c.name));
  }
  return {};
}

// A Project over `input` that keeps every carried name through "$l".
Result<std::vector<ir::plan::NamedExpr>> carry_left(Plan& plan, const Names& carried_names) {
  std::vector<ir::plan::NamedExpr> items;
  // The names come out unchanged, so a later stage finds `Id` as `Id` however many joins lie below
  // it.
  for (const SharedStr& n : carried_names) {
    REWRITE_TRY(p, path(plan, "$l", n));
    items.push_back({n, p});
  }
  return items;
}

// A single key gives the bare comparison, without an And around it. The list is not empty, because
// `check_widening` refuses joins and summaries without keys.
Result<ExprId> conjunction(Plan& plan, std::vector<ExprId> tests) {
  if (tests.size() == 1) return tests.front();
  return add(plan, expr::And{std::move(tests)});
}

// Adds Scan, optional Filter, Join and Project, and returns the Project as the next stage's input.
// With `Id` and `CustomerId` carried and `Name` wanted from join 0, the result has `Id`,
// `CustomerId` and `$j0.Name`.
Result<PlanId> apply_join(Plan& plan, PlanId current, std::uint32_t j, const IncludeJoin& join, const Names& wanted,
                          Names& carried_names) {
  REWRITE_TRY(right, add_node(plan, node::Scan{join.source}));
  if (join.filter) {
    // Filtering before the join matters for a left join: a parent row whose related rows are all
    // filtered out stays, with nulls, where a filter on the joined rows could drop it.
    REWRITE_TRY(filtered, add_node(plan, node::Filter{right, *join.filter}));
    right = filtered;
  }
  std::vector<ExprId> tests;
  for (const JoinKey& k : join.keys) {
    // With parent 0 and key `CountryId` this reads `$l` and `$j0.CountryId`, which `needed_names`
    // had join 0 carry.
    REWRITE_TRY(l, path(plan, "$l", join.parent ? carried(*join.parent, k.parent_column.view()) : k.parent_column));
    if (k.parent_cast) {
      REWRITE_TRY(lc, cast(plan, l, *k.parent_cast));
      l = lc;
    }
    REWRITE_TRY(r, path(plan, "$r", k.child_column));
    if (k.child_cast) {
      REWRITE_TRY(rc, cast(plan, r, *k.child_cast));
      r = rc;
    }
    REWRITE_TRY(eq, add(plan, expr::Compare{expr::CompareOp::Eq, k.collation, l, r}));
    tests.push_back(eq);
  }
  REWRITE_TRY(on, conjunction(plan, std::move(tests)));
  REWRITE_TRY(joined, add_node(plan, node::Join{join.kind, current, right, "$l", "$r", on}));
  // Must come before this join's own names are added to `carried_names` below, or they would be
  // looked for on the left side, where they do not exist yet.
  REWRITE_TRY(items, carry_left(plan, carried_names));
  for (const SharedStr& c : wanted) {
    const SharedStr name = carried(j, c.view());
    REWRITE_TRY(p, path(plan, "$r", c));
    items.push_back({name, p});
    carried_names.push_back(name);
  }
  return add_node(plan, node::Project{joined, std::move(items)});
}

// The right side has one row per key group, so the join neither multiplies nor drops rows of
// `current`. A row without related rows gets null as its value.
Result<PlanId> apply_summary(Plan& plan, PlanId current, std::uint32_t s, const IncludeSummary& sum,
                             Names& carried_names) {
  REWRITE_TRY(right, summary_aggregate(plan, sum));
  std::vector<ExprId> tests;
  for (std::size_t i = 0; i < sum.keys.size(); ++i) {
    const auto& k = sum.keys[i];
    REWRITE_TRY(l, path(plan, "$l", sum.parent ? carried(*sum.parent, k.outer.view()) : k.outer));
    // `summary_aggregate` numbers its group keys in the order of `sum.keys`, so index `i` pairs
    // the two sides; the grouping uses the same collation as this comparison.
    REWRITE_TRY(r, path(plan, "$r", numbered("$k", i)));
    REWRITE_TRY(eq, add(plan, expr::Compare{expr::CompareOp::Eq, k.collation, l, r}));
    tests.push_back(eq);
  }
  REWRITE_TRY(on, conjunction(plan, std::move(tests)));
  REWRITE_TRY(joined, add_node(plan, node::Join{ir::plan::JoinKind::Left, current, right, "$l", "$r", on}));
  REWRITE_TRY(items, carry_left(plan, carried_names));
  const SharedStr name = carried_summary(s);
  REWRITE_TRY(v, path(plan, "$r", "$v"));
  items.push_back({name, v});
  carried_names.push_back(name);
  return add_node(plan, node::Project{joined, std::move(items)});
}

// Case [(value is null, zero), (true, value)].
Result<ExprId> when_null(Plan& plan, const SharedStr& column, Value zero, ExprId otherwise) {
  REWRITE_TRY(fresh, ref(plan, column));
  // The null test is on the raw column, not on `otherwise`, so it still works when `otherwise` is
  // a cast or a comparison.
  REWRITE_TRY(test, add(plan, expr::IsNull{fresh}));
  REWRITE_TRY(z, literal(plan, std::move(zero)));
  REWRITE_TRY(yes, literal(plan, Value::boolean(true)));
  return add(plan, expr::Case{{{test, z}, {yes, otherwise}}});
}

// The zero for missing rows goes in first and the conversion `as` is applied on top. For a count
// with `zero_if_missing` and a cast, a null becomes 0 and the 0 is then cast.
Result<ExprId> summary_column(Plan& plan, std::uint32_t s, const IncludeSummary& sum) {
  const SharedStr column = carried_summary(s);
  REWRITE_TRY(x, ref(plan, column));
  if (sum.zero_if_missing) {
    REWRITE_TRY(z, when_null(plan, column, Value::int64(0), x));
    x = z;
  }
  if (!sum.as) return x;
  const auto to = [&](ScalarType::Kind k) { return Type::of(k); };
  switch (sum.as->kind) {
    case SummaryAs::Kind::Cast: return cast(plan, x, sum.as->type);
    case SummaryAs::Kind::NonZero: {
      REWRITE_TRY(zero, literal(plan, Value::int64(0)));
      // Comparing null with 0 yields null rather than false, hence the null case around it: null
      // gives false, 0 gives false and 3 gives true.
      REWRITE_TRY(ne, add(plan, expr::Compare{expr::CompareOp::Ne, std::nullopt, x, zero}));
      return when_null(plan, column, Value::boolean(false), ne);
    }
    case SummaryAs::Kind::ZeroedInt64:
      // The cast is optional, but the replacement for null is an int64 zero either way.
      if (sum.as->cast) {
        REWRITE_TRY(c, cast(plan, x, to(ScalarType::Kind::Int64)));
        x = c;
      }
      return when_null(plan, column, Value::int64(0), x);
    case SummaryAs::Kind::ZeroedDouble:
      if (sum.as->cast) {
        REWRITE_TRY(c, cast(plan, x, to(ScalarType::Kind::Double)));
        x = c;
      }
      return when_null(plan, column, Value::dbl(0.0), x);
  }
  return x;
}

Result<ExprId> final_binding(Plan& plan, const Widening& w, const WideColumn& c) {
  switch (c.kind) {
    case WideColumn::Kind::Base: return ref(plan, c.name);
    case WideColumn::Kind::Joined: return ref(plan, carried(c.source, c.column.view()));
    case WideColumn::Kind::Summary: return summary_column(plan, c.source, w.summaries[c.source]);
  }
  return ref(plan, c.name);
}

// The names each stage must carry: the scanned row's, then each join's.
void needed_names(const Widening& w, Names& base, std::vector<Names>& per_join) {
  // Sized up front so that each join has a list, even an empty one, before keys are filed under
  // their parents.
  per_join.assign(w.joins.size(), {});
  const auto list_of = [&](const std::optional<std::uint32_t>& parent) -> Names& {
    return parent ? per_join[*parent] : base;
  };
  for (const WideColumn& c : w.columns) {
    if (c.kind == WideColumn::Kind::Base) push_unique(base, c.name);
    if (c.kind == WideColumn::Kind::Joined) push_unique(per_join[c.source], c.column);
    if (c.kind == WideColumn::Kind::Summary) {
      // Only summaries that some column names add their keys here; `include_from` leaves out the
      // others by the same test.
      const IncludeSummary& s = w.summaries[c.source];
      for (const auto& k : s.keys) push_unique(list_of(s.parent), k.outer);
    }
  }
  // Every join counts, read or not, because each one is applied and can change the number of rows.
  // If join 1 has parent 0 and key `CountryId`, that column goes into join 0's list.
  for (const IncludeJoin& j : w.joins) {
    for (const JoinKey& k : j.keys) push_unique(list_of(j.parent), k.parent_column);
  }
}

// The summary's argument: the value expression the first time, a copy after.
struct Argument {
  Plan& plan;
  std::optional<ExprId> value;  // the value expression, when it is the argument
  SharedStr name;               // otherwise the column referred to
  bool used = false;

  // Hands out the original expression once and copies after that, so that a concatenation's
  // element and its sort key do not share one expression. A set `value` takes precedence over
  // `name`.
  Result<ExprId> next() {
    if (!value) return ref(plan, name);
    if (!used) {
      used = true;
      return *value;
    }
    ir::plan::VarMap vars;
    REWRITE_TRY(copy, ir::plan::copy_expr(plan, nullptr, *value, vars));
    return copy;
  }
};

// Gives each further use its own expression; `render` needs the cast text in three places.
Result<ExprId> copy_of(Plan& plan, ExprId e) {
  ir::plan::VarMap vars;
  REWRITE_TRY(copy, ir::plan::copy_expr(plan, nullptr, e, vars));
  return copy;
}

Result<ExprId> call_concat(Plan& plan, ExprId a, ExprId b) {
  return add(plan, expr::Call{expr::Func::Concat, std::nullopt, {a, b}});
}

// One element of a concatenation, rendered as a policy's text reads it.
Result<ExprId> render(Plan& plan, const ConcatSpec& spec, Argument& arg) {
  REWRITE_TRY(element, arg.next());
  const Type text_type = Type::of(ScalarType::Kind::String);
  if (spec.decimal_text) {
    // Only a plain integer text gets ".0": a text with a point, an exponent,
    // NaN or an infinity is left as it is.
    REWRITE_TRY(t, cast(plan, element, text_type));
    REWRITE_TRY(t2, copy_of(plan, t));
    REWRITE_TRY(t3, copy_of(plan, t));
    // Anchored at both ends, with an optional sign: `5` becomes `5.0` and `-12` becomes `-12.0`,
    // while `2.5` and `1e3` do not match and stay.
    REWRITE_TRY(pattern, literal(plan, Value::string("^[+-]?[0-9]+$")));
    REWRITE_TRY(plain,
                add(plan, expr::Regex{t2, pattern, expr::RegexSyntax::EcmaScript, ir::collation::CaseMode::Sensitive}));
    REWRITE_TRY(point, literal(plan, Value::string(".0")));
    REWRITE_TRY(appended, call_concat(plan, t3, point));
    REWRITE_TRY(yes, literal(plan, Value::boolean(true)));
    REWRITE_TRY(chosen, add(plan, expr::Case{{{plain, appended}, {yes, t}}}));
    element = chosen;
  } else if (spec.as_text) {
    REWRITE_TRY(t, cast(plan, element, text_type));
    element = t;
  }
  // Prefix and suffix go on after the text form is settled, so the pattern above sees the bare
  // number. With prefix `<` and suffix `>`, a decimal 5 ends as `<5.0>`.
  if (!spec.prefix.empty()) {
    REWRITE_TRY(p, literal(plan, Value::string(spec.prefix)));
    REWRITE_TRY(e, call_concat(plan, p, element));
    element = e;
  }
  if (!spec.suffix.empty()) {
    REWRITE_TRY(s, literal(plan, Value::string(spec.suffix)));
    REWRITE_TRY(e, call_concat(plan, element, s));
    element = e;
  }
  return element;
}

Result<std::vector<ir::plan::SortKey>> concat_order(Plan& plan, const IncludeSummary& sum, Argument& arg) {
  const ConcatSpec& spec = *sum.concat;
  std::vector<ir::plan::SortKey> keys;
  if (!spec.order.empty()) {
    for (std::size_t i = 0; i < spec.order.size(); ++i) {
      // With joins, the inner widening has already brought the order columns in as `$o0`, `$o1`
      // and so on; otherwise they keep their own names.
      REWRITE_TRY(r, ref(plan, sum.joins.empty() ? spec.order[i].first : numbered("$o", i)));
      keys.push_back({r, ir::plan::Direction::Asc, ir::plan::NullsOrder::First, spec.order[i].second});
    }
  } else if (sum.distinct) {
    // Distinct elements are told apart by their rendered form, so that same form is the sort key;
    // one rendered element could stand for several raw values.
    REWRITE_TRY(e, render(plan, spec, arg));
    keys.push_back({e, ir::plan::Direction::Asc, ir::plan::NullsOrder::First, sum.collation});
  } else {
    // Sorts by the value before rendering, so numbers 9 and 10 keep their numeric order although
    // their texts would sort the other way. With `as_text` the summary's collation is left off
    // this key.
    REWRITE_TRY(e, arg.next());
    keys.push_back(
        {e, ir::plan::Direction::Asc, ir::plan::NullsOrder::First, spec.as_text ? std::nullopt : sum.collation});
  }
  return keys;
}

Result<void> check_summary_shape(const IncludeSummary& sum) {
  // The nested summary turns the related scan into a Project, which could not then be widened
  // again for joins.
  if (sum.nested && (!sum.joins.empty() || sum.filter)) {
    return std::unexpected(WideningError::summary_shape("a summary of a summary with joins"));
  }
  // The filter would sit between the related scan and the widening that
  // brings in the joins, which widens only a scan.
  if (!sum.joins.empty() && sum.filter) {
    return std::unexpected(WideningError::summary_shape("a summary with both joins and a filter"));
  }
  return {};
}

}  // namespace

std::string WideningError::message() const {
  const std::string n = std::to_string(position);
  switch (kind) {
    case Kind::NotAScan: return "the node to widen is not a scan";
    case Kind::ParentOrder: return "join " + n + " names a parent that does not come before it";
    case Kind::JoinWithoutKeys: return "join " + n + " has no keys";
    case Kind::UnsupportedJoinKind: return "join " + n + " is neither inner nor left";
    case Kind::MissingSource: return "column " + name.str() + " names a join or a summary that does not exist";
    case Kind::SummaryWithoutKeys: return "summary " + n + " has no keys";
    case Kind::SummaryShape: return name.str();
  }
  return {};
}

SharedStr carried(std::uint32_t join, std::string_view column) {
  // The dot is part of one column name, not a step in a path.
  return SharedStr("$j" + std::to_string(join) + "." + std::string(column));
}

SharedStr carried_summary(std::uint32_t summary) { return numbered("$s", summary); }

Result<ExprId> path(Plan& plan, std::string_view alias, SharedStr name) {
  return add(plan, expr::Field{std::nullopt, {SharedStr(alias), std::move(name)}});
}

Result<ExprId> cast(Plan& plan, ExprId e, Type type) { return add(plan, expr::Cast{std::move(type), std::nullopt, e}); }

Result<void> include_from(Plan& plan, PlanId id, const Widening& w) {
  const auto* scan = plan.node(id).get<node::Scan>();
  if (scan == nullptr) return std::unexpected(WideningError::of(WideningError::Kind::NotAScan));
  // Copied out, so nothing below reads through `scan` while nodes are being added to the plan.
  const ir::source::SourceRef source = scan->source;
  // Runs before any node is added. Later failures also leave `id` a Scan, since it is replaced in
  // the last step.
  REWRITE_CHECK(check_widening(w));
  Names base;
  std::vector<Names> per_join;
  needed_names(w, base, per_join);

  // A new Scan is needed because `id` itself becomes the Project on top; using it as the input
  // would make the node read from itself.
  REWRITE_TRY(current, add_node(plan, node::Scan{source}));
  Names carried_names = base;
  for (std::uint32_t j = 0; j < w.joins.size(); ++j) {
    REWRITE_TRY(next, apply_join(plan, current, j, w.joins[j], per_join[j], carried_names));
    current = next;
  }
  for (std::uint32_t s = 0; s < w.summaries.size(); ++s) {
    // Skipping an unused summary cannot change the rows, as its left join adds and removes none. A
    // summary read by several columns is still applied once.
    const bool used = std::any_of(w.columns.begin(), w.columns.end(), [&](const WideColumn& c) {
      return c.kind == WideColumn::Kind::Summary && c.source == s;
    });
    if (!used) continue;
    REWRITE_TRY(next, apply_summary(plan, current, s, w.summaries[s], carried_names));
    current = next;
  }
  std::vector<ir::plan::NamedExpr> items;
  // This last Project sets the output order and names, and drops columns carried only as keys.
  for (const WideColumn& c : w.columns) {
    REWRITE_TRY(e, final_binding(plan, w, c));
    items.push_back({c.name, e});
  }
  REWRITE_CHECK(plan.replace(id, node::Project{current, std::move(items)}));
  return {};
}

// Yields one row per distinct key combination, with the keys as `$k0`, `$k1` and so on and the
// measure as `$v`.
Result<PlanId> summary_aggregate(Plan& plan, const IncludeSummary& sum) {
  REWRITE_CHECK(check_summary_shape(sum));
  REWRITE_TRY(related, add_node(plan, node::Scan{sum.source}));
  Names keys;
  for (const auto& k : sum.keys) keys.push_back(k.inner);
  // A widened scan outputs just the listed columns, so the keys must be listed or the grouping
  // below could not read them.
  const auto key_columns = [&] {
    std::vector<WideColumn> cols;
    for (const SharedStr& k : keys) cols.push_back(WideColumn::base(k));
    return cols;
  };
  if (sum.nested) {
    Widening inner;
    inner.summaries.push_back(*sum.nested);
    inner.columns = key_columns();
    inner.columns.push_back(WideColumn::summary(0, "$inner"));
    // `related` is widened under its own id, so it stays valid as the input of the Aggregate.
    REWRITE_CHECK(include_from(plan, related, inner));
  }
  if (sum.filter) {
    REWRITE_TRY(filtered, add_node(plan, node::Filter{related, *sum.filter}));
    related = filtered;
  }
  Argument arg{plan, sum.value, {}};
  if (!sum.joins.empty()) {
    Widening inner;
    inner.joins = sum.joins;
    inner.columns = key_columns();
    // The value and the order columns are read from the last join in the list; earlier joins serve
    // as steps towards it.
    const auto last = static_cast<std::uint32_t>(sum.joins.size() - 1);
    inner.columns.push_back(WideColumn::joined(last, "$v", sum.value_column));
    if (sum.concat) {
      for (std::size_t i = 0; i < sum.concat->order.size(); ++i) {
        inner.columns.push_back(WideColumn::joined(last, numbered("$o", i), sum.concat->order[i].first));
      }
    }
    REWRITE_CHECK(include_from(plan, related, inner));
    arg.name = "$v";
  } else if (sum.nested) {
    arg.name = "$inner";
  } else if (sum.value) {
    std::vector<ir::plan::NamedExpr> items;
    Names bound;
    // Skips repeats, so an order column that is also a key appears once in the Project.
    const auto bind = [&](const SharedStr& n) -> Result<void> {
      if (std::find(bound.begin(), bound.end(), n) != bound.end()) return {};
      bound.push_back(n);
      REWRITE_TRY(r, ref(plan, n));
      items.push_back({n, r});
      return {};
    };
    for (const SharedStr& k : keys) REWRITE_CHECK(bind(k));
    if (sum.concat) {
      for (const auto& o : sum.concat->order) REWRITE_CHECK(bind(o.first));
    }
    items.push_back({"$v", *sum.value});
    REWRITE_TRY(projected, add_node(plan, node::Project{related, std::move(items)}));
    related = projected;
    // The expression now sits in the Project, which passes on only keys, order columns and `$v`;
    // from here on the argument must be read by name.
    arg.value.reset();
    arg.name = "$v";
  } else {
    arg.name = sum.value_column;
  }

  std::vector<ir::plan::GroupKey> group;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    REWRITE_TRY(r, ref(plan, keys[i]));
    group.push_back({numbered("$k", i), r, sum.keys[i].collation});
  }
  ir::plan::Measure m;
  m.name = "$v";
  m.func = sum.function;
  m.collation = sum.collation;
  m.distinct = sum.distinct;
  if (sum.concat) {
    // Rendered before the order is built; both draw on `arg`.
    REWRITE_TRY(element, render(plan, *sum.concat, arg));
    REWRITE_TRY(order, concat_order(plan, sum, arg));
    m.arg = element;
    m.order = std::move(order);
  } else {
    REWRITE_TRY(a, arg.next());
    m.arg = a;
  }
  return add_node(plan, node::Aggregate{related, std::move(group), {std::move(m)}});
}

}  // namespace velid_webdata_rewrite::include
