#include "velid-webdata/residual/predicate.h"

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

Truth of(bool b) { return b ? Truth::True : Truth::False; }

// `cmp::compare` with the two commonest cases first: integers, and texts
// under a collation. The outcomes are the same.
std::expected<Truth, ExecError> compare_values(ex::CompareOp op, const Value& l, const Value& r,
                                               const collate::Coll* coll) {
  using Op = ex::CompareOp;
  using VK = Value::Kind;
  if (op == Op::NotDistinct || op == Op::Distinct) return cmp::compare(op, l, r, coll);
  int c = 0;
  if (l.kind() == VK::Int64 && r.kind() == VK::Int64) {
    const std::int64_t a = l.as_int64();
    const std::int64_t b = r.as_int64();
    c = a < b ? -1 : a > b ? 1 : 0;
  } else if (l.kind() == VK::String && r.kind() == VK::String && coll != nullptr) {
    const auto o = coll->compare(l.as_string().view(), r.as_string().view());
    c = o < 0 ? -1 : o > 0 ? 1 : 0;
  } else {
    return cmp::compare(op, l, r, coll);
  }
  switch (op) {
    case Op::Eq: return of(c == 0);
    case Op::Ne: return of(c != 0);
    case Op::Lt: return of(c < 0);
    case Op::Le: return of(c <= 0);
    case Op::Gt: return of(c > 0);
    case Op::Ge: return of(c >= 0);
    default: break;
  }
  return cmp::compare(op, l, r, coll);
}

}  // namespace

Predicate::Predicate(const program::Program& program, ExprId root) { root_ = lay_out(program, root, 0); }

bool Predicate::operand(const program::Program& program, ExprId id, Operand& out) const {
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

std::expected<Truth, ExecError> Predicate::test(const std::vector<Value>& row, eval::Evaluator& ev,
                                                ctx::RunCtx& ctx) const {
  return test_node(root_, row, ev, ctx);
}

std::expected<Truth, ExecError> Predicate::test_node(std::size_t at, const std::vector<Value>& row,
                                                     eval::Evaluator& ev, ctx::RunCtx& ctx) const {
  const Node& n = nodes_[at];
  switch (n.kind) {
    case Node::Kind::Compare: {
      const Value* l = n.lhs.constant;
      if (l == nullptr) {
        // A row narrower than its type: the evaluator says so.
        if (n.lhs.column >= row.size()) break;
        l = &row[n.lhs.column];
      }
      const Value* r = n.rhs.constant;
      if (r == nullptr) {
        if (n.rhs.column >= row.size()) break;
        r = &row[n.rhs.column];
      }
      return compare_values(n.op, *l, *r, n.coll);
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
