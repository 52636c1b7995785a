// The canonical forms of expressions.
#include <algorithm>
#include <string>
#include <utility>

#include "velid-webdata/fingerprint/internal/canon_walk.h"
#include "velid-webdata/ir/types.h"

namespace velid_webdata_fingerprint::internal {

namespace {

using ir::expr::CompareOp;
using ir::id::ExprId;

// Gives the operator that keeps a comparison's meaning when its operands trade places: a < b
// becomes b > a. Operators outside the four orderings are returned as they are.
CompareOp mirror(CompareOp op) {
  switch (op) {
    case CompareOp::Lt: return CompareOp::Gt;
    case CompareOp::Le: return CompareOp::Ge;
    case CompareOp::Gt: return CompareOp::Lt;
    case CompareOp::Ge: return CompareOp::Le;
    default: return op;
  }
}

std::string_view syntax_name(ir::expr::RegexSyntax s) {
  switch (s) {
    case ir::expr::RegexSyntax::EcmaScript: return "EcmaScript";
    case ir::expr::RegexSyntax::Java: return "Java";
    case ir::expr::RegexSyntax::Pcre: return "Pcre";
  }
  return {};
}

}  // namespace

// An absent expression still takes up its place in the form. Without the marker, a measure with
// only an argument and one with only a filter could read alike.
EncResult CanonWalk::opt(const std::optional<ExprId>& id) {
  if (id) return expr(*id);
  return Enc{"(none)", {}};
}

// Keeps the order of the ids and stops at the first one that fails. Callers for which order has no
// meaning sort the result themselves.
std::expected<std::vector<Enc>, KeyError> CanonWalk::exprs(const std::vector<ExprId>& ids) {
  std::vector<Enc> out;
  out.reserve(ids.size());
  for (const ExprId id : ids) {
    auto e = expr(id);
    if (!e) return std::unexpected(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

// Null and the booleans stay in the text, so they shape the form itself. Other values leave only
// their type in the text and travel beside it as a parameter, together with the id of the literal
// they came from.
EncResult CanonWalk::literal(ExprId id, const ir::expr::Literal& x) {
  Form f("lit");
  using K = ir::value::Value::Kind;
  if (x.value.kind() == K::Null || x.value.kind() == K::Boolean) {
    f.tok(ir::value::to_string(x.value));
  } else {
    f.param(x.value, id);
  }
  return std::move(f).done();
}

EncResult CanonWalk::field(const ir::expr::Field& x) {
  Form f("field");
  if (!x.var) {
    f.tok("$");
  } else {
    const auto& scope = c_.scope_;
    // A bound variable is named by its position in the scope, not by its id, so renaming it leaves
    // the form unchanged. With variables 7 and 9 in scope, a field of variable 9 starts with %1. A
    // variable that is not in scope keeps its raw id behind another prefix.
    const auto at = std::find(scope.begin(), scope.end(), *x.var);
    if (at != scope.end()) {
      f.tok("%" + std::to_string(at - scope.begin()));
    } else {
      f.tok("%unbound" + std::to_string(x.var->value));
    }
  }
  for (const auto& segment : x.path) f.tok(segment.view());
  return std::move(f).done();
}

// Puts the operands into a fixed order, so that a < b and b > a end up as the same form. Both
// operands must be encoded before the form is opened, because the head is the operator and that
// depends on how they compare.
EncResult CanonWalk::compare(ExprId id, const ir::expr::Compare& x) {
  auto first = expr(x.lhs);
  if (!first) return first;
  auto second = expr(x.rhs);
  if (!second) return second;
  CompareOp op = x.op;
  const int order = canon::cmp_enc(*first, *second);
  if (order > 0) {
    std::swap(first, second);
    op = mirror(op);
  } else if (order == 0 && op != CompareOp::Eq && op != CompareOp::Ne && op != CompareOp::NotDistinct &&
             op != CompareOp::Distinct) {
    // Equal operands leave nothing to swap, so the direction is folded instead: a > a is written
    // as a < a. The node is noted in ties_ with the operator that was written. Operators that read
    // the same both ways need neither step.
    if (op == CompareOp::Gt || op == CompareOp::Ge) op = mirror(op);
    c_.ties_.push_back({id, op});
  }
  Form f(ir::expr::keyword(op));
  f.tok(coll_text(x.collation));
  f.child(std::move(*first));
  f.child(std::move(*second));
  return std::move(f).done();
}

// Encodes operands whose order and repetition do not matter, as for "and" and "or".
EncResult CanonWalk::set(std::string_view head, const std::vector<ExprId>& operands) {
  auto members = exprs(operands);
  if (!members) return std::unexpected(members.error());
  sort_set(*members);
  // The size is tested after duplicates are gone, so "a and a" gets the same encoding as plain a.
  // An empty operand list still yields a form with just the head.
  if (members->size() == 1) return std::move(members->front());
  Form f(head);
  f.children(std::move(*members));
  return std::move(f).done();
}

EncResult CanonWalk::unary(std::string_view head, ExprId operand) {
  Form f(head);
  f.item([&] { return expr(operand); });
  return std::move(f).done();
}

// Tries to turn a whole list into a single collection parameter. An empty result is no error: it
// tells the caller to encode the items one by one, which happens for an empty list, an item that
// is not a literal, a list without any scalar type, or values that the collection refuses.
std::optional<canon::Param> CanonWalk::literal_list(ExprId id, const std::vector<ExprId>& items) const {
  if (items.empty()) return std::nullopt;
  const auto& arena = plan().arena();
  std::vector<std::pair<std::string, ir::value::Value>> values;
  values.reserve(items.size());
  std::optional<ir::types::ScalarType> element;
  for (const ExprId item : items) {
    if (!arena.contains(item)) return std::nullopt;
    const auto* lit = arena.get(item).get<ir::expr::Literal>();
    if (lit == nullptr) return std::nullopt;
    // The first literal with a scalar type decides the element type; literals before it without
    // one are passed over. Whether the rest fit that type is left to the collection's own check
    // below.
    if (!element) {
      const ir::types::Type t = ir::value::type_of(lit->value);
      if (t.kind == ir::types::Type::Kind::Scalar) element = t.scalar;
    }
    values.emplace_back(ir::value::to_string(lit->value), lit->value);
  }
  if (!element) return std::nullopt;
  // The order is that of the texts, so "10" comes before "9". It only has to be the same however
  // the list was written, not numeric.
  std::stable_sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ir::value::Value> kept;
  kept.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0 && values[i].second == values[i - 1].second) continue;
    kept.push_back(std::move(values[i].second));
  }
  auto collection = ir::value::CollectionValue::make(*element, std::move(kept));
  if (!collection) return std::nullopt;
  // The id kept with the parameter is that of the whole "in" expression, not of an item.
  return canon::Param{{}, {id}, ir::value::Value::collection(std::move(*collection))};
}

EncResult CanonWalk::in(ExprId id, const ir::expr::In& x) {
  using K = ir::expr::InSet::Kind;
  Form f("in");
  f.tok(coll_text(x.collation));
  f.item([&] { return expr(x.subject); });
  if (x.set.kind == K::Collection) {
    f.tok("collection");
    f.item([&] { return expr(x.set.collection); });
  } else if (x.set.kind == K::SubPlan) {
    f.tok("plan");
    // The list is walked outside of f.item, so an earlier failure has to be caught here. Otherwise
    // an error from the list would be returned in place of the one from the subject.
    f.item([&] { return subplan(x.set.sub); });
  } else if (f.failed()) {
    return std::move(f).done();
  } else if (auto folded = literal_list(id, x.set.list)) {
    f.tok("listparam");
    f.param(std::move(*folded));
  } else {
    // The fallback treats the items as a set too, but under the word "list", which keeps it apart
    // from a folded "listparam".
    auto members = exprs(x.set.list);
    if (!members) return std::unexpected(members.error());
    sort_set(*members);
    f.tok("list");
    f.children(std::move(*members));
  }
  return std::move(f).done();
}

EncResult CanonWalk::lambda(const ir::expr::Lambda& x) {
  Form f(ir::expr::keyword(x.kind));
  f.item([&] { return expr(x.collection); });
  if (x.binding && !f.failed()) {
    // The position is taken before the push and so equals the number of variables already in
    // scope: inside two other lambdas this one is %2. It is the same number that a field of this
    // variable writes.
    const std::size_t position = c_.scope_.size();
    c_.scope_.push_back(x.binding->var);
    auto predicate = expr(x.binding->predicate);
    // Popped before the result is looked at, so the scope is back to its old depth even when the
    // predicate fails.
    c_.scope_.pop_back();
    f.tok("%" + std::to_string(position));
    // The predicate was built above, while its variable was in scope. This only hands it over, so
    // that it follows the position token in the text.
    f.item([&] { return std::move(predicate); });
  }
  return std::move(f).done();
}

EncResult CanonWalk::enum_member(const ir::expr::EnumMember& x) {
  Form f("enummember");
  f.tok(x.enum_name.view());
  std::vector<std::string_view> names;
  names.reserve(x.members.size());
  for (const auto& m : x.members) names.push_back(m.view());
  // Member names form a set: B, A, B is written as A, B. std::unique removes only neighbours, so
  // the sort has to come first.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  for (const std::string_view n : names) f.tok(n);
  return std::move(f).done();
}

EncResult CanonWalk::subplan(const ir::expr::SubPlan& s) {
  Form f("sub");
  // The correlation pairs keep their given order and come before the plan.
  for (const auto& pair : s.correlation) f.tok(key_pair_text(pair));
  f.item([&] { return sub(s.plan); });
  return std::move(f).done();
}

EncResult CanonWalk::expr_inner(ExprId id) {
  const ir::expr::Expr& e = plan().arena().get(id);
  // The node kind picks the form at compile time. The last branch asserts the one kind left over,
  // so a kind added to the variant fails to build until it gets a branch of its own.
  return std::visit(
      [&](const auto& x) -> EncResult {
        using T = std::decay_t<decltype(x)>;
        namespace ex = ir::expr;
        if constexpr (std::is_same_v<T, ex::Literal>) {
          return literal(id, x);
        } else if constexpr (std::is_same_v<T, ex::Field>) {
          return field(x);
        } else if constexpr (std::is_same_v<T, ex::Compare>) {
          return compare(id, x);
        } else if constexpr (std::is_same_v<T, ex::And>) {
          return set("and", x.operands);
        } else if constexpr (std::is_same_v<T, ex::Or>) {
          return set("or", x.operands);
        } else if constexpr (std::is_same_v<T, ex::Not>) {
          return unary("not", x.operand);
        } else if constexpr (std::is_same_v<T, ex::IsNull>) {
          return unary("isnull", x.operand);
        } else if constexpr (std::is_same_v<T, ex::IsTrue>) {
          return unary("istrue", x.operand);
        } else if constexpr (std::is_same_v<T, ex::Neg>) {
          return unary("neg", x.operand);
        } else if constexpr (std::is_same_v<T, ex::Arith>) {
          Form f(ex::keyword(x.op));
          // Operands stay in written order even where the operator would allow a swap, so a + b
          // and b + a get different forms.
          f.item([&] { return expr(x.lhs); });
          f.item([&] { return expr(x.rhs); });
          return std::move(f).done();
        } else if constexpr (std::is_same_v<T, ex::In>) {
          return in(id, x);
        } else if constexpr (std::is_same_v<T, ex::Regex>) {
          Form f("regex");
          f.tok(syntax_name(x.syntax));
          f.tok(ir::collation::debug_string(x.case_mode));
          f.item([&] { return expr(x.subject); });
          f.item([&] { return expr(x.pattern); });
          return std::move(f).done();
        } else if constexpr (std::is_same_v<T, ex::Call>) {
          auto args = exprs(x.args);
          // The arguments are complete before the form exists, so a failure returns at once. Their
          // order is kept.
          if (!args) return std::unexpected(args.error());
          Form f(ex::name(x.func));
          f.tok(coll_text(x.collation));
          f.children(std::move(*args));
          return std::move(f).done();
        } else if constexpr (std::is_same_v<T, ex::Case>) {
          Form f("case");
          // Each arm becomes its own "when" form, which keeps condition and result paired, and the
          // arms stay in written order.
          for (const auto& arm : x.arms) {
            f.item([&] {
              Form when("when");
              when.item([&] { return expr(arm.when); });
              when.item([&] { return expr(arm.then); });
              return std::move(when).done();
            });
          }
          return std::move(f).done();
        } else if constexpr (std::is_same_v<T, ex::Cast>) {
          Form f("cast");
          f.tok(ir::types::to_string(x.target));
          // The "-" holds the place of a missing width, so the operand is always the third item.
          f.tok(x.width ? ir::types::debug_string(*x.width) : std::string("-"));
          f.item([&] { return expr(x.operand); });
          return std::move(f).done();
        } else if constexpr (std::is_same_v<T, ex::IsOf>) {
          Form f("isof");
          f.tok(ir::types::to_string(x.type));
          f.item([&] { return expr(x.operand); });
          return std::move(f).done();
        } else if constexpr (std::is_same_v<T, ex::Like>) {
          Form f("like");
          f.tok(coll_text(x.collation));
          f.item([&] { return expr(x.input); });
          f.item([&] { return expr(x.pattern); });
          return std::move(f).done();
        } else if constexpr (std::is_same_v<T, ex::Lambda>) {
          return lambda(x);
        } else if constexpr (std::is_same_v<T, ex::Exists>) {
          return unary_sub("exists", x.sub);
        } else if constexpr (std::is_same_v<T, ex::EnumMember>) {
          return enum_member(x);
        } else if constexpr (std::is_same_v<T, ex::Subquery>) {
          return unary_sub("subquery", x.sub);
        } else if constexpr (std::is_same_v<T, ex::Param>) {
          Form f("param");
          // A declared parameter is known by its number and type alone and adds no value to the
          // parameter list, unlike a literal.
          f.tok(std::to_string(x.id.value));
          f.tok(ir::types::to_string(x.type));
          return std::move(f).done();
        } else {
          static_assert(std::is_same_v<T, ex::Db>);
          auto args = exprs(x.args);
          if (!args) return std::unexpected(args.error());
          // The prefix sets these heads apart from those of ordinary calls, which use the bare
          // function name.
          Form f("db." + std::string(ex::keyword(x.op)));
          f.children(std::move(*args));
          return std::move(f).done();
        }
      },
      e.node);
}

EncResult CanonWalk::unary_sub(std::string_view head, const ir::expr::SubPlan& s) {
  // The sub-plan keeps its own "sub" form with the correlation inside; the head around it tells
  // how it is used.
  Form f(head);
  f.item([&] { return subplan(s); });
  return std::move(f).done();
}

}  // namespace velid_webdata_fingerprint::internal
