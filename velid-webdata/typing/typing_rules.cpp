/*
 * Decides result types and comparability from type tags alone, with no state and no look at
 * values. Arithmetic settles refusals, null pairs and numeric results first and hands the rest to
 * temporal, which therefore meets neither two nulls nor two numbers. Both comparable and
 * same_elements rely on scalars_compatible, so one rule says which scalars compare and which
 * element types mix. A null operand is read as a missing value of a type the operator accepts on
 * that side, and the pair is refused when there is none.
 */
#include "velid-webdata/typing/typing_rules.h"

namespace velid_webdata_typing::typing {

namespace {

using ir::types::ScalarType;
using ir::types::Type;
using SK = ScalarType::Kind;
using Op = ir::expr::ArithOp;

bool is_null(const Type& t) { return t.kind == Type::Kind::Null; }
bool is_scalar(const Type& t, SK k) { return t.kind == Type::Kind::Scalar && t.scalar.kind == k; }
bool is_numeric_kind(SK k) { return k == SK::Int64 || k == SK::Decimal || k == SK::Double; }
bool is_numeric(const Type& t) { return t.kind == Type::Kind::Scalar && is_numeric_kind(t.scalar.kind); }
bool numeric_or_null(const Type& t) { return is_null(t) || is_numeric(t); }

// Scalar pairs that compare, and element pairs that mix in collections.
bool scalars_compatible(const ScalarType& a, const ScalarType& b) {
  if (is_numeric_kind(a.kind) && is_numeric_kind(b.kind)) return true;
  const bool a_int = a.kind == SK::Int64 || a.kind == SK::UInt128;
  const bool b_int = b.kind == SK::Int64 || b.kind == SK::UInt128;
  // Int64 pairs with UInt128 here, but UInt128 against Decimal or Double falls through to kind_eq,
  // because is_numeric_kind leaves UInt128 out.
  if (a_int && b_int && (a.kind == SK::UInt128 || b.kind == SK::UInt128)) return true;
  return ir::types::kind_eq(a, b);
}

std::optional<Type> temporal(Op op, const Type& l, const Type& r) {
  const bool l_dur = is_scalar(l, SK::Duration);
  const bool r_dur = is_scalar(r, SK::Duration);
  const bool r_dur_or_null = r_dur || is_null(r);
  const Type duration = Type::of(SK::Duration);
  switch (op) {
    case Op::Add:
      if (l_dur && r_dur_or_null) return duration;
      if (is_null(l) && r_dur) return duration;
      // The date must stand on the left: date + duration gives date, while duration + date and
      // null + date match no branch and are refused.
      if ((is_scalar(l, SK::Date) || is_scalar(l, SK::DateTimeOffset)) && r_dur_or_null) return l;
      return std::nullopt;
    case Op::Sub:
      if (l_dur && r_dur_or_null) return duration;
      if (is_null(l) && (r_dur || is_scalar(r, SK::Date) || is_scalar(r, SK::DateTimeOffset))) return duration;
      for (const SK k : {SK::Date, SK::DateTimeOffset}) {
        if (!is_scalar(l, k)) continue;
        // A null right side counts as a duration, so date - null stays date, whereas date - date
        // gives duration. Date minus datetimeoffset matches neither test and ends as nullopt.
        if (r_dur_or_null) return l;
        if (is_scalar(r, k)) return duration;
      }
      return std::nullopt;
    case Op::Mul:
      if (l_dur && numeric_or_null(r)) return duration;
      if (numeric_or_null(l) && r_dur) return duration;
      return std::nullopt;
    case Op::Div:
    case Op::DivBy:
      if (l_dur && numeric_or_null(r)) return duration;
      return std::nullopt;
    case Op::Mod: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Type> arithmetic(Op op, const Type& lhs, const Type& rhs) {
  const auto takes_part = [](const Type& t) { return t.kind == Type::Kind::Null || t.kind == Type::Kind::Scalar; };
  if (!takes_part(lhs) || !takes_part(rhs)) return std::nullopt;
  // Two nulls must leave here: further down, DivBy would type the pair as Double and temporal
  // would refuse it for the other operators.
  if (is_null(lhs) && is_null(rhs)) return Type::null();
  const bool l_u = is_scalar(lhs, SK::UInt128);
  const bool r_u = is_scalar(rhs, SK::UInt128);
  // DivBy comes before the UInt128 and numeric branches because it gives Double even for Int64 by
  // Int64 and takes no UInt128.
  if (op == Op::DivBy) {
    if (l_u || r_u) return std::nullopt;
    if (numeric_or_null(lhs) && numeric_or_null(rhs)) return Type::of(SK::Double);
    return temporal(op, lhs, rhs);
  }
  if (l_u || r_u) {
    const auto fits = [](const Type& t) { return is_null(t) || is_scalar(t, SK::Int64) || is_scalar(t, SK::UInt128); };
    if (fits(lhs) && fits(rhs)) return Type::of(SK::UInt128);
    return std::nullopt;
  }
  if (is_numeric(lhs) && is_numeric(rhs)) {
    if (is_scalar(lhs, SK::Int64) && is_scalar(rhs, SK::Int64)) return Type::of(SK::Int64);
    auto p = ir::types::promote(lhs.scalar, rhs.scalar);
    if (!p) return std::nullopt;
    return Type::of(*p);
  }
  // The numeric side's type is returned whole, so null + decimal<10,2> keeps its 10 and 2.
  if (is_numeric(lhs) && is_null(rhs)) return lhs;
  if (is_null(lhs) && is_numeric(rhs)) return rhs;
  return temporal(op, lhs, rhs);
}

std::variant<bool, TypeErrorKind> comparable(const Type& lhs, const Type& rhs, bool ordered) {
  const auto never = [](const Type& t) {
    return t.kind == Type::Kind::Struct || t.kind == Type::Kind::Collection || is_scalar(t, SK::Json);
  };
  if (never(lhs) || never(rhs)) return TypeErrorKind::cannot_compare(lhs, rhs);
  if (is_null(lhs) && is_null(rhs)) return true;
  // The scalar members are compared only when neither side is null, since a null has no scalar
  // kind to match.
  if (!is_null(lhs) && !is_null(rhs) && !scalars_compatible(lhs.scalar, rhs.scalar)) {
    return TypeErrorKind::cannot_compare(lhs, rhs);
  }
  // Binary against null has passed the test above, so both sides need checking here.
  if (ordered) {
    if (is_scalar(lhs, SK::Binary)) return TypeErrorKind::unordered(lhs);
    if (is_scalar(rhs, SK::Binary)) return TypeErrorKind::unordered(rhs);
  }
  return !(is_scalar(lhs, SK::String) && is_scalar(rhs, SK::String));
}

bool same_elements(const Type& a, const Type& b) {
  if (a.kind != Type::Kind::Collection || b.kind != Type::Kind::Collection) return true;
  using EK = ir::types::ElementType::Kind;
  const auto& x = a.element;
  const auto& y = b.element;
  if (x.kind == EK::Struct && y.kind == EK::Struct) return x.name == y.name;
  // A struct element against a scalar one ends here, before the scalar members are compared.
  if (x.kind != y.kind) return false;
  return scalars_compatible(x.scalar, y.scalar);
}

}  // namespace velid_webdata_typing::typing
