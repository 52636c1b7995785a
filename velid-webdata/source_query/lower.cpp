/*
 * Translates the part of a plan above one scan into a Query the source can run itself: filter,
 * order, page and the fields to read. lower_fragment walks down from the root, hands each filter
 * conjunct to Lowering::lower, and allows paging only when filter and order were taken over
 * completely. The rule throughout is that a lowered filter may keep too many rows but must not
 * lose one; `dropped` and `all_lowered` carry whether it is exact. lower_fragment_with_keys does
 * the same for the left side of a semi join and adds the key values of its input batch.
 */
#include "velid-webdata/source_query/lower.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "velid-webdata/ir/decimal.h"

namespace velid_webdata_source_query::lower {

namespace {

namespace ex = ir::expr;
namespace node = ir::plan::node;
using ir::id::ExprId;
using ir::id::PlanId;
using ir::shared_str::SharedStr;
using ir::value::Value;
using pushdown::Op;
using SK = ir::types::ScalarType::Kind;
using VK = Value::Kind;

// Ends the process, since an id from another plan is a caller's mistake and no query built from it
// would mean anything.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "source query: broken invariant: %s\n", what);
  std::abort();
}

const ir::plan::PlanNode& node_at(const ir::plan::Plan& plan, PlanId id) {
  if (!plan.contains(id)) fatal("a node outside the fragment's plan");
  return plan.node(id);
}

const ex::Expr& expr_at(const ir::plan::Plan& plan, ExprId id) {
  if (!plan.arena().contains(id)) fatal("an expression outside the fragment's plan");
  return plan.arena().get(id);
}

// Without a collation the answer is false, so strings are pushed only when the plan asks for this
// comparison explicitly.
bool codepoint_sensitive(const std::optional<ir::collation::Collation>& c) {
  return c && c->kind == ir::collation::Collation::Kind::Codepoint &&
         c->case_mode == ir::collation::CaseMode::Sensitive;
}

// Below 2^53 every integer has its own double. At the bound that ends: 2^53 + 1 would round to
// 2^53 and an equality would match the wrong number, so both ends are excluded.
constexpr std::int64_t kExactDoubleBound = std::int64_t{1} << 53;

// Lt and Gt exchange, Le and Ge exchange, the rest stay.
ex::CompareOp mirror(ex::CompareOp op) {
  switch (op) {
    case ex::CompareOp::Lt: return ex::CompareOp::Gt;
    case ex::CompareOp::Gt: return ex::CompareOp::Lt;
    case ex::CompareOp::Le: return ex::CompareOp::Ge;
    case ex::CompareOp::Ge: return ex::CompareOp::Le;
    default: return op;
  }
}

// A field on the current row with exactly two names, the first the alias.
std::optional<SharedStr> aliased(const ir::plan::Plan& plan, ExprId e, const SharedStr& alias) {
  const auto* f = expr_at(plan, e).get<ex::Field>();
  if (f == nullptr || f->var || f->path.size() != 2 || !(f->path[0] == alias)) return std::nullopt;
  return f->path[1];
}

std::vector<Value> elements(const Value& v) {
  if (v.kind() == VK::Collection) return v.as_collection().items();
  return {};
}

}  // namespace

// An empty list gives no predicate, meaning no restriction, and a single one is returned
// unwrapped, so an And built here has at least two members.
std::optional<Pred> conj(std::vector<Pred> list) {
  if (list.empty()) return std::nullopt;
  if (list.size() == 1) return std::move(list.front());
  return Pred::all(std::move(list));
}

// Uses its own stack, so deep nesting does not deepen the call stack. Operands are pushed in
// reverse to come out as written: (a and b) and c gives a, b, c.
void flatten_and(const ir::plan::Plan& plan, ExprId e, std::vector<ExprId>& out) {
  std::vector<ExprId> stack{e};
  while (!stack.empty()) {
    const ExprId id = stack.back();
    stack.pop_back();
    if (const auto* a = expr_at(plan, id).get<ex::And>()) {
      for (auto it = a->operands.rbegin(); it != a->operands.rend(); ++it) stack.push_back(*it);
    } else {
      out.push_back(id);
    }
  }
}

// Adds the first name of each field on the current row, in order of first use. `out` is shared
// between calls and searched before each insertion, so a field used by several expressions appears
// once.
void referenced_fields(const ir::plan::Plan& plan, ExprId e, std::vector<SharedStr>& out) {
  std::vector<ExprId> stack{e};
  while (!stack.empty()) {
    const ExprId id = stack.back();
    stack.pop_back();
    const ex::Expr& x = expr_at(plan, id);
    if (const auto* f = x.get<ex::Field>(); f != nullptr && !f->var && !f->path.empty()) {
      if (std::find(out.begin(), out.end(), f->path.front()) == out.end()) out.push_back(f->path.front());
    }
    const auto kids = x.children();
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  }
}

// Accepts only a one-name field of the current row with a known type. The pointer refers to the
// key inside `types` and is valid as long as that entry.
const SharedStr* Lowering::pushable(const ir::plan::Plan& plan, ExprId e) const {
  const auto* f = expr_at(plan, e).get<ex::Field>();
  if (f == nullptr || f->var || f->path.size() != 1) return nullptr;
  auto it = types.find(f->path.front());
  return it == types.end() ? nullptr : &it->first;
}

// A literal, or a parameter that has a value. A parameter without one gives nothing, and what uses
// it stays unlowered.
std::optional<Value> Lowering::value(const ir::plan::Plan& plan, ExprId e) const {
  const ex::Expr& x = expr_at(plan, e);
  if (const auto* lit = x.get<ex::Literal>()) return lit->value;
  if (const auto* p = x.get<ex::Param>()) {
    auto it = params.find(p->id);
    if (it != params.end()) return it->second;
  }
  return std::nullopt;
}

// Negative numbers and other kinds, null included, are refused, so the cast to unsigned cannot
// wrap.
std::optional<std::uint64_t> Lowering::count(const ir::plan::Plan& plan, ExprId e) const {
  auto v = value(plan, e);
  if (!v || v->kind() != VK::Int64 || v->as_int64() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v->as_int64());
}

// Gives the constant in the column's own type, or nothing when that cannot be done exactly.
// Refusing costs only efficiency, while a rounded constant could lose rows.
std::optional<Value> Lowering::typed(const SharedStr& field, const Value& v,
                                     const std::optional<ir::collation::Collation>& collation) const {
  auto it = types.find(field);
  if (it == types.end()) return std::nullopt;
  const auto& t = it->second;
  switch (t.kind) {
    case SK::Boolean:
      if (v.kind() == VK::Boolean) return v;
      break;
    case SK::Int64:
      if (v.kind() == VK::Int64) return v;
      break;
    case SK::Decimal:
      if (v.kind() == VK::Decimal) return v;
      if (v.kind() == VK::Int64) return Value::decimal(ir::decimal::Decimal::from_i64(v.as_int64()));
      break;
    case SK::Double:
      if (v.kind() == VK::Double && !std::isnan(v.as_double())) return v;
      if (v.kind() == VK::Int64 && v.as_int64() > -kExactDoubleBound && v.as_int64() < kExactDoubleBound) {
        return Value::dbl(static_cast<double>(v.as_int64()));
      }
      break;
    case SK::String:
      // Needs both a source that compares strings and a case-sensitive codepoint collation;
      // otherwise the source could order or match texts differently from the plan.
      if (v.kind() == VK::String && pushdown.string_compare && codepoint_sensitive(collation)) return v;
      break;
    case SK::Date:
      if (v.kind() == VK::Date) return v;
      break;
    case SK::TimeOfDay:
      if (v.kind() == VK::TimeOfDay) return v;
      break;
    case SK::DateTimeOffset:
      if (v.kind() == VK::DateTimeOffset) return v;
      break;
    case SK::Duration:
      if (v.kind() == VK::Duration) return v;
      break;
    case SK::Guid:
      if (v.kind() == VK::Guid) return v;
      break;
    case SK::Enum:
      // Values of another enum type are not comparable, even if their members look alike.
      if (v.kind() == VK::Enum && v.as<ir::value::EnumValue>().ty == t.enum_name) return v;
      break;
    // No constant is accepted for these types, which leaves them only the null tests.
    case SK::UInt128:
    case SK::Binary:
    case SK::Json: break;
  }
  return std::nullopt;
}

// Lowers one comparison between a field and a constant, or its negation. It works in steps: find
// the field's side, handle null, convert the constant, pick the operator, and check that the
// source allows exactly that operator.
std::optional<Pred> Lowering::comparison(const ir::plan::Plan& plan, const ex::Compare& c, bool negated) const {
  ex::CompareOp op = c.op;
  const SharedStr* field = pushable(plan, c.lhs);
  std::optional<Value> v;
  if (field != nullptr) v = value(plan, c.rhs);
  // Tries the other way round, so 3 > a becomes a < 3 through mirror. Two fields, or two
  // constants, give nothing.
  if (field == nullptr || !v) {
    field = pushable(plan, c.rhs);
    v = field != nullptr ? value(plan, c.lhs) : std::nullopt;
    if (field == nullptr || !v) return std::nullopt;
    op = mirror(op);
  }
  const bool null_safe = op == ex::CompareOp::NotDistinct || op == ex::CompareOp::Distinct;
  if (v->is_null()) {
    // Only the null-safe operators can be true against null: NotDistinct becomes "is null" and
    // Distinct "is not null", each swapped by a negation. An ordinary a = NULL is true for no row
    // and is left unlowered.
    if (!null_safe || !pushdown.allows(field->view(), Op::IsNull)) return std::nullopt;
    return Pred::is_null(*field, (op == ex::CompareOp::Distinct) != negated);
  }
  auto converted = typed(*field, *v, c.collation);
  if (!converted) return std::nullopt;
  // NaN breaks the flip: d < 1 is false for NaN, so its negation is true, yet d >= 1 is false too.
  // Sending the flipped operator could lose that row.
  if (negated && converted->kind() == VK::Double) return std::nullopt;
  Op sop = Op::Eq;
  bool with_null = false;
  switch (op) {
    // Flipping is exact with nulls: if a is null, a < 3 is unknown and so is its negation, and a
    // >= 3 rejects the row as well.
    case ex::CompareOp::Eq: sop = negated ? Op::Ne : Op::Eq; break;
    case ex::CompareOp::Ne: sop = negated ? Op::Eq : Op::Ne; break;
    case ex::CompareOp::Lt: sop = negated ? Op::Ge : Op::Lt; break;
    case ex::CompareOp::Le: sop = negated ? Op::Gt : Op::Le; break;
    case ex::CompareOp::Gt: sop = negated ? Op::Le : Op::Gt; break;
    case ex::CompareOp::Ge: sop = negated ? Op::Lt : Op::Ge; break;
    case ex::CompareOp::NotDistinct:
      sop = negated ? Op::Ne : Op::Eq;
      with_null = negated;
      break;
    case ex::CompareOp::Distinct:
      sop = negated ? Op::Eq : Op::Ne;
      // A null field is distinct from any value, so "a distinct from 3" becomes a <> 3 or a is
      // null. The same holds for a negated NotDistinct above.
      with_null = !negated;
      break;
  }
  // Checks the operator that is sent, not the one written: not (a < 3) needs Ge.
  if (!pushdown.allows(field->view(), sop)) return std::nullopt;
  Pred cmp = Pred::compare(*field, sop, std::move(*converted));
  if (!with_null) return cmp;
  // The comparison alone would lose the rows with a null field, so without IsNull the whole
  // predicate is given up.
  if (!pushdown.allows(field->view(), Op::IsNull)) return std::nullopt;
  return Pred::any({std::move(cmp), Pred::is_null(*field, false)});
}

// Lowers a membership test whose candidates are all known constants. One candidate that cannot be
// resolved or converted gives up the whole test, because leaving it out would lose the rows that
// match it.
std::optional<Pred> Lowering::membership(const ir::plan::Plan& plan, const ex::In& in, bool negated) const {
  const SharedStr* field = pushable(plan, in.subject);
  if (field == nullptr) return std::nullopt;
  std::vector<Value> candidates;
  if (in.set.kind == ex::InSet::Kind::List) {
    for (ExprId m : in.set.list) {
      auto v = value(plan, m);
      if (!v) return std::nullopt;
      candidates.push_back(std::move(*v));
    }
  } else if (in.set.kind == ex::InSet::Kind::Collection) {
    auto v = value(plan, in.set.collection);
    if (!v || v->kind() != VK::Collection) return std::nullopt;
    candidates = elements(*v);
  } else {
    return std::nullopt;
  }
  bool no_nulls = true;
  std::vector<Value> values;
  for (const auto& c : candidates) {
    if (c.is_null()) {
      // A null candidate matches nothing, so a plain In can leave it out; the negated case has to
      // know that it was there.
      no_nulls = false;
      continue;
    }
    auto t = typed(*field, c, in.collation);
    if (!t) return std::nullopt;
    values.push_back(std::move(*t));
  }
  if (!negated) {
    if (!pushdown.allows(field->view(), Op::In)) return std::nullopt;
    return Pred::in(*field, std::move(values));
  }
  // With a null candidate, a not in (1, null) is true for no row, which inequalities cannot say.
  // With an empty list the negation is true for every row, null fields included, so there is no
  // restriction to send.
  if (!no_nulls || values.empty() || !pushdown.allows(field->view(), Op::Ne)) return std::nullopt;
  std::vector<Pred> ne;
  for (auto& v : values) {
    // Same NaN concern as in comparison: the negation is not trusted to the source for doubles.
    if (v.kind() == VK::Double) return std::nullopt;
    ne.push_back(Pred::compare(*field, Op::Ne, std::move(v)));
  }
  // a not in (1, 2) becomes a <> 1 and a <> 2.
  return conj(std::move(ne));
}

// Lowers the members of an and or an or and joins what remains. With all_or_nothing a single
// failing member cancels everything; otherwise it is left out and noted in `dropped`. A member
// that was itself widened is kept in both cases, since it still holds for every row it should.
Lowered Lowering::list(const ir::plan::Plan& plan, const std::vector<ExprId>& members, bool negated,
                       bool all_or_nothing, bool as_and) const {
  Lowered out;
  std::vector<Pred> kept;
  for (ExprId m : members) {
    Lowered l = lower(plan, m, negated);
    if (!l.pred) {
      if (all_or_nothing) return Lowered{};
      out.dropped = true;
      continue;
    }
    out.dropped = out.dropped || l.dropped;
    kept.push_back(std::move(*l.pred));
  }
  if (as_and) {
    out.pred = conj(std::move(kept));
  } else if (kept.size() == 1) {
    out.pred = std::move(kept.front());
  } else if (!kept.empty()) {
    out.pred = Pred::any(std::move(kept));
  }
  // "None gives nothing": an empty list lowers to no predicate.
  if (!out.pred) out.dropped = false;
  return out;
}

// The predicate returned holds at least for every row where the expression, or its negation when
// `negated` is set, is true. No predicate means nothing could be lowered. Negation is carried down
// to the leaves because a Pred has no general Not.
Lowered Lowering::lower(const ir::plan::Plan& plan, ExprId e, bool negated) const {
  const ex::Expr& x = expr_at(plan, e);
  if (const auto* n = x.get<ex::Not>()) return lower(plan, n->operand, !negated);
  if (const auto* t = x.get<ex::IsTrue>()) {
    // The negation of "x is true" also holds where x is unknown, and lowering x as negated would
    // lose those rows.
    if (negated) return {};
    // A filter rejects unknown just as it rejects false, so the wrapper can be dropped here.
    return lower(plan, t->operand, false);
  }
  if (const auto* isn = x.get<ex::IsNull>()) {
    const SharedStr* field = pushable(plan, isn->operand);
    if (field == nullptr || !pushdown.allows(field->view(), Op::IsNull)) return {};
    return Lowered{Pred::is_null(*field, negated), false};
  }
  if (const auto* a = x.get<ex::And>()) {
    // Dropping members of a plain and only widens; under negation it is an or.
    return negated ? list(plan, a->operands, true, true, false) : list(plan, a->operands, false, false, true);
  }
  // Leaving out an alternative would lose its rows, so a plain or is lowered entirely or not at
  // all. Negated it becomes an and: not (a = 1 or b = 2) gives a <> 1 and b <> 2, and there a
  // member may be left out.
  if (const auto* o = x.get<ex::Or>()) {
    return negated ? list(plan, o->operands, true, false, true) : list(plan, o->operands, false, true, false);
  }
  // A single comparison or membership test is exact or absent, so `dropped` is false.
  if (const auto* c = x.get<ex::Compare>()) return Lowered{comparison(plan, *c, negated), false};
  if (const auto* in = x.get<ex::In>()) return Lowered{membership(plan, *in, negated), false};
  return {};
}

std::optional<query::OrderKey> Lowering::order_key(const ir::plan::Plan& plan, const ir::plan::SortKey& key) const {
  const SharedStr* field = pushable(plan, key.expr);
  if (field == nullptr) return std::nullopt;
  // pushable found the field in `types`, so at() succeeds.
  const auto& t = types.at(*field);
  if (t.kind == SK::Binary || t.kind == SK::Json) return std::nullopt;
  const bool descending = key.direction == ir::plan::Direction::Desc;
  // A key carries only a direction, with null counted as the smallest value. Nulls must therefore
  // come first ascending and last descending; any other placement cannot be expressed.
  if (descending != (key.nulls == ir::plan::NullsOrder::Last)) return std::nullopt;
  if (t.kind == SK::String && (!pushdown.string_compare || !codepoint_sensitive(key.collation))) return std::nullopt;
  return query::OrderKey{*field, descending};
}

// Expects, from the root down, an optional Project, Page and Sort in this order, then any number
// of Filters over a Scan. Each part is lowered on its own, and whatever is not taken over is
// simply missing from the Query.
Query lower_fragment(const ir::plan::Plan& plan, PlanId root, const Lowering& lowering) {
  Query q;
  PlanId at = root;
  const node::Project* project = nullptr;
  const node::Page* page = nullptr;
  std::optional<PlanId> page_id;
  const node::Sort* sort = nullptr;
  if (const auto* p = node_at(plan, at).get<node::Project>()) {
    project = p;
    at = p->input;
  }
  if (const auto* p = node_at(plan, at).get<node::Page>()) {
    page = p;
    page_id = at;
    at = p->input;
  }
  if (const auto* s = node_at(plan, at).get<node::Sort>()) {
    sort = s;
    at = s->input;
  }
  std::vector<ExprId> predicates;
  while (const auto* f = node_at(plan, at).get<node::Filter>()) {
    predicates.push_back(f->predicate);
    at = f->input;
  }
  // Any other shape gives an empty Query, which restricts nothing.
  if (node_at(plan, at).get<node::Scan>() == nullptr) return Query{};

  // Filter.
  bool all_lowered = true;
  std::vector<Pred> kept;
  for (ExprId p : predicates) {
    std::vector<ExprId> conjuncts;
    flatten_and(plan, p, conjuncts);
    for (ExprId c : conjuncts) {
      Lowered l = lowering.lower(plan, c, false);
      // Either no predicate or a widened one means the source may return rows the plan's filter
      // rejects, which rules out paging below.
      if (!l.pred || l.dropped) all_lowered = false;
      if (l.pred) kept.push_back(std::move(*l.pred));
    }
  }
  q.filter = conj(std::move(kept));

  // Order: all keys or none.
  bool order_whole = sort == nullptr;
  if (sort != nullptr && lowering.pushdown.order) {
    std::vector<query::OrderKey> keys;
    for (const auto& k : sort->keys) {
      auto ok = lowering.order_key(plan, k);
      if (!ok) break;
      keys.push_back(std::move(*ok));
    }
    // A prefix of the keys is not enough: one refused key leaves the order empty and order_whole
    // false, so a page over this sort is not lowered either.
    if (keys.size() == sort->keys.size()) {
      q.order = std::move(keys);
      order_whole = true;
    }
  }

  // Paging, only over everything below it lowered.
  if (page != nullptr && page->window.kind == ir::plan::PageWindow::Kind::Offset && order_whole && all_lowered &&
      lowering.pushdown.paging) {
    // If the source returned ten rows of a filter that is too wide, later filtering could leave
    // seven although more matches exist; hence the conditions above.
    auto skip = lowering.count(plan, page->window.skip);
    std::optional<std::uint64_t> top;
    bool top_ok = true;
    if (page->window.take) {
      top = lowering.count(plan, *page->window.take);
      // A window without a take has no upper limit and is fine. A take that cannot be read as a
      // count is not, and then the skip is not sent either.
      top_ok = top.has_value();
    }
    if (skip && top_ok) {
      q.skip = *skip;
      q.top = top;
      // Set together with skip and top, and naming the plan's page node that they stand for.
      q.page = page_id;
    }
  }

  // Selection.
  if (lowering.pushdown.select && project != nullptr) {
    // Without a Project the whole row may be needed, so fields are chosen only below one. The list
    // covers the projected items, the sort keys, all filters including lowered ones, and the
    // source's keys, each name once.
    std::vector<SharedStr> names;
    for (const auto& item : project->items) referenced_fields(plan, item.expr, names);
    if (sort != nullptr) {
      for (const auto& k : sort->keys) referenced_fields(plan, k.expr, names);
    }
    for (ExprId p : predicates) referenced_fields(plan, p, names);
    for (const auto& k : lowering.keys) {
      if (std::find(names.begin(), names.end(), k) == names.end()) names.push_back(k);
    }
    q.select = std::move(names);
  }
  return q;
}

// Handles a semi join whose right side is an Input; any other root goes to lower_fragment
// unchanged. The key restriction is an extra narrowing: wherever it cannot be built, the left
// side's query is returned without it.
Query lower_fragment_with_keys(const ir::plan::Plan& plan, PlanId root, const Lowering& lowering,
                               const std::vector<ir::fragment::InputBatch>& inputs) {
  const auto* join = node_at(plan, root).get<node::Join>();
  if (join == nullptr || join->kind != ir::plan::JoinKind::Semi) return lower_fragment(plan, root, lowering);
  const auto* input = node_at(plan, join->right).get<node::Input>();
  if (input == nullptr) return lower_fragment(plan, root, lowering);

  Query q = lower_fragment(plan, join->left, lowering);
  // The key restriction applies to the source's rows, so it must not page.
  q.skip = 0;
  q.top.reset();
  q.page.reset();
  if (!lowering.pushdown.key_batches) return q;

  std::vector<ExprId> conjuncts;
  flatten_and(plan, join->on, conjuncts);
  std::vector<SharedStr> fields;
  std::vector<std::size_t> positions;
  for (ExprId c : conjuncts) {
    const auto* cmp = expr_at(plan, c).get<ex::Compare>();
    // Only equalities can become keys, and one other conjunct gives up the whole restriction.
    if (cmp == nullptr || cmp->op != ex::CompareOp::Eq) return q;
    // The source's field must be on the left and the input's column on the right, each written as
    // alias and name.
    auto source_field = aliased(plan, cmp->lhs, join->left_name);
    auto input_column = aliased(plan, cmp->rhs, join->right_name);
    if (!source_field || !input_column) return q;
    auto it = std::find_if(input->columns.begin(), input->columns.end(),
                           [&](const ir::source::ColumnDecl& d) { return d.name == *input_column; });
    if (it == input->columns.end()) return q;
    fields.push_back(*source_field);
    // fields[i] and positions[i] belong together: the column of the input row that holds the value
    // for that field.
    positions.push_back(static_cast<std::size_t>(it - input->columns.begin()));
  }
  const ir::fragment::InputBatch* batch = nullptr;
  for (const auto& b : inputs) {
    if (b.input == input->id) {
      batch = &b;
      break;
    }
  }
  // Without a batch for this input the key values are unknown, so the query stays unrestricted.
  if (batch == nullptr) return q;

  std::vector<std::vector<Value>> rows;
  for (const auto& row : batch->rows) {
    std::vector<Value> key;
    bool has_null = false;
    for (std::size_t pos : positions) {
      // Input rows must be as wide as the declared columns; reading past the end would be
      // undefined.
      if (pos >= row.size()) fatal("a key column outside its input row");
      if (row[pos].is_null()) has_null = true;
      key.push_back(row[pos]);
    }
    // Null equals nothing, so a row with a null in any key column can match no source row and is
    // left out.
    if (!has_null) rows.push_back(std::move(key));
  }

  Pred key_pred;
  // One field gives a single In. Several become an or of ands, so that values stay paired: keys
  // (1, 2) and (3, 4) over x and y give x = 1 and y = 2, or x = 3 and y = 4, and not x = 1 with y
  // = 4.
  if (fields.size() == 1) {
    std::vector<Value> values;
    values.reserve(rows.size());
    for (const auto& r : rows) values.push_back(r.front());
    key_pred = Pred::in(fields.front(), std::move(values));
  } else {
    std::vector<Pred> alternatives;
    for (const auto& r : rows) {
      std::vector<Pred> eqs;
      for (std::size_t i = 0; i < fields.size(); ++i) eqs.push_back(Pred::compare(fields[i], Op::Eq, r[i]));
      alternatives.push_back(Pred::all(std::move(eqs)));
    }
    key_pred = Pred::any(std::move(alternatives));
  }
  // Joins an existing And as one more member, which keeps the filter flat instead of nesting a
  // second And.
  if (q.filter && q.filter->kind == Pred::Kind::And) {
    q.filter->list.push_back(std::move(key_pred));
  } else if (!q.filter) {
    q.filter = std::move(key_pred);
  } else {
    q.filter = Pred::all({std::move(*q.filter), std::move(key_pred)});
  }
  // Moved last, once the predicate has copied what it needs. Each row lists its values in the
  // order of `fields`.
  q.keys = query::KeyBatch{std::move(fields), std::move(rows)};
  return q;
}

}  // namespace velid_webdata_source_query::lower
