#include "velid-webdata/residual/predicate.h"

#include <cmath>
#include <compare>
#include <cstdint>
#include <optional>
#include <utility>

namespace velid_webdata_residual::predicate {

namespace {

namespace ex = ir::expr;
using cmp::Truth;
using error::ExecError;
using ir::id::ExprId;
using ir::value::Value;

// Deep junctions are left to the evaluator rather than walked recursively here.
constexpr std::size_t kMaxDepth = 64;

using internal::Quick;

Quick quick(bool b) { return b ? Quick::True : Quick::False; }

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
  if (op == Op::NotDistinct || op == Op::Distinct) return Quick::Slow;
  const VK lk = l.kind();
  const VK rk = r.kind();
  if (lk == VK::Null || rk == VK::Null) return Quick::Unknown;
  if (lk == VK::Int64 && rk == VK::Int64) {
    const std::int64_t a = l.as_int64();
    const std::int64_t b = r.as_int64();
    return order(op, a < b ? -1 : a > b ? 1 : 0);
  }
  if ((lk == VK::Double || lk == VK::Int64) && (rk == VK::Double || rk == VK::Int64)) {
    // As `cmp::compare` reads a double against a double or an integer; a
    // NaN's unordered outcomes are left to it.
    const double a = lk == VK::Double ? l.as_double() : static_cast<double>(l.as_int64());
    const double b = rk == VK::Double ? r.as_double() : static_cast<double>(r.as_int64());
    if (std::isnan(a) || std::isnan(b)) return Quick::Slow;
    return order(op, a < b ? -1 : a > b ? 1 : 0);
  }
  if (lk == VK::Date && rk == VK::Date) {
    const auto a = l.as<ir::value::Date>().days;
    const auto b = r.as<ir::value::Date>().days;
    return order(op, a < b ? -1 : a > b ? 1 : 0);
  }
  if (lk != VK::String || rk != VK::String || coll == nullptr) return Quick::Slow;
  const std::string_view a = l.as_string().view();
  const std::string_view b = r.as_string().view();
  if (coll->mode() == ir::collation::CaseMode::Sensitive) {
    // Byte order is code-point order; equality needs no order at all.
    if (op == Op::Eq) return quick(a == b);
    if (op == Op::Ne) return quick(a != b);
    const int c = a.compare(b);
    return order(op, c < 0 ? -1 : c > 0 ? 1 : 0);
  }
  const auto o = coll->compare(a, b);
  return order(op, std::is_lt(o) ? -1 : std::is_gt(o) ? 1 : 0);
}

}  // namespace

Predicate::Predicate(const program::Program& program, ExprId root) {
  root_ = lay_out(program, root, 0);
  const Node& n = nodes_[root_];
  flat_ = n.kind == Node::Kind::Compare;
  if (n.kind == Node::Kind::And || n.kind == Node::Kind::Or) {
    flat_ = true;
    for (const std::size_t c : n.children) flat_ = flat_ && nodes_[c].kind == Node::Kind::Compare;
  }
}

bool Predicate::operand(const program::Program& program, ExprId id, Operand& out) const {
  if (plain(program, id, out)) return true;
  const auto* a = program.plan.arena().get(id).get<ex::Arith>();
  // Division by `divby` gives a double: the evaluator's.
  if (a == nullptr || a->op == ex::ArithOp::DivBy) return false;
  if (!plain(program, a->lhs, out.left) || !plain(program, a->rhs, out.right)) return false;
  out.arith = true;
  out.op = a->op;
  return true;
}

bool Predicate::plain(const program::Program& program, ExprId id, Plain& out) const {
  const ex::Expr& e = program.plan.arena().get(id);
  if (const auto* lit = e.get<ex::Literal>()) {
    out.constant = &lit->value;
    return true;
  }
  if (e.kind() != ex::Expr::Kind::Field) return false;
  if (id.value >= program.paths.size() || !program.paths[id.value]) return false;
  const program::FieldPath& f = *program.paths[id.value];
  using FK = program::FieldPath::Kind;
  if (f.kind == FK::WholeRow || f.kind == FK::VarPath || f.positions.size() != 1) return false;
  out.column = f.positions[0];
  return true;
}

std::size_t Predicate::lay_out(const program::Program& program, ExprId id, std::size_t depth) {
  Node n;
  n.expr = id;
  const ex::Expr& e = program.plan.arena().get(id);
  if (depth < kMaxDepth) {
    if (const auto* c = e.get<ex::Compare>()) {
      Node cmp_node = n;
      if (operand(program, c->lhs, cmp_node.lhs) && operand(program, c->rhs, cmp_node.rhs)) {
        cmp_node.kind = Node::Kind::Compare;
        cmp_node.op = c->op;
        const auto& colls = program.colls;
        cmp_node.coll = id.value < colls.size() && colls[id.value] ? &*colls[id.value] : nullptr;
        n = std::move(cmp_node);
      }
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

const Value* Predicate::value_of(const Operand& o, const std::vector<Value>& row, Value& scratch) {
  const auto held = [&](const Plain& p) -> const Value* {
    if (p.constant != nullptr) return p.constant;
    // A row narrower than its type: the evaluator says so.
    return p.column < row.size() ? &row[p.column] : nullptr;
  };
  if (!o.arith) return held(o);
  const Value* a = held(o.left);
  const Value* b = held(o.right);
  if (a == nullptr || b == nullptr) return nullptr;
  if (a->is_null() || b->is_null()) {
    scratch = Value::null();
    return &scratch;
  }
  if (a->kind() != Value::Kind::Int64 || b->kind() != Value::Kind::Int64) return nullptr;
  const std::int64_t x = a->as_int64();
  const std::int64_t y = b->as_int64();
  std::int64_t r = 0;
  // Overflow and division by zero are the evaluator's to report.
  switch (o.op) {
    case ex::ArithOp::Add:
      if (__builtin_add_overflow(x, y, &r)) return nullptr;
      break;
    case ex::ArithOp::Sub:
      if (__builtin_sub_overflow(x, y, &r)) return nullptr;
      break;
    case ex::ArithOp::Mul:
      if (__builtin_mul_overflow(x, y, &r)) return nullptr;
      break;
    case ex::ArithOp::Div:
    case ex::ArithOp::Mod:
      if (y == 0 || (x == INT64_MIN && y == -1)) return nullptr;
      r = o.op == ex::ArithOp::Div ? x / y : x % y;
      break;
    case ex::ArithOp::DivBy: return nullptr;
  }
  scratch = Value::int64(r);
  return &scratch;
}

Quick Predicate::quick_node(const Node& n, const std::vector<Value>& row) {
  Value l_scratch;
  Value r_scratch;
  const Value* l = value_of(n.lhs, row, l_scratch);
  if (l == nullptr) return Quick::Slow;
  const Value* r = value_of(n.rhs, row, r_scratch);
  if (r == nullptr) return Quick::Slow;
  return quick_compare(n.op, *l, *r, n.coll);
}

std::expected<Truth, ExecError> Predicate::slow_compare(const Node& n, const std::vector<Value>& row,
                                                        eval::Evaluator& ev, ctx::RunCtx& ctx) {
  if (n.lhs.arith || n.rhs.arith || (n.lhs.constant == nullptr && n.lhs.column >= row.size()) ||
      (n.rhs.constant == nullptr && n.rhs.column >= row.size())) {
    return ev.truth(n.expr, eval::RowCtx::of(row), ctx);
  }
  const Value& l = n.lhs.constant ? *n.lhs.constant : row[n.lhs.column];
  const Value& r = n.rhs.constant ? *n.rhs.constant : row[n.rhs.column];
  return cmp::compare(n.op, l, r, n.coll);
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
    if (n.kind == Node::Kind::Compare) {
      const Quick q = quick_node(n, row);
      if (q != Quick::Slow) return q == Quick::True ? Truth::True : q == Quick::False ? Truth::False : Truth::Unknown;
    } else {
      bool undecided = true;
      for (const std::size_t child : n.children) {
        undecided = one(nodes_[child]);
        if (!undecided) break;
      }
      if (!slow) {
        if (!undecided) return decides;
        if (unknown) return Truth::Unknown;
        return decides == Truth::True ? Truth::False : Truth::True;
      }
    }
  }
  return test_node(root_, row, ev, ctx);
}

std::expected<Truth, ExecError> Predicate::test_node(std::size_t at, const std::vector<Value>& row, eval::Evaluator& ev,
                                                     ctx::RunCtx& ctx) const {
  const Node& n = nodes_[at];
  switch (n.kind) {
    case Node::Kind::Compare: {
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
        if (const Node& c = nodes_[child]; c.kind == Node::Kind::Compare) {
          const Quick q = quick_node(c, row);
          if (q == Quick::Unknown) {
            unknown = true;
            continue;
          }
          if (q != Quick::Slow) {
            if ((q == Quick::True) == (decides == Truth::True)) return decides;
            continue;
          }
        }
        auto t = test_node(child, row, ev, ctx);
        if (!t) {
          if (auto now = eval::absorb(deferred, std::move(t).error())) return std::unexpected(std::move(*now));
          continue;
        }
        if (*t == decides) return decides;
        if (*t == Truth::Unknown) unknown = true;
      }
      if (deferred) return std::unexpected(std::move(*deferred));
      if (unknown) return Truth::Unknown;
      return decides == Truth::True ? Truth::False : Truth::True;
    }
    case Node::Kind::Other: break;
  }
  return ev.truth(n.expr, eval::RowCtx::of(row), ctx);
}

}  // namespace velid_webdata_residual::predicate
