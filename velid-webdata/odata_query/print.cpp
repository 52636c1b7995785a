/*
 * Writes an expression tree as OData text by walking it recursively and appending to one string.
 * Printer::expr picks the node overload for a node and passes down the binding level its
 * surroundings require, from which the overload decides whether it needs parentheses. The first
 * construct that can't be written ends the walk with a refusal, which is handed up unchanged, and
 * to_odata then drops the partial text. The one piece of state that changes with scope is
 * count_var_, which decides how paths are spelled inside a `$count` filter.
 */
#include "velid-webdata/odata_query/print.h"

#include <string_view>
#include <variant>

#include "velid-webdata/ir/expr.h"

namespace velid_webdata_odata_query::print {
namespace {

namespace ir = velid_webdata_ir;
namespace ex = ir::expr;
using ir::id::ExprId;
using ir::id::VarId;
using Refusal = std::unexpected<std::string>;
using Done = std::expected<void, std::string>;

// Precedence levels: higher binds tighter.
constexpr int kOr = 1;
constexpr int kAnd = 2;
constexpr int kEquality = 3;
constexpr int kOrdering = 4;
constexpr int kAdditive = 5;
constexpr int kMultiplicative = 6;
constexpr int kUnary = 7;
constexpr int kInHas = 9;

// Absent or not yet bound: the parser writes these itself.
bool printable(const std::optional<ir::collation::Collation>& c) {
  return !c || c->kind == ir::collation::Collation::Kind::Unresolved;
}

bool is_ordering(ex::CompareOp op) {
  return op == ex::CompareOp::Lt || op == ex::CompareOp::Le || op == ex::CompareOp::Gt || op == ex::CompareOp::Ge;
}

// Keeps references to the arena and the output, so both must outlive the printer. Text is appended
// as the walk goes, and a refusal leaves what was already written in the output.
class Printer {
 public:
  Printer(const ir::arena::ExprArena& arena, std::string& out) : arena_(arena), out_(out) {}

  // `required` is the loosest level that may stand here without parentheses. Places that are
  // already delimited, such as call arguments, pass 0, which is below all the named levels and so
  // never wraps.
  Done expr(ExprId id, int required) {
    const ex::Expr& e = arena_.get(id);
    return std::visit([&](const auto& n) { return node(n, required); }, e.node);
  }

 private:
  // A failing inner part returns before the closing parenthesis is written, so the output is of
  // use only on success.
  template <class F>
  Done paren(bool wrap, F&& inner) {
    if (wrap) out_ += '(';
    if (auto r = inner(); !r) return r;
    if (wrap) out_ += ')';
    return {};
  }

  // The left side may be of the same level and the right side usually has to bind tighter, which
  // keeps the grouping of the tree. For subtraction (level 5, right level 6), `(a sub b) sub c`
  // prints as `a sub b sub c`, while `a sub (b sub c)` keeps its parentheses because 6 > 5.
  Done binary(ExprId lhs, std::string_view keyword, ExprId rhs, int level, int right_level, int required) {
    return paren(required > level, [&]() -> Done {
      if (auto r = expr(lhs, level); !r) return r;
      out_ += ' ';
      out_ += keyword;
      out_ += ' ';
      return expr(rhs, right_level);
    });
  }

  Done joined(const std::vector<ExprId>& ids, std::string_view sep, int level) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i > 0) out_ += sep;
      if (auto r = expr(ids[i], level); !r) return r;
    }
    return {};
  }

  Done call(std::string_view name, const std::vector<ExprId>& args) {
    out_ += name;
    out_ += '(';
    if (auto r = joined(args, ", ", 0); !r) return r;
    out_ += ')';
    return {};
  }

  Done node(const ex::Literal& n, int /*required*/) { return literal(n.value, out_); }

  Done node(const ex::Field& n, int /*required*/) {
    auto segments = [&] {
      for (std::size_t i = 0; i < n.path.size(); ++i) {
        if (i > 0) out_ += '/';
        out_ += n.path[i].view();
      }
    };
    if (n.var) {
      // The variable of the enclosing `$count` filter has no name in the text: its members print
      // as a bare path, and the variable itself as `$this`.
      if (count_var_ && *count_var_ == *n.var) {
        if (n.path.empty()) {
          out_ += "$this";
        } else {
          segments();
        }
        return {};
      }
      // Any other variable prints by name: `x/Price`, or just `x` when the path is empty.
      out_ += arena_.var(*n.var).name.view();
      if (!n.path.empty()) out_ += '/';
      segments();
      return {};
    }
    // Inside a `$count` filter a bare path means the counted item, so a path of the current entity
    // needs `$it/` in front. Outside one the path stands alone, and `$it` is written only when
    // there is no path.
    if (count_var_) {
      out_ += "$it";
      if (!n.path.empty()) out_ += '/';
      segments();
    } else if (n.path.empty()) {
      out_ += "$it";
    } else {
      segments();
    }
    return {};
  }

  Done node(const ex::Compare& n, int required) {
    if (!printable(n.collation)) return Refusal("a collation");
    if (is_ordering(n.op)) return Refusal("a bare ordering comparison (the parser wraps it in istrue)");
    // The parser reads eq and ne null-safe; a comparison that drops nulls
    // would read back with another meaning.
    if (n.op == ex::CompareOp::Eq || n.op == ex::CompareOp::Ne) {
      return Refusal("an equality that is not null-safe (it would read back null-safe)");
    }
    // The orderings, Eq and Ne are gone by now, so what is left is the null-safe pair: NotDistinct
    // prints `eq` and the other `ne`.
    return binary(n.lhs, n.op == ex::CompareOp::NotDistinct ? "eq" : "ne", n.rhs, kEquality, kEquality + 1, required);
  }

  // The wrapper leaves no trace in the text, because the parser puts it back around an ordering
  // comparison or an `in`. The operand is printed from here and not through expr(), since its own
  // node overload would refuse it.
  Done node(const ex::IsTrue& n, int required) {
    const ex::Expr& inner = arena_.get(n.operand);
    if (const auto* c = inner.get<ex::Compare>()) {
      if (!printable(c->collation)) return Refusal("a collation");
      if (!is_ordering(c->op)) return Refusal("istrue over equality");
      return binary(c->lhs, ex::keyword(c->op), c->rhs, kOrdering, kOrdering + 1, required);
    }
    if (const auto* in = inner.get<ex::In>()) {
      if (!printable(in->collation)) return Refusal("a collation");
      return in_form(*in, required);
    }
    return Refusal("istrue over something other than an ordering comparison or `in`");
  }

  Done in_form(const ex::In& n, int required) {
    // Subject and collection are held to the level of `in` itself, so a looser subject is wrapped:
    // `(a add 1) in (1, 2)`.
    return paren(required > kInHas, [&]() -> Done {
      if (auto r = expr(n.subject, kInHas); !r) return r;
      out_ += " in ";
      switch (n.set.kind) {
        case ex::InSet::Kind::List: return in_list(n.set.list);
        case ex::InSet::Kind::Collection: return expr(n.set.collection, kInHas);
        case ex::InSet::Kind::SubPlan: return Refusal("an `in` over a sub-plan");
      }
      // Keeps a return on the path where the kind matches no case.
      return Refusal("an `in` over a sub-plan");
    });
  }

  // "(1, 2)"; a list of collections, which a parenthesised list cannot
  // hold, as the array of arrays it was read from: "[[1,2],[3]]".
  Done in_list(const std::vector<ExprId>& items) {
    // The items are gathered before anything is written, because a single collection among them
    // changes the brackets and separators of the whole list.
    std::vector<const ex::Literal*> literals;
    bool nested = false;
    for (const ExprId item : items) {
      const auto* lit = arena_.get(item).get<ex::Literal>();
      if (lit == nullptr) return Refusal("a non-literal in an `in` list");
      nested = nested || lit->value.kind() == ir::value::Value::Kind::Collection;
      literals.push_back(lit);
    }
    out_ += nested ? '[' : '(';
    for (std::size_t i = 0; i < literals.size(); ++i) {
      if (i > 0) out_ += nested ? "," : ", ";
      if (auto r = literal(literals[i]->value, out_); !r) return r;
    }
    out_ += nested ? ']' : ')';
    return {};
  }

  // Reached only when no istrue stands directly above, as that one prints its `in` through
  // in_form().
  Done node(const ex::In& /*n*/, int /*required*/) { return Refusal("`in` outside istrue"); }

  Done node(const ex::And& n, int required) { return nary(n.operands, " and ", kAnd, required); }
  Done node(const ex::Or& n, int required) { return nary(n.operands, " or ", kOr, required); }
  Done nary(const std::vector<ExprId>& ids, std::string_view sep, int level, int required) {
    // With one operand the text would show no and/or at all, and with none it would be empty.
    if (ids.size() < 2) return Refusal("an and/or with fewer than two operands");
    // Operands must bind tighter than the operator itself, so a nested node of the same kind keeps
    // its parentheses and its place in the tree: `a and (b and c)`.
    return paren(required > level, [&] { return joined(ids, sep, level + 1); });
  }

  Done node(const ex::Not& n, int required) {
    // A negated null test has its own spelling, `x ne null`. Other operands looser than `not` are
    // wrapped, as in `not (a eq b)`.
    if (const auto* test = arena_.get(n.operand).get<ex::IsNull>()) return null_test(test->operand, "ne", required);
    return paren(required > kUnary, [&]() -> Done {
      out_ += "not ";
      return expr(n.operand, kUnary);
    });
  }

  Done node(const ex::IsNull& n, int required) { return null_test(n.operand, "eq", required); }
  // Binds like an equality, so an equality used as the operand is wrapped: `(a eq b) eq null`.
  Done null_test(ExprId operand, std::string_view keyword, int required) {
    return paren(required > kEquality, [&]() -> Done {
      if (auto r = expr(operand, kEquality + 1); !r) return r;
      out_ += ' ';
      out_ += keyword;
      out_ += " null";
      return {};
    });
  }

  Done node(const ex::Neg& n, int required) {
    return paren(required > kUnary, [&]() -> Done {
      // The operand is parenthesised whatever it is, so the negation of 5 prints `-(5)` and stays
      // distinct from the literal `-5`.
      out_ += "-(";
      if (auto r = expr(n.operand, 0); !r) return r;
      out_ += ')';
      return {};
    });
  }

  Done node(const ex::Arith& n, int required) {
    const bool additive = n.op == ex::ArithOp::Add || n.op == ex::ArithOp::Sub;
    // The level follows the operator, so a sum under a product is wrapped: `(a add b) mul c`.
    const int level = additive ? kAdditive : kMultiplicative;
    return binary(n.lhs, ex::keyword(n.op), n.rhs, level, level + 1, required);
  }

  Done node(const ex::Regex& n, int /*required*/) {
    if (n.syntax != ex::RegexSyntax::EcmaScript || n.case_mode != ir::collation::CaseMode::Sensitive) {
      return Refusal("a regex other than matchesPattern");
    }
    return call("matchesPattern", {n.subject, n.pattern});
  }

  Done node(const ex::Call& n, int required) {
    // Even an unbound collation is refused unless it is case-sensitive, since the text has no
    // place to say so.
    if (!printable(n.collation) || (n.collation && n.collation->case_mode != ir::collation::CaseMode::Sensitive)) {
      return Refusal("a collation");
    }
    if (n.func != ex::Func::Has) return call(ex::name(n.func), n.args);
    if (n.args.size() != 2) return Refusal("has with the wrong arity");
    const ex::Expr& right = arena_.get(n.args[1]);
    const auto* lit = right.get<ex::Literal>();
    const bool enum_side =
        right.get<ex::EnumMember>() != nullptr || (lit && lit->value.kind() == ir::value::Value::Kind::Enum);
    if (!enum_side) return Refusal("has with a right side that is not an enum literal");
    // `has` is the one function written between its operands. The right side can share its level
    // because the check above leaves only an enum literal, which prints without parentheses.
    return binary(n.args[0], "has", n.args[1], kInHas, kInHas, required);
  }

  Done node(const ex::Case& n, int /*required*/) {
    out_ += "case(";
    for (std::size_t i = 0; i < n.arms.size(); ++i) {
      if (i > 0) out_ += ", ";
      if (auto r = expr(n.arms[i].when, 0); !r) return r;
      out_ += " : ";
      if (auto r = expr(n.arms[i].then, 0); !r) return r;
    }
    out_ += ')';
    return {};
  }

  Done node(const ex::Cast& n, int /*required*/) {
    out_ += "cast(";
    if (auto r = expr(n.operand, 0); !r) return r;
    out_ += ", ";
    if (auto r = type_name(n.target, n.width, out_); !r) return r;
    out_ += ')';
    return {};
  }

  Done node(const ex::IsOf& n, int /*required*/) {
    out_ += "isof(";
    if (auto r = expr(n.operand, 0); !r) return r;
    out_ += ", ";
    if (auto r = type_name(n.type, std::nullopt, out_); !r) return r;
    out_ += ')';
    return {};
  }

  // `x in Codes` as the builder writes it: any over a fresh "$in" whose
  // predicate compares x with the element.
  std::optional<ExprId> in_collection_probe(const ex::Lambda& n) const {
    // Any mismatch returns nullopt, and the lambda is then printed in its ordinary form. To match,
    // the comparison must be null-safe and have the bare variable, without a path, on its right;
    // the left side is returned as the value searched for.
    if (n.kind != ex::LambdaKind::Any || !n.binding) return std::nullopt;
    if (arena_.var(n.binding->var).name.view() != "$in") return std::nullopt;
    const auto* cmp = arena_.get(n.binding->predicate).get<ex::Compare>();
    if (cmp == nullptr || (cmp->op != ex::CompareOp::NotDistinct) || !printable(cmp->collation)) return std::nullopt;
    const auto* element = arena_.get(cmp->rhs).get<ex::Field>();
    if (element == nullptr || element->var != n.binding->var || !element->path.empty()) return std::nullopt;
    return cmp->lhs;
  }

  Done node(const ex::Lambda& n, int required) {
    if (auto probe = in_collection_probe(n)) {
      return paren(required > kInHas, [&]() -> Done {
        if (auto r = expr(*probe, kInHas); !r) return r;
        out_ += " in ";
        return expr(n.collection, kInHas);
      });
    }
    // The text hangs `/any(`, `/all(` or `/$count` onto a path, so the collection has to be a
    // field with at least a variable or a segment to name.
    const auto* source = arena_.get(n.collection).get<ex::Field>();
    if (source == nullptr) return Refusal("a lambda over something other than a path");
    if (source->path.empty() && !source->var) return Refusal("a lambda over $it");
    // Printed before count_var_ changes, because the collection path still belongs to the outer
    // scope.
    if (auto r = node(*source, 0); !r) return r;
    out_ += '/';
    const std::optional<VarId> outer = count_var_;
    Done r;
    if (n.kind == ex::LambdaKind::Count) {
      if (!n.binding) {
        out_ += "$count";
        // Can return directly: no parenthesis was opened and count_var_ has not been touched.
        return {};
      }
      out_ += "$count($filter=";
      // The filter's variable goes unnamed from here on: `Items/$count($filter=Price gt 5)`.
      count_var_ = n.binding->var;
      r = expr(n.binding->predicate, 0);
    } else {
      out_ += n.kind == ex::LambdaKind::Any ? "any(" : "all(";
      // Without a binding the parentheses stay empty, as in `Items/any()`, and r keeps its initial
      // success.
      if (n.binding) {
        out_ += arena_.var(n.binding->var).name.view();
        out_ += ": ";
        count_var_.reset();
        r = expr(n.binding->predicate, 0);
      }
    }
    // Restored before the result is looked at, so that the outer scope comes back on failure too.
    count_var_ = outer;
    if (!r) return r;
    out_ += ')';
    return {};
  }

  // Members share one pair of quotes, separated by commas: `Ns.Color'Red,Blue'`.
  Done node(const ex::EnumMember& n, int /*required*/) {
    out_ += n.enum_name.view();
    out_ += '\'';
    for (std::size_t i = 0; i < n.members.size(); ++i) {
      if (i > 0) out_ += ',';
      out_ += n.members[i].view();
    }
    out_ += '\'';
    return {};
  }

  // These kinds are refused, yet they need overloads of their own: expr() visits with a generic
  // lambda, and a node kind without a matching overload would not compile.
  Done node(const ex::Like& /*n*/, int /*required*/) { return Refusal("like"); }
  Done node(const ex::Exists& /*n*/, int /*required*/) { return Refusal("exists"); }
  Done node(const ex::Subquery& /*n*/, int /*required*/) { return Refusal("a scalar subquery"); }
  Done node(const ex::Param& /*n*/, int /*required*/) { return Refusal("a parameter"); }
  Done node(const ex::Db& /*n*/, int /*required*/) { return Refusal("an operation with database semantics"); }

  const ir::arena::ExprArena& arena_;
  std::string& out_;
  // Set while the predicate of `$count($filter=...)` is printed: its
  // variable is implicit there, and the current entity is "$it".
  std::optional<VarId> count_var_;
};

}  // namespace

std::expected<std::string, std::string> to_odata(const ir::arena::ExprArena& arena, ExprId root) {
  // Has to come before the walk, which looks ids up in the arena without testing them.
  if (!arena.contains(root)) return std::unexpected(std::string("an expression outside the arena"));
  std::string out;
  Printer p(arena, out);
  if (auto r = p.expr(root, 0); !r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace velid_webdata_odata_query::print
