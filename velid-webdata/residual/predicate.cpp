/*
 * Turns a filter expression into a small tree of nodes once, then tests rows against it without
 * walking the expression again for the common comparisons. Construction lays out children before
 * parents and notes whether the root is one comparison or a flat junction of them. test tries the
 * flat case with the quick functions, where Slow means that no answer was reached; test_node then
 * walks the tree and falls back to cmp::compare or the evaluator, which also report errors. The
 * nodes point to literals and collations inside the program, so the program has to outlive the
 * predicate.
 */
#include "velid-webdata/residual/predicate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <compare>
#include <cstdint>
#include <optional>
#include <utility>

#include "velid-webdata/ir/collation.h"

namespace velid_webdata_residual::predicate {

namespace {

namespace ex = ir::expr;
using cmp::Truth;
using error::ExecError;
using ir::id::ExprId;
using ir::value::Value;

// Deep junctions are left to the evaluator rather than walked recursively here.
constexpr std::size_t kMaxDepth = 64;

using internal::Num;
using internal::Quick;

Quick quick(bool b) { return b ? Quick::True : Quick::False; }

// Turns the sign of a three-way comparison into the answer for op. Operators that a sign does not
// settle here, such as Distinct, come out as Slow.
Quick order(ex::CompareOp op, int c) {
  using Op = ex::CompareOp;
  switch (op) {
    case Op::Eq: return quick(c == 0);
    case Op::Ne: return quick(c != 0);
    case Op::Lt: return quick(c < 0);
    case Op::Le: return quick(c <= 0);
    case Op::Gt: return quick(c > 0);
    case Op::Ge: return quick(c >= 0);
    default: break;
  }
  return Quick::Slow;
}

// The commonest cases of `cmp::compare` (integers, doubles, dates, texts
// under a collation, a null operand of an ordering comparison), with the same
// outcomes.
Quick quick_compare(ex::CompareOp op, const Value& l, const Value& r, const collate::Coll* coll) {
  using Op = ex::CompareOp;
  using VK = Value::Kind;
  if (op == Op::NotDistinct || op == Op::Distinct) {
    const bool same = op == Op::NotDistinct;
    const bool ln = l.is_null();
    const bool rn = r.is_null();
    // These two operators have an answer for nulls. Null against null is True for NotDistinct and
    // False for Distinct; null against 5 is the reverse.
    if (ln || rn) return quick((ln && rn) == same);
    const Quick eq = quick_compare(Op::Eq, l, r, coll);
    if (eq != Quick::True && eq != Quick::False) return Quick::Slow;
    return quick((eq == Quick::True) == same);
  }
  const VK lk = l.kind();
  const VK rk = r.kind();
  // Null against anything is unknown for the remaining operators, whatever the kind of the other
  // side.
  if (lk == VK::Null || rk == VK::Null) return Quick::Unknown;
  if (lk == VK::Int64 && rk == VK::Int64) {
    const std::int64_t a = l.as_int64();
    const std::int64_t b = r.as_int64();
    return order(op, a < b ? -1 : a > b ? 1 : 0);
  }
  // Two integers were compared exactly above, so at least one side is a double here.
  if ((lk == VK::Double || lk == VK::Int64) && (rk == VK::Double || rk == VK::Int64)) {
    // As `cmp::compare` reads a double against a double or an integer; a
    // NaN's unordered outcomes are left to it.
    const double a = lk == VK::Double ? l.as_double() : static_cast<double>(l.as_int64());
    const double b = rk == VK::Double ? r.as_double() : static_cast<double>(r.as_int64());
    // A NaN is neither less nor greater, so the expression below would yield 0 and call it equal.
    if (std::isnan(a) || std::isnan(b)) return Quick::Slow;
    return order(op, a < b ? -1 : a > b ? 1 : 0);
  }
  if (lk == VK::Date && rk == VK::Date) {
    const auto a = l.as<ir::value::Date>().days;
    const auto b = r.as<ir::value::Date>().days;
    return order(op, a < b ? -1 : a > b ? 1 : 0);
  }
  // Texts need a collation to be compared; without one, and for the kinds not treated above, no
  // answer is given here.
  if (lk != VK::String || rk != VK::String || coll == nullptr) return Quick::Slow;
  const std::string_view a = l.as_string().view();
  const std::string_view b = r.as_string().view();
  if (coll->mode() == ir::collation::CaseMode::Sensitive) {
    // Byte order is code-point order; equality needs no order at all.
    if (op == Op::Eq) return quick(a == b);
    if (op == Op::Ne) return quick(a != b);
    const int c = a.compare(b);
    // Reduced to its sign, the form that order is given throughout.
    return order(op, c < 0 ? -1 : c > 0 ? 1 : 0);
  }
  const auto o = coll->compare(a, b);
  return order(op, std::is_lt(o) ? -1 : std::is_gt(o) ? 1 : 0);
}

}  // namespace

Predicate::Predicate(const program::Program& program, ExprId root) {
  root_ = lay_out(program, root, 0);
  // Taken after lay_out has returned: nodes_ grows while the tree is being laid out, and a
  // reference held across that could dangle.
  const Node& n = nodes_[root_];
  flat_ = decided_here(n);
  if (n.kind == Node::Kind::And || n.kind == Node::Kind::Or) {
    flat_ = true;
    // One child that needs more than a quick comparison, such as a nested junction, makes the
    // whole predicate take the general walk.
    for (const std::size_t c : n.children) flat_ = flat_ && decided_here(nodes_[c]);
  }
}

// Tries the cheapest form first: a literal or column, then tolower of one, then integer
// arithmetic. On failure out may be partly filled, so the caller has to discard it, as
// lay_out_leaf does with its local node.
bool Predicate::operand(const program::Program& program, ExprId id, Operand& out) const {
  if (plain(program, id, out)) return true;
  if (const auto* call = program.plan->arena().get(id).get<ex::Call>();
      call != nullptr && call->func == ex::Func::ToLower && call->args.size() == 1) {
    if (!plain(program, call->args[0], out)) return false;
    out.lower = true;
    return true;
  }
  if (!arith_steps(program, id, out.steps)) return false;
  out.arith = true;
  return true;
}

// Writes the expression in postfix order, operands before their operation: a * 2 + b becomes a, 2,
// Mul, b, Add. The size is checked before each push, so there are never more than kMaxSteps steps,
// and the fixed stack in num_of is large enough for them.
bool Predicate::arith_steps(const program::Program& program, ExprId id, std::vector<Step>& steps) const {
  if (steps.size() >= kMaxSteps) return false;
  Plain leaf;
  if (plain(program, id, leaf)) {
    steps.push_back({false, ex::ArithOp::Add, leaf});
    return true;
  }
  const auto* a = program.plan->arena().get(id).get<ex::Arith>();
  // Division by `divby` gives a double: the evaluator's.
  if (a == nullptr || a->op == ex::ArithOp::DivBy) return false;
  if (!arith_steps(program, a->lhs, steps) || !arith_steps(program, a->rhs, steps)) return false;
  // Checked again, because the two operands may have used up the remaining room.
  if (steps.size() >= kMaxSteps) return false;
  steps.push_back({true, a->op, {}});
  return true;
}

bool Predicate::plain(const program::Program& program, ExprId id, Plain& out) const {
  const ex::Expr& e = program.plan->arena().get(id);
  if (const auto* lit = e.get<ex::Literal>()) {
    // Points at the literal inside the plan; nothing is copied.
    out.constant = &lit->value;
    return true;
  }
  if (e.kind() != ex::Expr::Kind::Field) return false;
  if (id.value >= program.paths.size() || !program.paths[id.value]) return false;
  const program::FieldPath& f = *program.paths[id.value];
  using FK = program::FieldPath::Kind;
  // Only a path of a single position can be read straight from the row; longer paths, whole rows
  // and variables are the evaluator's.
  if (f.kind == FK::WholeRow || f.kind == FK::VarPath || f.positions.size() != 1) return false;
  out.column = f.positions[0];
  return true;
}

// Fills a local node and assigns it to n only on success, so a refused expression leaves n as it
// was and lay_out can try another form.
bool Predicate::lay_out_leaf(const program::Program& program, ExprId id, Node& n) const {
  const ex::Expr& e = program.plan->arena().get(id);
  const auto& colls = program.colls;
  // Looked up by the comparison's own id. Under an IsTrue wrapper this is the operand's id, not
  // that of the wrapper.
  const collate::Coll* coll = id.value < colls.size() && colls[id.value] ? &*colls[id.value] : nullptr;
  Node leaf;
  if (const auto* c = e.get<ex::Compare>()) {
    if (!operand(program, c->lhs, leaf.lhs) || !operand(program, c->rhs, leaf.rhs)) return false;
    // One lower-cased side, against a plain one.
    if ((leaf.lhs.lower && (leaf.rhs.lower || leaf.rhs.arith)) || (leaf.rhs.lower && leaf.lhs.arith)) return false;
    leaf.kind = Node::Kind::Compare;
    leaf.op = c->op;
  } else if (const auto* call = e.get<ex::Call>(); call != nullptr && call->func == ex::Func::Contains) {
    if (call->args.size() != 2 || !plain(program, call->args[0], leaf.lhs) ||
        !plain(program, call->args[1], leaf.rhs)) {
      return false;
    }
    leaf.kind = Node::Kind::Contains;
  } else {
    return false;
  }
  leaf.coll = coll;
  // n.expr may be the IsTrue wrapper around this comparison. It is kept, so that a fallback to the
  // evaluator computes the wrapper as well.
  leaf.expr = n.expr;
  n = std::move(leaf);
  return true;
}

// Returns an index, not a reference, since later pushes can move the nodes. A node that fits no
// form, or lies at depth kMaxDepth or below, keeps the kind Other, and the evaluator computes its
// whole subtree.
std::size_t Predicate::lay_out(const program::Program& program, ExprId id, std::size_t depth) {
  Node n;
  n.expr = id;
  const ex::Expr& e = program.plan->arena().get(id);
  if (depth < kMaxDepth && !lay_out_leaf(program, id, n)) {
    if (const auto* t = e.get<ex::IsTrue>()) {
      // Only IsTrue directly over a comparison or Contains is taken in; over a junction the node
      // stays Other. The flag is set after the call because lay_out_leaf replaces the whole node.
      if (lay_out_leaf(program, t->operand, n)) n.is_true = true;
    } else if (e.kind() == ex::Expr::Kind::And || e.kind() == ex::Expr::Kind::Or) {
      const bool is_and = e.kind() == ex::Expr::Kind::And;
      const auto& operands = is_and ? e.get<ex::And>()->operands : e.get<ex::Or>()->operands;
      n.kind = is_and ? Node::Kind::And : Node::Kind::Or;
      for (const ExprId op : operands) n.children.push_back(lay_out(program, op, depth + 1));
    }
  }
  if (n.kind != Node::Kind::Other) ++laid_out_;
  nodes_.push_back(std::move(n));
  return nodes_.size() - 1;
}

// Lists the columns that comparisons with a collation read directly, each once, in the order first
// met. Literals and arithmetic name no single column and are passed over.
std::vector<std::size_t> Predicate::text_columns() const {
  std::vector<std::size_t> out;
  auto add = [&](const Operand& o) {
    if (o.constant != nullptr || o.arith) return;
    if (std::find(out.begin(), out.end(), o.column) == out.end()) out.push_back(o.column);
  };
  for (const Node& n : nodes_) {
    if (!decided_here(n) || n.coll == nullptr) continue;
    add(n.lhs);
    add(n.rhs);
  }
  return out;
}

// out is written only when the result is Num::Int, so callers must look at the result before they
// read it.
Num Predicate::num_of(const Operand& o, const std::vector<Value>& row, std::int64_t& out) {
  if (!o.arith) {
    const Value* v = held(o, row);
    if (v == nullptr) return Num::Slow;
    if (v->is_null()) return Num::Null;
    if (v->kind() != Value::Kind::Int64) return Num::Slow;
    out = v->as_int64();
    return Num::Int;
  }
  // As the evaluator: both sides of each operation are computed, then a null
  // side makes it null. Overflow, division by zero and other kinds are the
  // evaluator's to report.
  struct Slot {
    bool null;
    std::int64_t v;
  };
  // Written before each read: left uninitialised.
  std::array<Slot, kMaxSteps> stack;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  std::size_t top = 0;
  // Runs the postfix steps. With a = 3 and b = 4, a * 2 + b leaves 3, then 3 2, then 6, then 6 4,
  // and finally 10 on the stack.
  for (const Step& s : o.steps) {
    if (!s.is_op) {
      const Value* v = held(s.leaf, row);
      if (v == nullptr) return Num::Slow;
      if (v->is_null()) {
        stack[top++] = Slot{true, 0};
        continue;
      }
      if (v->kind() != Value::Kind::Int64) return Num::Slow;
      stack[top++] = Slot{false, v->as_int64()};
      continue;
    }
    // The right side was pushed last and comes off first; swapping the two would turn 10 - 3 into
    // 3 - 10.
    const Slot y = stack[--top];
    const Slot x = stack[--top];
    // Tested before the operation, so null / 0 is null here and does not count as a division by
    // zero.
    if (x.null || y.null) {
      stack[top++] = Slot{true, 0};
      continue;
    }
    std::int64_t r = 0;
    switch (s.op) {
      case ex::ArithOp::Add:
        if (__builtin_add_overflow(x.v, y.v, &r)) return Num::Slow;
        break;
      case ex::ArithOp::Sub:
        if (__builtin_sub_overflow(x.v, y.v, &r)) return Num::Slow;
        break;
      case ex::ArithOp::Mul:
        if (__builtin_mul_overflow(x.v, y.v, &r)) return Num::Slow;
        break;
      case ex::ArithOp::Div:
      case ex::ArithOp::Mod:
        // INT64_MIN / -1 does not fit in 64 bits, and C++ leaves both the quotient and the
        // remainder undefined in that case.
        if (y.v == 0 || (x.v == INT64_MIN && y.v == -1)) return Num::Slow;
        r = s.op == ex::ArithOp::Div ? x.v / y.v : x.v % y.v;
        break;
      case ex::ArithOp::DivBy: return Num::Slow;
    }
    stack[top++] = Slot{false, r};
  }
  // Each operation takes two slots and leaves one, so a complete expression ends with just the
  // first slot in use.
  if (stack[0].null) return Num::Null;
  out = stack[0].v;
  return Num::Int;
}

// The result points either at the literal or row value or at scratch, so scratch has to stay alive
// as long as the pointer is used. A null pointer means Slow; a null value comes back as a pointer
// to a null Value.
const Value* Predicate::value_of(const Operand& o, const std::vector<Value>& row, Value& scratch) {
  if (!o.arith) return held(o, row);
  std::int64_t v = 0;
  switch (num_of(o, row, v)) {
    case Num::Int: scratch = Value::int64(v); return &scratch;
    case Num::Null: scratch = Value::null(); return &scratch;
    case Num::Slow: break;
  }
  return nullptr;
}

// Compares the two sides as plain integers without building a Value for either. A side that is
// neither an integer nor null gives Slow, and quick_node then tries again with values.
Quick Predicate::quick_ints(const Node& n, const std::vector<Value>& row) {
  using Op = ex::CompareOp;
  std::int64_t l = 0;
  std::int64_t r = 0;
  const Num ln = num_of(n.lhs, row, l);
  if (ln == Num::Slow) return Quick::Slow;
  const Num rn = num_of(n.rhs, row, r);
  if (rn == Num::Slow) return Quick::Slow;
  // As `quick_compare` decides two integers or nulls.
  if (n.op == Op::NotDistinct || n.op == Op::Distinct) {
    const bool same = n.op == Op::NotDistinct;
    if (ln == Num::Null || rn == Num::Null) return quick((ln == Num::Null && rn == Num::Null) == same);
    return quick((l == r) == same);
  }
  if (ln == Num::Null || rn == Num::Null) return Quick::Unknown;
  return order(n.op, l < r ? -1 : l > r ? 1 : 0);
}

Quick Predicate::quick_node(const Node& n, const std::vector<Value>& row) {
  Quick q = Quick::Slow;
  if (n.kind == Node::Kind::Contains) {
    q = quick_contains(n, row);
  } else if (n.lhs.lower || n.rhs.lower) {
    q = quick_lowered(n, row);
  } else {
    // Integer arithmetic is compared on integers; a side that is not one (a
    // double against the arithmetic, say) is compared as a value.
    if (n.lhs.arith || n.rhs.arith) q = quick_ints(n, row);
    // Taken for plain operands and after quick_ints gave up. For a + 1 > 2.5 with a = 2,
    // quick_ints stops at the double, and here 3 is compared with 2.5. If the arithmetic itself
    // overflowed, value_of returns a null pointer and the answer stays Slow.
    if (q == Quick::Slow) {
      Value l_scratch;
      Value r_scratch;
      const Value* l = value_of(n.lhs, row, l_scratch);
      if (l == nullptr) return Quick::Slow;
      const Value* r = value_of(n.rhs, row, r_scratch);
      if (r == nullptr) return Quick::Slow;
      q = quick_compare(n.op, *l, *r, n.coll);
    }
  }
  // IsTrue turns unknown into false. Slow must pass through unchanged, as it is not a truth value.
  return n.is_true && q == Quick::Unknown ? Quick::False : q;
}

// lay_out_leaf lets through at most one lower-cased side, and never one against arithmetic, so the
// other side is a plain value.
Quick Predicate::quick_lowered(const Node& n, const std::vector<Value>& row) {
  using Op = ex::CompareOp;
  const bool left = n.lhs.lower;
  const Plain& lowered = left ? n.lhs : n.rhs;
  const Plain& other = left ? n.rhs : n.lhs;
  const Value* a = held(lowered, row);
  const Value* b = held(other, row);
  if (a == nullptr || b == nullptr) return Quick::Slow;
  const bool an = a->is_null();
  const bool bn = b->is_null();
  // A null argument makes `tolower` null; a text of another kind is the
  // evaluator's to refuse.
  if (!an && a->kind() != Value::Kind::String) return Quick::Slow;
  if (an || bn) {
    if (n.op == Op::NotDistinct || n.op == Op::Distinct) return quick((an && bn) == (n.op == Op::NotDistinct));
    return Quick::Unknown;
  }
  // Any other case mode could treat the lowered text differently from the byte order used below,
  // so those collations are left to the evaluator.
  if (b->kind() != Value::Kind::String || n.coll == nullptr || n.coll->mode() != ir::collation::CaseMode::Sensitive) {
    return Quick::Slow;
  }
  // Unicode lower-casing, as `tolower` does it, only as far as the first
  // difference; bytes in code-point order.
  int c = ir::collation::fold_order(ir::collation::CaseMode::Insensitive, a->as_string().view(), b->as_string().view());
  // c orders the lowered side against the other one. When the lowered side is on the right the
  // sign has to turn: for 'a' < tolower('B'), c is positive for 'b' against 'a', and its negation
  // makes Lt true.
  if (!left) c = -c;
  if (n.op == Op::NotDistinct) return quick(c == 0);
  if (n.op == Op::Distinct) return quick(c != 0);
  return order(n.op, c);
}

// The first argument is the text searched and the second the text looked for. A null in either
// gives unknown, even if the other is not a text.
Quick Predicate::quick_contains(const Node& n, const std::vector<Value>& row) {
  const Value* a = held(n.lhs, row);
  const Value* b = held(n.rhs, row);
  if (a == nullptr || b == nullptr) return Quick::Slow;
  if (a->is_null() || b->is_null()) return Quick::Unknown;
  if (a->kind() != Value::Kind::String || b->kind() != Value::Kind::String || n.coll == nullptr) return Quick::Slow;
  return quick(n.coll->contains(a->as_string().view(), b->as_string().view()));
}

// Called when the quick path gave no answer. Two plain operands go straight to cmp::compare;
// Contains, lower-casing, arithmetic and columns beyond the row's end go to the evaluator.
std::expected<Truth, ExecError> Predicate::slow_compare(const Node& n, const std::vector<Value>& row,
                                                        eval::Evaluator& ev, ctx::RunCtx& ctx) {
  if (n.kind != Node::Kind::Compare || n.lhs.arith || n.rhs.arith || n.lhs.lower || n.rhs.lower ||
      (n.lhs.constant == nullptr && n.lhs.column >= row.size()) ||
      (n.rhs.constant == nullptr && n.rhs.column >= row.size())) {
    return ev.truth(n.expr, eval::RowCtx::of(row), ctx);
  }
  const Value& l = n.lhs.constant ? *n.lhs.constant : row[n.lhs.column];
  const Value& r = n.rhs.constant ? *n.rhs.constant : row[n.rhs.column];
  auto t = cmp::compare(n.op, l, r, n.coll);
  // cmp::compare sees the bare comparison, so IsTrue is applied here. The evaluator call above
  // needs no such step, because n.expr includes the wrapper.
  if (t && n.is_true && *t == Truth::Unknown) return Truth::False;
  return t;
}

std::expected<Truth, ExecError> Predicate::test(const std::vector<Value>& row, eval::Evaluator& ev,
                                                ctx::RunCtx& ctx) const {
  const Node& n = nodes_[root_];
  if (flat_) {
    // A junction of laid-out comparisons (or one comparison) decided here
    // whole; any comparison that is not takes the general walk from the
    // start, which, having nothing to undo, gives the same outcome.
    const Truth decides = n.kind == Node::Kind::Or ? Truth::True : Truth::False;
    bool unknown = false;
    bool slow = false;
    // Returns whether to go on to the next child. It stops at the deciding truth and at a slow
    // child; slow tells the two apart afterwards.
    const auto one = [&](const Node& c) {
      const Quick q = quick_node(c, row);
      if (q == Quick::Slow) {
        slow = true;
        return false;
      }
      if (q == Quick::Unknown) {
        unknown = true;
        return true;
      }
      return (q == Quick::True) != (decides == Truth::True);
    };
    // The root is a single comparison. If it is slow, control falls through to the general walk at
    // the end.
    if (decided_here(n)) {
      const Quick q = quick_node(n, row);
      if (q != Quick::Slow) return q == Quick::True ? Truth::True : q == Quick::False ? Truth::False : Truth::Unknown;
    } else {
      bool undecided = true;
      for (const std::size_t child : n.children) {
        undecided = one(nodes_[child]);
        if (!undecided) break;
      }
      // An And over true, unknown, false stops at the third child and is False; over true, unknown
      // it is Unknown; over true, true it is True. An And without children is True and an Or
      // without children False.
      if (!slow) {
        if (!undecided) return decides;
        if (unknown) return Truth::Unknown;
        return decides == Truth::True ? Truth::False : Truth::True;
      }
    }
  }
  return test_node(root_, row, ev, ctx);
}

// Computes one node and, for junctions, its children by recursion. Unlike the flat case in test,
// it can report errors, because slow nodes reach cmp::compare or the evaluator.
std::expected<Truth, ExecError> Predicate::test_node(std::size_t at, const std::vector<Value>& row, eval::Evaluator& ev,
                                                     ctx::RunCtx& ctx) const {
  const Node& n = nodes_[at];
  switch (n.kind) {
    case Node::Kind::Compare:
    case Node::Kind::Contains: {
      switch (quick_node(n, row)) {
        case Quick::False: return Truth::False;
        case Quick::Unknown: return Truth::Unknown;
        case Quick::True: return Truth::True;
        case Quick::Slow: break;
      }
      return slow_compare(n, row, ev, ctx);
    }
    case Node::Kind::And:
    case Node::Kind::Or: {
      // Three-valued, as the evaluator's junctions: the deciding truth ends
      // the walk, errors wait unless they may not, and nulls make an
      // undecided result unknown.
      const Truth decides = n.kind == Node::Kind::And ? Truth::False : Truth::True;
      bool unknown = false;
      std::optional<ExecError> deferred;
      for (const std::size_t child : n.children) {
        // A laid-out comparison decided here needs no call.
        if (const Node& c = nodes_[child]; decided_here(c)) {
          const Quick q = quick_node(c, row);
          if (q == Quick::Unknown) {
            unknown = true;
            continue;
          }
          if (q != Quick::Slow) {
            // Returning here drops a deferred error as well: in an And, a false child wins over an
            // earlier child whose error could wait.
            if ((q == Quick::True) == (decides == Truth::True)) return decides;
            continue;
          }
        }
        auto t = test_node(child, row, ev, ctx);
        if (!t) {
          // absorb either keeps the error in deferred, and the walk goes on, or hands back one
          // that must be raised at once.
          if (auto now = eval::absorb(deferred, std::move(t).error())) return std::unexpected(std::move(*now));
          continue;
        }
        if (*t == decides) return decides;
        if (*t == Truth::Unknown) unknown = true;
      }
      // An error that no deciding child has overruled comes before an unknown result.
      if (deferred) return std::unexpected(std::move(*deferred));
      if (unknown) return Truth::Unknown;
      return decides == Truth::True ? Truth::False : Truth::True;
    }
    case Node::Kind::Other: break;
  }
  // Reached by the nodes that were not laid out; the evaluator computes the original expression
  // for the row.
  return ev.truth(n.expr, eval::RowCtx::of(row), ctx);
}

}  // namespace velid_webdata_residual::predicate
