/*
 * Computes the value or truth of an expression tree for one row, under three-valued logic where
 * null stands for unknown. `eval` and `truth` dispatch on the node kind and call each other for
 * operands, while field paths, collations and regexes prepared in the program are looked up by
 * expression id. Lambda variables live on the `vars_` stack during their predicate, and sub-plans
 * are opened as operators whose rows are pulled one at a time. Errors travel as return values;
 * `and`, `or`, `in`, any and all may hold one back, because another operand can still settle the
 * result.
 */
#include "velid-webdata/residual/eval.h"

#include <cassert>
#include <string>

#include "velid-webdata/ir/types.h"
#include "velid-webdata/residual/arith.h"
#include "velid-webdata/residual/funcs.h"

namespace velid_webdata_residual::eval {

namespace {

namespace ex = ir::expr;
using cmp::Truth;
using error::ExecError;
using ir::id::ExprId;
using ir::id::PlanId;
using ir::value::Value;
using EK = ex::Expr::Kind;
using VK = Value::Kind;

Value of_truth(Truth t) {
  switch (t) {
    case Truth::False: return Value::boolean(false);
    case Truth::True: return Value::boolean(true);
    case Truth::Unknown: break;
  }
  return Value::null();
}

Result as_value(std::expected<Truth, ExecError> t) {
  if (!t) return std::unexpected(std::move(t).error());
  return of_truth(*t);
}

// These two kinds may be outvoted by another operand. The rest, such as a passed deadline or an
// exceeded limit, must end the evaluation at once.
bool deferrable(const ExecError& e) {
  return e.kind() == ExecError::Kind::Eval || e.kind() == ExecError::Kind::Unbound;
}

// Three-valued accumulation shared by `and`, `or`, `in` and the lambdas: the
// deciding truth ends the walk; nulls make an undecided result null; errors
// wait in `deferred` unless they may not.
struct Junction {
  explicit Junction(Truth d) : decides(d) {}
  // False for `and` and all, True for `or`, `in` and any. One operand with this truth settles the
  // result whatever the others are.
  Truth decides;
  bool unknown = false;
  std::optional<ExecError> deferred;
  bool decided = false;
  // False when the walk is over (decided, or an error to return at once).
  bool take(std::expected<Truth, ExecError> t, std::optional<ExecError>& now) {
    // A deferred error lets the walk go on, since a later operand may still decide. `now` is
    // filled only by an error that may not wait, and then the walk stops.
    if (!t) {
      now = absorb(deferred, std::move(t).error());
      return !now;
    }
    if (*t == decides) {
      decided = true;
      return false;
    }
    if (*t == Truth::Unknown) unknown = true;
    return true;
  }
  // The order of these tests is the precedence. For `and`: an error beside a false gives False, an
  // error beside a null or a true gives the error, and a null beside a true gives Unknown.
  std::expected<Truth, ExecError> finish_truth(std::optional<ExecError> now) {
    if (now) return std::unexpected(std::move(*now));
    if (decided) return decides;
    if (deferred) return std::unexpected(std::move(*deferred));
    if (unknown) return Truth::Unknown;
    // Nothing decided and nothing was unknown, so the result is the opposite truth. This also
    // covers no operands at all: an empty `and` is True, an empty `or` False.
    return decides == Truth::True ? Truth::False : Truth::True;
  }
  Result finish(std::optional<ExecError> now) { return as_value(finish_truth(std::move(now))); }
};

Result nested(const Value& v, const std::vector<std::size_t>& positions, std::size_t from) {
  // `from` may equal the size, which leaves zero steps and returns `v` itself. A larger value
  // would wrap the unsigned count.
  return descend(v, positions.data() + from, positions.size() - from);
}

ExecError narrower() { return ExecError::eval("row is narrower than its type"); }

}  // namespace

// Returns the error when it has to be reported at once, or nothing when it was taken into `slot`
// or dropped for the one already there.
std::optional<ExecError> absorb(std::optional<ExecError>& slot, ExecError e) {
  if (!deferrable(e)) return e;
  // The smaller text stays; with equal texts the earlier one.
  if (!slot || e.to_string() < slot->to_string()) slot = std::move(e);
  return std::nullopt;
}

std::expected<void, ExecError> check_in_size(std::uint64_t count, std::uint32_t limit) {
  // The limit itself is allowed: with a limit of 3, three elements pass and a fourth fails.
  if (count <= limit) return {};
  return std::unexpected(ExecError::too_expensive("an `in` set has more than " + std::to_string(limit) +
                                                  " elements; filter it in the backend or raise `limits.max_in_set`"));
}

Result descend(const Value& v, const std::size_t* positions, std::size_t count) {
  // Walks by pointer so that just the final value is copied, not the rows on the way. Positions
  // {1, 0} on the row (5, (7, 8)) step to (7, 8) and then to 7.
  const Value* at = &v;
  for (std::size_t i = 0; i < count; ++i) {
    // Must come before the kind test, or a path through a null nested row would be an error
    // instead of null.
    if (at->is_null()) return Value::null();
    if (at->kind() != VK::Row) {
      return std::unexpected(ExecError::eval("path steps into a " + cmp::type_name(*at) + " value"));
    }
    const auto& items = at->as_row();
    if (positions[i] >= items.size()) return std::unexpected(ExecError::eval("nested row is narrower than its type"));
    at = &items[positions[i]];
  }
  return *at;
}

Value row_value(RowView row) { return row == nullptr ? Value::null() : Value::row(*row); }

// Finds the leaf rows that match one outer row: the correlated outer columns become a normalized
// key, and the leaf's index maps that key to row positions. `corr.outer`, `corr.colls` and
// `corr.as_double` are parallel, with entry i of each describing key part i.
std::expected<ops::RowIndexes, ExecError> correlated_rows(const program::Program& program, PlanId sub_root,
                                                          const program::Correlation& corr,
                                                          const std::vector<Value>& outer, ctx::RunCtx& ctx) {
  cmp::KeyList key;
  key.reserve(corr.outer.size());
  for (std::size_t i = 0; i < corr.outer.size(); ++i) {
    if (corr.outer[i] >= outer.size()) return std::unexpected(narrower());
    const auto mode = corr.colls[i] ? std::optional(corr.colls[i]->mode()) : std::nullopt;
    // The key has to be normalized in the same way as the keys of the leaf index, or equal values
    // would miss each other in the lookup.
    auto k = cmp::norm_key(outer[corr.outer[i]], mode, corr.as_double[i], false);
    if (!k) return std::unexpected(std::move(k).error());
    // A null or NaN key part matches no leaf row.
    if (!*k) return std::make_shared<const std::vector<std::size_t>>();
    key.push_back(std::move(**k));
  }
  // Asked for after the key is complete, so an outer row with a null key part returns without
  // needing the index.
  auto index = ctx.leaf_index(program, sub_root);
  if (!index) return std::unexpected(std::move(index).error());
  const auto it = (*index)->find(key);
  if (it == (*index)->end()) return std::make_shared<const std::vector<std::size_t>>();
  // The positions are copied, so the operator reading them doesn't hold a reference into the
  // index.
  return std::make_shared<const std::vector<std::size_t>>(it->second);
}

const ex::Expr& Evaluator::expr(ExprId id) const { return prog().plan->arena().get(id); }

const collate::Coll* Evaluator::coll(ExprId id) const {
  const auto& c = prog().colls;
  // The table may be shorter than the arena or have an empty entry; both mean the expression has
  // no collation. The pointer refers into the program and is valid as long as that table is.
  return id.value < c.size() && c[id.value] ? &*c[id.value] : nullptr;
}

std::expected<Truth, ExecError> Evaluator::truth(ExprId id, const RowCtx& row, ctx::RunCtx& ctx) {
  // Comparisons and junctions, what filters are made of, give their truth
  // without passing it through a value.
  const ex::Expr& e = expr(id);
  switch (e.kind()) {
    case EK::Compare: return compare_truth(id, *e.get<ex::Compare>(), row, ctx);
    case EK::And: return junction_truth(e.get<ex::And>()->operands, true, row, ctx);
    case EK::Or: return junction_truth(e.get<ex::Or>()->operands, false, row, ctx);
    default: break;
  }
  // This can't loop: for the three kinds handled above, `eval` calls the same helpers directly and
  // doesn't come back here with the same id.
  auto v = eval(id, row, ctx);
  if (!v) return std::unexpected(std::move(v).error());
  if (v->is_null()) return Truth::Unknown;
  if (v->kind() == VK::Boolean) return v->as_bool() ? Truth::True : Truth::False;
  // Numbers and strings are not read as truths; a non-boolean condition is an error.
  return std::unexpected(ExecError::eval("expected a boolean, found " + cmp::type_name(*v)));
}

Result Evaluator::eval(ExprId id, const RowCtx& row, ctx::RunCtx& ctx) {
  const ex::Expr& e = expr(id);
  switch (e.kind()) {
    case EK::Literal: return e.get<ex::Literal>()->value;
    case EK::Field: return eval_field(id, row);
    case EK::Compare: return as_value(compare_truth(id, *e.get<ex::Compare>(), row, ctx));
    case EK::And: return as_value(junction_truth(e.get<ex::And>()->operands, true, row, ctx));
    case EK::Or: return as_value(junction_truth(e.get<ex::Or>()->operands, false, row, ctx));
    case EK::Not: {
      auto t = truth(e.get<ex::Not>()->operand, row, ctx);
      if (!t) return std::unexpected(std::move(t).error());
      // `not` of null stays null; otherwise the truth is flipped.
      return *t == Truth::Unknown ? Value::null() : Value::boolean(*t == Truth::False);
    }
    case EK::IsNull: {
      auto v = eval(e.get<ex::IsNull>()->operand, row, ctx);
      if (!v) return v;
      return Value::boolean(v->is_null());
    }
    case EK::IsTrue: {
      auto t = truth(e.get<ex::IsTrue>()->operand, row, ctx);
      if (!t) return std::unexpected(std::move(t).error());
      // Turns null into false, so the result is never null. An error still passes through.
      return Value::boolean(*t == Truth::True);
    }
    case EK::Neg: {
      auto v = eval(e.get<ex::Neg>()->operand, row, ctx);
      // Returns both a failure and a null operand as they are, so `arith::neg` sees neither.
      if (!v || v->is_null()) return v;
      return arith::neg(*v);
    }
    case EK::Arith: {
      // Operands that are literals or fields are read where they are held.
      const auto& a = *e.get<ex::Arith>();
      // Each operand needs its own scratch, as `l` may point into the first while the right side
      // is evaluated. Both must outlive the call to `arith::arith`.
      std::optional<Value> l_scratch;
      std::optional<Value> r_scratch;
      auto l = eval_ref(a.lhs, row, ctx, l_scratch);
      if (!l) return std::unexpected(std::move(l).error());
      auto r = eval_ref(a.rhs, row, ctx, r_scratch);
      if (!r) return std::unexpected(std::move(r).error());
      // Tested after both sides have been evaluated, so null plus a failing operand gives the
      // failure, not null.
      if ((*l)->is_null() || (*r)->is_null()) return Value::null();
      return arith::arith(a.op, **l, **r);
    }
    case EK::In: return eval_in(id, *e.get<ex::In>(), row, ctx);
    case EK::Regex:
    case EK::Like: return eval_match(id, row, ctx);
    case EK::Call: return eval_call(id, *e.get<ex::Call>(), row, ctx);
    case EK::Case: {
      // The first arm whose condition is True wins, and later arms are not evaluated. False and
      // null conditions both move on, but an error in a condition ends the whole case. Without a
      // matching arm the result is null.
      for (const auto& arm : e.get<ex::Case>()->arms) {
        auto t = truth(arm.when, row, ctx);
        if (!t) return std::unexpected(std::move(t).error());
        if (*t == Truth::True) return eval(arm.then, row, ctx);
      }
      return Value::null();
    }
    case EK::Cast: return eval_cast(*e.get<ex::Cast>(), row, ctx);
    case EK::IsOf: {
      const auto& i = *e.get<ex::IsOf>();
      auto v = eval(i.operand, row, ctx);
      if (!v) return v;
      // A value belongs to the type if it can be cast to it, and null counts as belonging to any
      // type.
      return Value::boolean(v->is_null() || ir::value::cast(*v, i.type).has_value());
    }
    case EK::Lambda: return eval_lambda(*e.get<ex::Lambda>(), row, ctx);
    case EK::Exists: return eval_subquery(e.get<ex::Exists>()->sub, true, row, ctx);
    case EK::Subquery: return eval_subquery(e.get<ex::Subquery>()->sub, false, row, ctx);
    case EK::EnumMember: return std::unexpected(ExecError::unsupported("unresolved enum literal"));
    case EK::Param: return ctx.param(e.get<ex::Param>()->id);
    case EK::Db: return std::unexpected(program::database_semantics(e.get<ex::Db>()->op));
  }
  return std::unexpected(ExecError::eval("unknown expression kind"));
}

// The returned pointer leads to a literal in the plan, a column of the row or `scratch`. It must
// not be used after any of these has gone or `scratch` has been assigned again.
std::expected<const Value*, ExecError> Evaluator::eval_ref(ExprId id, const RowCtx& row, ctx::RunCtx& ctx,
                                                           std::optional<Value>& scratch) {
  if (const Value* held = borrowed(id, row)) return held;
  auto v = eval(id, row, ctx);
  if (!v) return std::unexpected(std::move(v).error());
  scratch = std::move(*v);
  return &*scratch;
}

// Lends a value without copying when it is a literal or a plain column of a single row. A null
// pointer means "evaluate it instead", not an error: an unresolved field or a position beyond the
// row gets its message from `eval_field`.
const Value* Evaluator::borrowed(ExprId id, const RowCtx& row) const {
  const ex::Expr& e = expr(id);
  if (const auto* lit = e.get<ex::Literal>()) return &lit->value;
  if (e.kind() != EK::Field || row.kind != RowCtx::Kind::Row) return nullptr;
  const auto& paths = prog().paths;
  if (id.value >= paths.size() || !paths[id.value]) return nullptr;
  const program::FieldPath& f = *paths[id.value];
  // Deeper paths are refused because they may meet a null on the way, which `descend` handles.
  // Lambda variables are refused because evaluating the other operand may push onto `vars_` while
  // the pointer is in use.
  if (f.kind == program::FieldPath::Kind::WholeRow || f.kind == program::FieldPath::Kind::VarPath ||
      f.positions.size() != 1 || f.positions[0] >= row.row->size())
    return nullptr;
  return &(*row.row)[f.positions[0]];
}

Result Evaluator::eval_field(ExprId id, const RowCtx& row) {
  const auto& paths = prog().paths;
  if (id.value >= paths.size() || !paths[id.value]) {
    return std::unexpected(ExecError::eval("field " + ir::id::to_string(id) + " was not resolved"));
  }
  const program::FieldPath& f = *paths[id.value];
  using FK = program::FieldPath::Kind;
  // On a pair the whole row is a two-element row of left and right, with null for a missing half.
  // Without a row it is null, not an error.
  if (f.kind == FK::WholeRow) {
    if (row.kind == RowCtx::Kind::Row) return Value::row(*row.row);
    if (row.kind == RowCtx::Kind::Pair) return Value::row({row_value(row.left), row_value(row.right)});
    return Value::null();
  }
  if (f.kind == FK::VarPath) {
    // Searched from the newest binding back, so the innermost lambda wins if a variable is bound
    // more than once. The value is its own root, hence the path starts at position 0.
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->first == *f.var) return nested(it->second, f.positions, 0);
    }
    return std::unexpected(ExecError::eval("lambda variable " + ir::id::to_string(*f.var) + " is unbound"));
  }
  assert(!f.positions.empty() && "a row path has a first position");
  switch (row.kind) {
    case RowCtx::Kind::Row:
      if (f.positions[0] >= row.row->size()) return std::unexpected(narrower());
      return nested((*row.row)[f.positions[0]], f.positions, 1);
    case RowCtx::Kind::Pair: {
      // On a pair the first position picks the half, 0 for left and anything else for right, and
      // the second picks the column. So {1, 2, 0} reads column 2 of the right row, then field 0 of
      // the nested row found there.
      const RowView half = f.positions[0] == 0 ? row.left : row.right;
      if (f.positions.size() == 1) return row_value(half);
      // Columns of a missing half read as null. This has to precede the width test, which
      // dereferences the half.
      if (half == nullptr) return Value::null();
      if (f.positions[1] >= half->size()) return std::unexpected(narrower());
      return nested((*half)[f.positions[1]], f.positions, 2);
    }
    case RowCtx::Kind::NoRow: break;
  }
  return std::unexpected(ExecError::eval("a row field in a constant expression"));
}

std::expected<Truth, ExecError> Evaluator::compare_truth(ExprId id, const ex::Compare& c, const RowCtx& row,
                                                         ctx::RunCtx& ctx) {
  // Fields and literals are compared where they are held: most filters
  // compare a column with a constant, and a copy of each costs a reference
  // count (a text) or more.
  std::optional<Result> l_value;
  // These optionals own computed operands that `l` and `r` point to, so they have to stay in scope
  // until the comparison is done.
  std::optional<Result> r_value;
  const Value* l = borrowed(c.lhs, row);
  if (l == nullptr) {
    l_value.emplace(eval(c.lhs, row, ctx));
    // A failing left side returns before the right side is evaluated, so with two failures the
    // left one is reported.
    if (!*l_value) return std::unexpected(std::move(*l_value).error());
    l = &**l_value;
  }
  const Value* r = borrowed(c.rhs, row);
  if (r == nullptr) {
    r_value.emplace(eval(c.rhs, row, ctx));
    if (!*r_value) return std::unexpected(std::move(*r_value).error());
    r = &**r_value;
  }
  return cmp::compare(c.op, *l, *r, coll(id));
}

std::expected<Truth, ExecError> Evaluator::junction_truth(const std::vector<ExprId>& operands, bool is_and,
                                                          const RowCtx& row, ctx::RunCtx& ctx) {
  // Operands run left to right until one decides. For `and` over an error, a true and a false, the
  // error waits, the true changes nothing and the false gives False.
  Junction j(is_and ? Truth::False : Truth::True);
  std::optional<ExecError> now;
  for (const ExprId op : operands) {
    if (!j.take(truth(op, row, ctx), now)) break;
  }
  return j.finish_truth(std::move(now));
}

Result Evaluator::eval_in(ExprId id, const ex::In& in, const RowCtx& row, ctx::RunCtx& ctx) {
  using SK = ex::InSet::Kind;
  const std::uint32_t limit = ctx.limits().max_in_set;
  auto needle = eval(in.subject, row, ctx);
  // A failed subject matters only if there is something to compare it with: `in` over an empty set
  // is false whatever the subject is. So this branch finds out whether the set is empty and
  // otherwise returns the subject's error.
  if (!needle) {
    if (!deferrable(needle.error())) return needle;
    // The set may decide without the needle.
    if (in.set.kind == SK::List) {
      if (in.set.list.empty()) return Value::boolean(false);
      return needle;
    }
    if (in.set.kind == SK::Collection) {
      auto c = eval(in.set.collection, row, ctx);
      if (!c) return c;
      // A null set gives null here just as it does for a subject that could be evaluated.
      if (c->is_null()) return Value::null();
      if (c->kind() == VK::Collection && c->as_collection().items().empty()) return Value::boolean(false);
      return needle;
    }
    auto op = subplan(in.set.sub, row, ctx);
    if (!op) return std::unexpected(std::move(op).error());
    // One row is enough to know that the set is not empty.
    auto first = (*op)->next(ctx);
    if (!first) return std::unexpected(std::move(first).error());
    if (!*first) return Value::boolean(false);
    return needle;
  }
  const collate::Coll* c = coll(id);
  // `in` is an `or` of equality tests. 3 in (null, 3) is true, because the match decides; 3 in
  // (null, 4) is null. An empty set gives false even for a null subject.
  Junction j(Truth::True);
  std::optional<ExecError> now;
  auto against = [&](const Value& v) { return j.take(cmp::compare(ex::CompareOp::Eq, *needle, v, c), now); };
  switch (in.set.kind) {
    case SK::List:
      for (const ExprId e : in.set.list) {
        auto v = eval(e, row, ctx);
        if (!v) {
          // A failing element waits like a failing `or` operand: a later match still makes the
          // result true.
          if (!j.take(std::unexpected(std::move(v).error()), now)) break;
          continue;
        }
        if (!against(*v)) break;
      }
      break;
    case SK::Collection: {
      auto v = eval(in.set.collection, row, ctx);
      // A failure of the collection itself is returned at once; deferral applies to elements.
      if (!v || v->is_null()) return v;
      if (v->kind() != VK::Collection) {
        return std::unexpected(ExecError::eval("`in` over a " + cmp::type_name(*v) + " value"));
      }
      const auto& items = v->as_collection().items();
      // The whole collection is measured before the first comparison, so one that is too large
      // fails even if its first item would match.
      if (auto ok = check_in_size(items.size(), limit); !ok) return std::unexpected(std::move(ok).error());
      for (const Value& item : items) {
        if (!against(item)) break;
      }
      break;
    }
    case SK::SubPlan: {
      auto op = subplan(in.set.sub, row, ctx);
      if (!op) return std::unexpected(std::move(op).error());
      // `k` counts the rows read so far, and the limit is tested as they arrive. With a limit of 2
      // a third row is an error, unless one of the first two matched and ended the loop.
      for (std::uint64_t k = 1;; ++k) {
        auto r = (*op)->next(ctx);
        if (!r) return std::unexpected(std::move(r).error());
        if (!*r) break;
        if (auto ok = check_in_size(k, limit); !ok) return std::unexpected(std::move(ok).error());
        // The first column is the element; a row without columns counts as null.
        if (!against((*r)->values.empty() ? Value::null() : (*r)->values[0])) break;
      }
      break;
    }
  }
  return j.finish(std::move(now));
}

Result Evaluator::eval_match(ExprId id, const RowCtx& row, ctx::RunCtx& ctx) {
  const ex::Expr& e = expr(id);
  const auto* re = e.get<ex::Regex>();
  const auto* like = e.get<ex::Like>();
  assert((re != nullptr) != (like != nullptr) && "eval_match evaluates Regex and Like expressions");
  auto subject = eval(re ? re->subject : like->input, row, ctx);
  if (!subject) return subject;
  auto pattern = eval(re ? re->pattern : like->pattern, row, ctx);
  if (!pattern) return pattern;
  // Both sides have been evaluated by now, so an error in the pattern wins over a null subject.
  if (subject->is_null() || pattern->is_null()) return Value::null();
  if (subject->kind() != VK::String || pattern->kind() != VK::String) {
    return std::unexpected(ExecError::eval("a pattern match on a non-string"));
  }
  // Borrows from `subject`, which therefore has to stay alive and unmoved until the match is done.
  const std::string_view text = subject->as_string().view();
  if (like != nullptr) {
    const collate::Coll* c = coll(id);
    if (c == nullptr) return std::unexpected(ExecError::eval("like without a collation"));
    return Value::boolean(c->like(text, pattern->as_string().view()));
  }
  // An entry for this expression is used in place of the pattern evaluated above, which then
  // serves just the null and type tests. An entry can also hold an error, and that surfaces here,
  // when a row with two strings reaches the match.
  if (const auto it = prog().regexes.find(id); it != prog().regexes.end()) {
    if (!it->second) return std::unexpected(it->second.error());
    return Value::boolean(it->second->is_match(text));
  }
  auto compiled = ctx.regex(pattern->as_string().view(), re->syntax, re->case_mode);
  if (!compiled) return std::unexpected(std::move(compiled).error());
  return Value::boolean(compiled->is_match(text));
}

Result Evaluator::eval_call(ExprId id, const ex::Call& call, const RowCtx& row, ctx::RunCtx& ctx) {
  std::vector<Value> args;
  args.reserve(call.args.size());
  bool any_null = false;
  for (const ExprId a : call.args) {
    auto v = eval(a, row, ctx);
    if (!v) return v;
    any_null = any_null || v->is_null();
    args.push_back(std::move(*v));
  }
  // A function is not called with a null argument. All arguments are evaluated first, so an error
  // in a later one wins over an earlier null.
  if (any_null) return Value::null();
  return funcs::call(call.func, args, coll(id), ctx.now());
}

Result Evaluator::eval_cast(const ex::Cast& cast, const RowCtx& row, ctx::RunCtx& ctx) {
  auto v = eval(cast.operand, row, ctx);
  if (!v) return v;
  auto out = ir::value::cast(*v, cast.target);
  // A value that can't be converted becomes null, not an error.
  if (!out) return Value::null();
  if (!cast.width) return std::move(*out);
  const ir::types::IntWidth w = *cast.width;
  // The cast yields 64-bit integers, so a narrower target needs this range test. With a width that
  // ends at 127, 127 stays and 128 becomes null.
  if (out->kind() == VK::Int64) return ir::types::contains(w, out->as_int64()) ? std::move(*out) : Value::null();
  if (out->kind() != VK::Collection) return std::move(*out);
  const auto& c = out->as_collection();
  // Works on a copy, since the collection gives read access to its items. Items out of range
  // become null in place, so the length and order stay the same.
  std::vector<Value> items = c.items();
  for (Value& item : items) {
    if (item.kind() == VK::Int64 && !ir::types::contains(w, item.as_int64())) item = Value::null();
  }
  auto rebuilt = ir::value::CollectionValue::make(c.element(), std::move(items));
  if (!rebuilt) return std::unexpected(ExecError::eval(rebuilt.error().message()));
  return Value::collection(std::move(*rebuilt));
}

Result Evaluator::eval_lambda(const ex::Lambda& lambda, const RowCtx& row, ctx::RunCtx& ctx) {
  auto coll_v = eval(lambda.collection, row, ctx);
  // Returns the error or the null as it is: a lambda over a null collection is null, not false or
  // zero.
  if (!coll_v || coll_v->is_null()) return coll_v;
  std::vector<Value> elements;
  if (coll_v->kind() == VK::Collection) {
    // The elements are copied out so that `test` can move each one onto `vars_`.
    elements = coll_v->as_collection().items();
  } else if (coll_v->kind() == VK::Rows) {
    for (const auto& r : coll_v->as_rows()) elements.push_back(Value::row(r));
  } else {
    return std::unexpected(ExecError::eval("lambda over a " + cmp::type_name(*coll_v) + " value"));
  }
  // Without a predicate, count gives the number of elements and the other kinds say whether there
  // are any.
  if (!lambda.binding) {
    if (lambda.kind == ex::LambdaKind::Count) return Value::int64(static_cast<std::int64_t>(elements.size()));
    return Value::boolean(!elements.empty());
  }
  auto test = [&](Value element) {
    // Push and pop frame the predicate on success and on failure alike. A binding left behind
    // would be visible to later expressions, as `eval_field` searches the whole stack. Bindings of
    // enclosing lambdas stay below and can be read by the predicate.
    vars_.emplace_back(lambda.binding->var, std::move(element));
    auto t = truth(lambda.binding->predicate, row, ctx);
    vars_.pop_back();
    return t;
  };
  if (lambda.kind == ex::LambdaKind::Count) {
    std::int64_t n = 0;
    for (Value& el : elements) {
      auto t = test(std::move(el));
      // Counting has no deciding element, so an error is returned at once instead of waiting.
      // Elements with a false or null predicate are not counted.
      if (!t) return std::unexpected(std::move(t).error());
      if (*t == Truth::True) ++n;
    }
    return Value::int64(n);
  }
  // any stops at the first true and all at the first false. Over no elements, any is false and all
  // is true.
  Junction j(lambda.kind == ex::LambdaKind::Any ? Truth::True : Truth::False);
  std::optional<ExecError> now;
  for (Value& el : elements) {
    if (!j.take(test(std::move(el)), now)) break;
  }
  return j.finish(std::move(now));
}

Result Evaluator::eval_subquery(const ex::SubPlan& sub, bool exists, const RowCtx& row, ctx::RunCtx& ctx) {
  auto op = subplan(sub, row, ctx);
  if (!op) return std::unexpected(std::move(op).error());
  auto first = (*op)->next(ctx);
  if (!first) return std::unexpected(std::move(first).error());
  // One row settles existence, so the rest is not pulled and a row of nulls still counts.
  if (exists) return Value::boolean(first->has_value());
  if (!*first) return Value::null();
  // A scalar sub-plan may give at most one row, and asking for a second is how that is checked. No
  // row at all gives null.
  auto second = (*op)->next(ctx);
  if (!second) return std::unexpected(std::move(second).error());
  if (*second) {
    return std::unexpected(
        ExecError::eval("scalar sub-plan " + ir::id::to_string(sub.plan) + " returned more than one row"));
  }
  auto& values = (*first)->values;
  return values.empty() ? Value::null() : std::move(values[0]);
}

// Opens the sub-plan for the current row. A correlated one is opened again for each evaluation
// with its matching leaf rows; an uncorrelated one doesn't depend on the row, so it runs once and
// is then served from the context.
std::expected<ops::OpPtr, ExecError> Evaluator::subplan(const ex::SubPlan& sub, const RowCtx& row, ctx::RunCtx& ctx) {
  if (!sub.correlation.empty()) {
    // The correlation's column numbers refer to one flat outer row, so a pair, or no row at all,
    // can't supply the key.
    if (row.kind != RowCtx::Kind::Row) {
      return std::unexpected(ExecError::unsupported("a correlated sub-plan evaluated over a join's paired row"));
    }
    const auto it = prog().correlations.find(sub.plan);
    if (it == prog().correlations.end()) {
      return std::unexpected(ExecError::internal(sub.plan, "correlation was not prepared"));
    }
    auto rows = correlated_rows(prog(), sub.plan, it->second, *row.row, ctx);
    if (!rows) return std::unexpected(std::move(rows).error());
    // The environment ties the matching positions to the leaf node, so the plan opened below reads
    // those rows in place of the whole leaf.
    const ops::CorrEnv env = ops::CorrEnv{}.with(it->second.leaf, std::move(*rows));
    return ops::open(program_, sub.plan, env, ctx);
  }
  if (const ctx::SharedRows* cached = ctx.cached_subplan(sub.plan)) return ops::rows_op(*cached);
  auto op = ops::open(program_, sub.plan, ops::CorrEnv{}, ctx);
  if (!op) return op;
  const std::string what = "rows of uncorrelated sub-plan " + ir::id::to_string(sub.plan);
  auto rows = std::make_shared<store::TableRows>();
  // Reads to the end even if the caller wants a single row, because later evaluations reuse the
  // complete result.
  while (true) {
    auto r = (*op)->next(ctx);
    if (!r) return std::unexpected(std::move(r).error());
    if (!*r) break;
    // Every row is charged before it is stored, so the context can refuse a result that grows too
    // large.
    if (auto held = ctx.hold(1, what); !held) return std::unexpected(std::move(held).error());
    rows->push_back(std::move((*r)->values));
  }
  ctx::SharedRows shared = std::move(rows);
  // Cached only once complete: a failure above leaves no partial rows for a later evaluation to
  // find. It must also precede the next line, which moves `shared` away.
  ctx.cache_subplan(sub.plan, shared);
  return ops::rows_op(std::move(shared));
}

}  // namespace velid_webdata_residual::eval
