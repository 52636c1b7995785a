// The plan surgery of a semi-join: one fragment made to read a keyed input,
// keep only its rows that match a key and, when asked, cut or count its rows
// per key inside its backend; the capability tests that say how far that may
// go; and the residual side of a nested count that reads counts made elsewhere.
#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "velid-webdata/ir/plan_copy.h"
#include "velid-webdata/planner/internal/emitter.h"

namespace velid_webdata_planner::emit::internal {

namespace {

using ir::collation::Collation;
using ir::source::ColumnDecl;
using CK = ir::capabilities::ComparisonKind;

}  // namespace

// The test is written as b > max - a because a + b itself could overflow before it was compared.
// With a = max - 1 and b = 5, max - a is 1, so the result is max. Only the upper end is guarded:
// the operands must not sum below the minimum, which holds for the non-negative skip and take
// passed here.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (a > 0 && b > std::numeric_limits<std::int64_t>::max() - a) return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

// A field of the current row by its path of names.
std::expected<ExprId, PlanError> field(ir::plan::Plan& plan, std::vector<SharedStr> path) {
  // The variable is left empty, so the path starts at the current row. Over a join the path has
  // two names, the side's alias and then the column.
  auto e = plan.expr(ex::Field{std::nullopt, std::move(path)});
  if (!e) return std::unexpected(PlanError::of_arena(e.error()));
  return *e;
}

// An arena error is turned into a PlanError, so callers pass one error type up.
std::expected<ExprId, PlanError> literal(ir::plan::Plan& plan, ir::value::Value v) {
  auto e = plan.expr(ex::Literal{std::move(v)});
  if (!e) return std::unexpected(PlanError::of_arena(e.error()));
  return *e;
}

// Adding a node fails with a build error, not an arena error, hence the other conversion.
std::expected<PlanId, PlanError> add_node(ir::plan::Plan& plan, ir::plan::PlanNode n) {
  auto out = plan.add(std::move(n));
  if (!out) return std::unexpected(PlanError::of_build(out.error()));
  return *out;
}

// The node keeps its id, so whatever already refers to that id reads the new node without being
// touched. The residual rewrites depend on this. A pointer taken from the old node must not be
// used afterwards.
std::expected<void, PlanError> replace_node(ir::plan::Plan& plan, PlanId id, ir::plan::PlanNode n) {
  auto out = plan.replace(id, std::move(n));
  if (!out) return std::unexpected(PlanError::of_build(out.error()));
  return {};
}

// The one name of a plain field of the current row.
const SharedStr* plain_name(const ir::plan::Plan& plan, ExprId e) {
  // The result points into the plan's arena and is null for a computed expression, a variable's
  // field or a longer path. Callers copy the name before they add expressions.
  const auto* f = plan.arena().get(e).get<ex::Field>();
  if (f == nullptr || f->var || f->path.size() != 1) return nullptr;
  return &f->path.front();
}

namespace {

bool is_string(const ColumnDecl& d) {
  return d.type.kind == ir::types::Type::Kind::Scalar && d.type.scalar.kind == ir::types::ScalarType::Kind::String;
}

}  // namespace

// An explicit collation wins whatever the column type is. Without one, a string key gets
// code-point comparison, so that it is spelled out in the join condition, and other types get
// none.
std::optional<Collation> pair_collation(const std::optional<Collation>& own, const ColumnDecl& decl) {
  if (own) return own;
  if (is_string(decl)) return Collation::codepoint();
  return std::nullopt;
}

// Gives the first match, or null. The pointer leads into the vector passed in and lasts only as
// long as that vector is unchanged.
const ColumnDecl* column(const std::vector<ColumnDecl>& columns, const SharedStr& name) {
  for (const auto& c : columns) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// A parameter, another value kind or a negative number gives none, so a caller only gets a bound
// it can compute with while planning. Zero is accepted.
std::optional<std::int64_t> nonnegative_literal(const ir::plan::Plan& plan, ExprId e) {
  const auto* lit = plan.arena().get(e).get<ex::Literal>();
  if (lit == nullptr || lit->value.kind() != ir::value::Value::Kind::Int64 || lit->value.as_int64() < 0) {
    return std::nullopt;
  }
  return lit->value.as_int64();
}

// The number is the position in the pair list: the first pair gives k0 behind the prefix. restrict
// writes these columns and semi_residual reads them, so both must number the pairs in the same
// order.
SharedStr key_name(std::size_t i) { return aux("k" + std::to_string(i)); }

SharedStr aux(std::string_view name) {
  // The leading NUL byte keeps generated names apart from column names that do not start with one.
  // It is made by count and character because a C string literal would end at the NUL.
  std::string out(1, '\0');
  out.append(name);
  return SharedStr(std::move(out));
}

// Tells which fragment's rows an Input node reads. Bindings with a semijoin carry keys rather than
// rows and are passed over. None when the node is not an Input or no binding has its id.
std::optional<FragmentId> Emitter::bound(const Builder& b, PlanId id) const {
  const auto* input = b.plan.node(id).get<node::Input>();
  if (input == nullptr) return std::nullopt;
  for (const auto& binding : b.inputs) {
    if (!binding.semijoin && binding.input == input->id) return binding.from;
  }
  return std::nullopt;
}

// The reference leads into the fragment's slot, which restrict empties and fills again, so it must
// not be held across that call.
const ir::fragment::Fragment& Emitter::built(FragmentId f, const char* invariant) const {
  if (f.value >= fragments_.size() || !fragments_[f.value]) fatal(invariant);
  return *fragments_[f.value];
}

// A pure test that changes nothing, to be asked before restrict. paging and counting add what trim
// and the grouped count need from the backend. One failing scan refuses the whole fragment.
bool Emitter::can_restrict(const BackendId& backend, FragmentId f, bool paging, bool counting) const {
  const auto& frag = built(f, "the cut fragment is built before the semi-join is planned");
  // The executor restricts a fragment by one key stream: a fragment already
  // restricted keeps its other restrictions in memory.
  if (std::any_of(frag.inputs.begin(), frag.inputs.end(), [](const auto& b) { return b.semijoin.has_value(); }))
    return false;
  for (PlanId id : ir::plan::reachable(frag.plan, frag.root)) {
    const auto* scan = frag.plan.node(id).get<node::Scan>();
    if (scan == nullptr) continue;
    // All scans must be on the backend the keys are sent to.
    if (!(scan->source.backend == backend)) return false;
    const auto& c = *cache_.get(scan->source);
    // key_batches is needed for the keyed input, join_semi for the join against it.
    if (!c.query || !c.query->key_batches || !c.relationships || !c.relationships->join_semi) return false;
    // trim puts a Window, Filters and perhaps a Sort on top, so the three are asked for together.
    if (paging && (!c.query->filter || !c.query->window || !c.query->sort)) return false;
    if (counting && (!c.query->aggregate || !c.query->aggregate->group_by)) return false;
  }
  return true;
}

// Per-parent pages go only to backends that page nested reads and do not
// read expanded sides laterally.
bool Emitter::pages_per_parent(FragmentId f) const {
  const auto& frag = built(f, "the cut fragment is built before the semi-join is planned");
  for (PlanId id : ir::plan::reachable(frag.plan, frag.root)) {
    const auto* scan = frag.plan.node(id).get<node::Scan>();
    if (scan == nullptr) continue;
    const auto& c = *cache_.get(scan->source);
    // A single lateral source among the scans is enough to refuse.
    if (c.relationships && c.relationships->lateral) return false;
    if (!c.query || !c.query->page || !c.query->page->nested) return false;
  }
  return true;
}

// Tells whether this fragment's backend compares under the collation as code points do. No
// collation, or one that is not Named, passes at once. For a Named one each scanned source must
// confirm it for the given kind, since a collation may agree on equality and still sort
// differently.
bool Emitter::exact_on(FragmentId f, const std::optional<Collation>& c, CK kind) const {
  if (!c || c->kind != Collation::Kind::Named) return true;
  const auto& frag = built(f, "fragments are built before they are read");
  for (PlanId id : ir::plan::reachable(frag.plan, frag.root)) {
    const auto* scan = frag.plan.node(id).get<node::Scan>();
    if (scan == nullptr) continue;
    const auto& caps = *cache_.get(scan->source);
    if (!caps.collations || !caps.collations->equals_codepoint(c->name.view(), kind)) return false;
  }
  return true;
}

namespace {

// The per-parent cut of a restricted fragment: a row-number window per key,
// filters keeping each parent's page (or its first skip + take rows), the
// page's order when the page itself is pushed, and a projection of the child
// columns. Gives the window and the projection.
std::expected<std::pair<PlanId, PlanId>, PlanError> trim(ir::plan::Plan& plan, PlanId base,
                                                         const std::vector<Pair>& pairs, const Extra& extra,
                                                         bool inexact, std::size_t named_keys) {
  std::pair<PlanId, PlanId> out;
  // The order is needed twice, in the window and in the final Sort, so it is built by a function
  // that makes its own field expressions each time.
  auto sort_keys = [&]() -> std::expected<std::vector<ir::plan::SortKey>, PlanError> {
    std::vector<ir::plan::SortKey> out_keys;
    for (const auto& [name, key] : extra.keys) {
      auto f = field(plan, {name});
      if (!f) return std::unexpected(std::move(f.error()));
      out_keys.push_back({*f, key.direction, key.nulls, key.collation});
    }
    return out_keys;
  };
  node::Window w{base, {}, {}, {}};
  // Exact keys partition by the child's own column. Inexact ones partition by the parent's key
  // value that restrict projected, compared by code point. If keys 'a' and 'A' both match one
  // child row in the backend, the row appears once for each key and each key numbers its rows
  // separately.
  for (std::size_t i = 0; i < (inexact ? named_keys : pairs.size()); ++i) {
    auto f = field(plan, {inexact ? key_name(i) : pairs[i].child});
    if (!f) return std::unexpected(std::move(f.error()));
    w.partition.push_back({*f, inexact ? std::optional<Collation>(Collation::codepoint()) : pairs[i].collation});
  }
  auto order = sort_keys();
  if (!order) return std::unexpected(std::move(order.error()));
  w.order = std::move(*order);
  ir::plan::WindowFunction rn;
  rn.name = aux("rn");
  rn.func.kind = ir::plan::WindowFunc::Kind::RowNumber;
  w.functions.push_back(std::move(rn));
  auto window = add_node(plan, std::move(w));
  if (!window) return std::unexpected(std::move(window.error()));
  out.first = *window;
  PlanId last = *window;
  // Each call stacks one Filter on the plan so far and moves last up to it. The tests sit above
  // the window because the row number exists only there.
  auto rn_filter = [&](ex::CompareOp op, std::int64_t bound) -> std::expected<void, PlanError> {
    auto l = field(plan, {aux("rn")});
    if (!l) return std::unexpected(std::move(l.error()));
    auto r = literal(plan, ir::value::Value::int64(bound));
    if (!r) return std::unexpected(std::move(r.error()));
    auto c = plan.expr(ex::Compare{op, std::nullopt, *l, *r});
    if (!c) return std::unexpected(PlanError::of_arena(c.error()));
    auto f = add_node(plan, node::Filter{last, *c});
    if (!f) return std::unexpected(std::move(f.error()));
    last = *f;
    return {};
  };
  // Row numbers start at 1, so a skip of 5 keeps numbers above 5. A skip of 0 would filter nothing
  // and gets no node.
  if (extra.page && extra.page->skip > 0) {
    if (auto r = rn_filter(ex::CompareOp::Gt, extra.page->skip); !r) return std::unexpected(std::move(r.error()));
  }
  if (extra.page) {
    // With skip 5 and take 10 the bound is 15, which leaves rows 6 to 15. The sum saturates, so a
    // huge take cannot wrap round to a negative bound.
    if (auto r = rn_filter(ex::CompareOp::Le, saturating_add(extra.page->skip, extra.page->take)); !r) {
      return std::unexpected(std::move(r.error()));
    }
  } else if (extra.kind == Extra::Kind::Paged) {
    // The page itself stays in memory here, so only the upper bound is applied. For skip 5 and
    // take 10 the first 15 rows per key come back, and the Page above still drops the first 5.
    if (auto r = rn_filter(ex::CompareOp::Le, extra.limit); !r) return std::unexpected(std::move(r.error()));
  }
  // When the page is pushed, semi_residual turns the in-memory Sort into a pass-through, so the
  // fragment has to deliver the page's order itself.
  if (extra.page) {
    auto keys_again = sort_keys();
    if (!keys_again) return std::unexpected(std::move(keys_again.error()));
    auto s = add_node(plan, node::Sort{last, std::move(*keys_again)});
    if (!s) return std::unexpected(std::move(s.error()));
    last = *s;
  }
  // Names and order must agree with the Input that semi_residual widens: child columns, then the
  // keys, then the row number. The row number is kept only when memory has to sort by it.
  std::vector<SharedStr> kept = extra.columns;
  if (inexact) {
    for (std::size_t i = 0; i < named_keys; ++i) kept.push_back(key_name(i));
  }
  if (extra.inexact_sort) kept.push_back(aux("rn"));
  std::vector<ir::plan::NamedExpr> items;
  for (const auto& n : kept) {
    auto f = field(plan, {n});
    if (!f) return std::unexpected(std::move(f.error()));
    items.push_back({n, *f});
  }
  auto p = add_node(plan, node::Project{last, std::move(items)});
  if (!p) return std::unexpected(std::move(p.error()));
  out.second = *p;
  return out;
}

}  // namespace

// Takes the target fragment out of its slot, joins it to a new keyed Input, adds the count or the
// trim, and puts it back with a new root. On an error the slot stays empty, so callers pass the
// error up instead of carrying on with the plan.
std::expected<Restricted, PlanError> Emitter::restrict(FragmentId target, FragmentId keys_from,
                                                       const std::vector<Pair>& pairs,
                                                       const std::vector<SharedStr>& names, const Extra& extra,
                                                       bool inexact) {
  built(target, "the fragment is built before it is taken");
  ir::fragment::Fragment frag = std::move(*fragments_[target.value]);
  // A moved-from optional still counts as filled; the reset makes built report the slot as empty
  // meanwhile.
  fragments_[target.value].reset();
  ir::plan::Plan& plan = frag.plan;
  Restricted out;
  out.base_root = frag.root;
  // The new input takes the next position as its id. The matching binding is appended near the
  // end, so no other input may be added in between.
  const ir::plan::InputId input{static_cast<std::uint32_t>(frag.inputs.size())};

  std::vector<ColumnDecl> key_columns;
  for (const auto& p : pairs) {
    ColumnDecl d = p.decl;
    // The key stream is declared free of nulls; a null key would match no row under Eq anyway.
    d.nullable = false;
    key_columns.push_back(std::move(d));
  }
  auto keys = add_node(plan, node::Input{input, std::move(key_columns)});
  if (!keys) return std::unexpected(std::move(keys.error()));

  // Generated aliases cannot collide with ordinary names on either side of the join.
  const SharedStr rows_alias = aux("rows");
  const SharedStr keys_alias = aux("keys");
  std::vector<ExprId> conditions;
  for (const auto& p : pairs) {
    // The left field is the child's column; the right one is the key column, which is named after
    // the pair's declaration.
    auto l = field(plan, {rows_alias, p.child});
    if (!l) return std::unexpected(std::move(l.error()));
    auto r = field(plan, {keys_alias, p.decl.name});
    if (!r) return std::unexpected(std::move(r.error()));
    auto c = plan.expr(ex::Compare{ex::CompareOp::Eq, p.collation, *l, *r});
    if (!c) return std::unexpected(PlanError::of_arena(c.error()));
    conditions.push_back(*c);
  }
  ExprId on;
  // A single comparison is used as it is; only several keys need an And around them.
  if (conditions.size() == 1) {
    on = conditions.front();
  } else {
    auto a = plan.expr(ex::And{std::move(conditions)});
    if (!a) return std::unexpected(PlanError::of_arena(a.error()));
    on = *a;
  }
  // A Semi join returns a child row once however many keys match, but hides the keys. Inexact keys
  // need an Inner join: it gives one row per matching key and lets that key's value be projected,
  // so memory can match on it.
  const auto kind = inexact ? ir::plan::JoinKind::Inner : ir::plan::JoinKind::Semi;
  auto join = add_node(plan, node::Join{kind, frag.root, *keys, rows_alias, keys_alias, on});
  if (!join) return std::unexpected(std::move(join.error()));
  PlanId base = *join;

  const bool counted = extra.kind == Extra::Kind::Counted;
  const std::size_t named_keys = std::min(pairs.size(), names.size());
  // After an Inner join columns are reached through an alias. This projection gives them plain
  // names again, which the aggregate and the trim above it expect.
  if (inexact) {
    std::vector<ir::plan::NamedExpr> items;
    // A count needs no child column, so only the keys are projected then.
    if (!counted) {
      for (const auto& n : names) {
        auto f = field(plan, {rows_alias, n});
        if (!f) return std::unexpected(std::move(f.error()));
        items.push_back({n, *f});
      }
    }
    for (std::size_t i = 0; i < named_keys; ++i) {
      auto f = field(plan, {keys_alias, pairs[i].decl.name});
      if (!f) return std::unexpected(std::move(f.error()));
      // For a count the parent's key takes the child column's name, because the aggregate below
      // groups by that name. Otherwise it gets its generated name beside the child's columns.
      items.push_back({counted ? pairs[i].child : key_name(i), *f});
    }
    auto p = add_node(plan, node::Project{base, std::move(items)});
    if (!p) return std::unexpected(std::move(p.error()));
    base = *p;
  }

  PlanId root = base;
  if (counted) {
    // Groups the matched rows by key, giving one row per key that has children. A parent without
    // children has no row here; count_over later supplies its 0.
    node::Aggregate agg{base, {}, {}};
    for (const auto& p : pairs) {
      auto f = field(plan, {p.child});
      if (!f) return std::unexpected(std::move(f.error()));
      agg.keys.push_back({p.child, *f, inexact ? std::optional<Collation>(Collation::codepoint()) : p.collation});
    }
    ir::plan::Measure count;
    count.name = extra.name;
    count.func.kind = ir::plan::AggFunc::Kind::Count;
    agg.measures.push_back(std::move(count));
    auto a = add_node(plan, std::move(agg));
    if (!a) return std::unexpected(std::move(a.error()));
    root = *a;
  } else if (extra.kind == Extra::Kind::Sorted || extra.kind == Extra::Kind::Paged) {
    auto trimmed = trim(plan, base, pairs, extra, inexact, named_keys);
    if (!trimmed) return std::unexpected(std::move(trimmed.error()));
    out.window = trimmed->first;
    root = trimmed->second;
    out.trimmed = true;
  }

  // Asked last because the batch size is worked out from the finished plan and its new root, with
  // the number of key columns.
  auto batch = batch_size(cache_, batch_rows_, plan, root, static_cast<std::uint32_t>(pairs.size()));
  if (!batch) return std::unexpected(std::move(batch.error()));
  ir::fragment::Semijoin semi;
  // Key names follow the pair order, the same order as the keyed Input's columns.
  for (const auto& p : pairs) semi.keys.push_back(p.decl.name);
  semi.batch = *batch;
  frag.inputs.push_back(ir::fragment::InputBinding{std::move(semi), input, keys_from});
  // The root moves only now; the old one stays available to the caller as base_root.
  frag.root = root;
  out.root = root;
  fragments_[target.value] = std::move(frag);
  return out;
}

// Turns the node count into an aggregate over input and puts a projection with the wanted name
// above it. The id returned is the new projection's, so callers must use that instead of count.
std::expected<PlanId, PlanError> Emitter::count_over(Builder& b, PlanId count, PlanId input, ir::plan::AggFunc func,
                                                     const SharedStr& column, const SharedStr& name) {
  auto arg = field(b.plan, {column});
  if (!arg) return std::unexpected(std::move(arg.error()));
  ir::plan::Measure m;
  m.name = aux("sum");
  m.func = std::move(func);
  m.arg = *arg;
  // Without group keys an aggregate gives one row even over no input, and its sum is then null,
  // which the Case below tests for.
  if (auto r = replace_node(b.plan, count, node::Aggregate{input, {}, {std::move(m)}}); !r) {
    return std::unexpected(std::move(r.error()));
  }
  auto sum = field(b.plan, {aux("sum")});
  if (!sum) return std::unexpected(std::move(sum.error()));
  auto is_null = b.plan.expr(ex::IsNull{*sum});
  if (!is_null) return std::unexpected(PlanError::of_arena(is_null.error()));
  auto zero = literal(b.plan, ir::value::Value::int64(0));
  if (!zero) return std::unexpected(std::move(zero.error()));
  // The Case has no separate else: a condition that is literally true comes last and takes what
  // the null test left.
  auto yes = literal(b.plan, ir::value::Value::boolean(true));
  if (!yes) return std::unexpected(std::move(yes.error()));
  auto sum_again = field(b.plan, {aux("sum")});
  if (!sum_again) return std::unexpected(std::move(sum_again.error()));
  // A parent without child rows counts 0, not null.
  auto value = b.plan.expr(ex::Case{{{*is_null, *zero}, {*yes, *sum_again}}});
  if (!value) return std::unexpected(PlanError::of_arena(value.error()));
  return add_node(b.plan, node::Project{count, {{name, *value}}});
}

// Rewrites a nested count to read the per-key counts its backend made. If the group for key 7
// holds 3, the sum over that one row is 3; a parent with no group sums nothing and gets 0.
std::expected<PlanId, PlanError> Emitter::count_from_groups(Builder& b, PlanId count, PlanId input,
                                                            const std::vector<Pair>& pairs, const SharedStr& name) {
  const auto* in = b.plan.node(input).get<node::Input>();
  if (in == nullptr) fatal("checked by per_parent");
  node::Input widened{in->id, {}};
  for (const auto& p : pairs) {
    // The child's own declaration is kept where it has the column; otherwise one is made from the
    // key's type.
    if (const ColumnDecl* own = column(in->columns, p.child)) {
      widened.columns.push_back(*own);
    } else {
      widened.columns.push_back(ColumnDecl::make(p.child, p.decl.type));
    }
  }
  widened.columns.push_back(ColumnDecl::required(name, ir::types::Type::of(ir::types::ScalarType::Kind::Int64)));
  // Only the column list changes. The input id stays, so the Input is still bound to the same
  // fragment.
  if (auto r = replace_node(b.plan, input, std::move(widened)); !r) return std::unexpected(std::move(r.error()));
  ir::plan::AggFunc sum;
  sum.kind = ir::plan::AggFunc::Kind::Sum;
  return count_over(b, count, input, std::move(sum), name, name);
}

}  // namespace velid_webdata_planner::emit::internal
