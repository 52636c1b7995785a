/*
 * Decides from argument types alone whether a built-in function or a database operation accepts a
 * call, and what type it yields. Both entry points take the same path: check the argument count,
 * look the types up in a signature switch, and turn a failure of either step into an error
 * carrying the name that messages use. That order is required, because the switches index `args`
 * by position without looking at its size. Null is a type of its own here, so the signatures spell
 * out where it is accepted.
 */
#include "velid-webdata/typing/typing_functions.h"

#include <optional>

#include "velid-webdata/typing/typing_rules.h"

namespace velid_webdata_typing::typing {

namespace {

using ir::expr::DbOp;
using ir::expr::Func;
using ir::types::ScalarType;
using ir::types::Type;
using SK = ScalarType::Kind;

bool null_t(const Type& t) { return t.kind == Type::Kind::Null; }
bool scalar_t(const Type& t, SK k) { return t.kind == Type::Kind::Scalar && t.scalar.kind == k; }
bool string_t(const Type& t) { return scalar_t(t, SK::String); }
bool coll_t(const Type& t) { return t.kind == Type::Kind::Collection; }
// UInt128 is not in this set, so arithmetic on it is rejected: `db.mul` is not defined for
// (uint128, int64).
bool numeric_t(const Type& t) { return scalar_t(t, SK::Int64) || scalar_t(t, SK::Decimal) || scalar_t(t, SK::Double); }
bool string_or_null(const Type& t) { return string_t(t) || null_t(t); }
bool coll_or_null(const Type& t) { return coll_t(t) || null_t(t); }
bool num_or_null_t(const Type& t) { return numeric_t(t) || null_t(t); }
bool any_of_or_null(const Type& t, std::initializer_list<SK> kinds) {
  if (null_t(t)) return true;
  for (const SK k : kinds) {
    if (scalar_t(t, k)) return true;
  }
  return false;
}
// A null does not count as a collection of strings here, which matters to the collation flag set
// in `call`.
bool strings_coll(const Type& t) {
  return coll_t(t) && t.element.kind == ir::types::ElementType::Kind::Scalar && t.element.scalar.kind == SK::String;
}

// Two strings or nulls, or two collections or nulls with compatible elements.
bool matchable(const Type& a, const Type& b) {
  // Null fits either family, so (null, null) already passes here as strings. A string with a
  // collection fails both tests, since neither side may belong to the other's family.
  if (string_or_null(a) && string_or_null(b)) return true;
  return coll_or_null(a) && coll_or_null(b) && same_elements(a, b);
}

// Compares against the exact wording of the count texts. A text not listed here accepts no count
// at all, so a signature with a new wording would have every call rejected until it gets a line.
bool count_accepted(std::string_view expected, std::size_t n) {
  if (expected == "0") return n == 0;
  if (expected == "1") return n == 1;
  if (expected == "2") return n == 2;
  if (expected == "1 or 2") return n == 1 || n == 2;
  if (expected == "2 or 3") return n == 2 || n == 3;
  return false;
}

// Returns nullopt when no signature fits, which `call` reports with all the argument types. The
// indexing of `args` relies on `call` having checked the count first.
std::optional<Type> call_type(Func f, const std::vector<Type>& args) {
  const Type boolean = Type::of(SK::Boolean);
  const Type int64 = Type::of(SK::Int64);
  const Type decimal = Type::of(ScalarType::decimal());
  switch (f) {
    case Func::Concat: {
      const Type& a = args[0];
      const Type& b = args[1];
      // Comes before the collection rows, so two nulls concatenate to a string rather than being
      // rejected.
      if (string_or_null(a) && string_or_null(b)) return Type::of(SK::String);
      // The elements must be equal, not merely compatible, because the result takes the type of
      // one side. Collections of int64 and of double can therefore be matched by `contains` but
      // not concatenated.
      if (coll_t(a) && coll_t(b) && a.element == b.element) return a;
      if (coll_t(a) && null_t(b)) return a;
      if (null_t(a) && coll_t(b)) return b;
      return std::nullopt;
    }
    case Func::Contains:
    case Func::StartsWith:
    case Func::EndsWith:
      if (matchable(args[0], args[1])) return boolean;
      return std::nullopt;
    case Func::IndexOf:
      if (matchable(args[0], args[1])) return int64;
      return std::nullopt;
    case Func::Length:
      if (string_or_null(args[0]) || coll_t(args[0])) return int64;
      return std::nullopt;
    case Func::Substring: {
      const Type& a = args[0];
      if (!string_or_null(a) && !coll_t(a)) return std::nullopt;
      // Covers the second argument and the optional third alike; each must be int64 or null, so a
      // decimal position is rejected.
      for (std::size_t i = 1; i < args.size(); ++i) {
        if (!any_of_or_null(args[i], {SK::Int64})) return std::nullopt;
      }
      // A null input could stand for a string or a collection; it is typed as string. Otherwise
      // the input's own type is kept, so a collection of int64 yields a collection of int64.
      return null_t(a) ? Type::of(SK::String) : a;
    }
    case Func::HasSubset:
    case Func::HasSubsequence:
      // Does not go through `matchable`, because that would let two strings in; these two
      // functions are for collections only.
      if (coll_or_null(args[0]) && coll_or_null(args[1]) && same_elements(args[0], args[1])) return boolean;
      return std::nullopt;
    case Func::ToLower:
    case Func::ToUpper:
    case Func::Trim:
      if (string_or_null(args[0])) return Type::of(SK::String);
      return std::nullopt;
    case Func::Date:
      if (any_of_or_null(args[0], {SK::DateTimeOffset})) return Type::of(SK::Date);
      return std::nullopt;
    case Func::Time:
      if (any_of_or_null(args[0], {SK::DateTimeOffset})) return Type::of(SK::TimeOfDay);
      return std::nullopt;
    case Func::Year:
    case Func::Month:
    case Func::Day:
      if (any_of_or_null(args[0], {SK::Date, SK::DateTimeOffset})) return int64;
      return std::nullopt;
    case Func::Hour:
    case Func::Minute:
    case Func::Second:
      if (any_of_or_null(args[0], {SK::TimeOfDay, SK::DateTimeOffset})) return int64;
      return std::nullopt;
    case Func::FractionalSeconds:
      if (any_of_or_null(args[0], {SK::TimeOfDay, SK::DateTimeOffset})) return decimal;
      return std::nullopt;
    case Func::TotalOffsetMinutes:
      if (any_of_or_null(args[0], {SK::DateTimeOffset})) return int64;
      return std::nullopt;
    case Func::TotalSeconds:
      if (any_of_or_null(args[0], {SK::Duration})) return decimal;
      return std::nullopt;
    case Func::Now:
    case Func::MinDateTime:
    case Func::MaxDateTime: return Type::of(SK::DateTimeOffset);
    case Func::Ceiling:
    case Func::Floor:
    case Func::Round:
      // The result is a decimal without facets even for a decimal input, so decimal<10,2> gives
      // plain decimal. A double stays double and a null stays null.
      if (scalar_t(args[0], SK::Int64) || scalar_t(args[0], SK::Decimal)) return decimal;
      if (scalar_t(args[0], SK::Double)) return Type::of(SK::Double);
      if (null_t(args[0])) return Type::null();
      return std::nullopt;
    case Func::Has: {
      const Type& a = args[0];
      const Type& b = args[1];
      const bool ea = scalar_t(a, SK::Enum);
      const bool eb = scalar_t(b, SK::Enum);
      if (ea && eb && a.scalar.enum_name == b.scalar.enum_name) return boolean;
      // One null is fine because the other side still names the enum. Two nulls name none and are
      // rejected.
      if ((ea && null_t(b)) || (null_t(a) && eb)) return boolean;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The arithmetic database operations: int64 for two int64, double when either
// is double, otherwise a decimal without facets; a null leaves the other side.
std::optional<Type> db_arith(DbOp op, const Type& a, const Type& b) {
  if (!num_or_null_t(a) || !num_or_null_t(b)) return std::nullopt;
  if (null_t(a) && null_t(b)) return Type::null();
  // Tested before the division rules, so a double divided by anything numeric or null is a double,
  // as is null divided by a double.
  if (scalar_t(a, SK::Double) || scalar_t(b, SK::Double)) return Type::of(SK::Double);
  if (op == DbOp::Div) {
    // Division never yields int64: int64 by int64, and int64 by null, both give plain decimal.
    // Only a decimal opposite a null keeps its facets, so decimal<10,2> by null stays
    // decimal<10,2>, while two decimals lose theirs.
    if (scalar_t(a, SK::Decimal) && null_t(b)) return a;
    if (null_t(a) && scalar_t(b, SK::Decimal)) return b;
    return Type::of(ScalarType::decimal());
  }
  if (null_t(a)) return b;
  if (null_t(b)) return a;
  if (scalar_t(a, SK::Int64) && scalar_t(b, SK::Int64)) return Type::of(SK::Int64);
  return Type::of(ScalarType::decimal());
}

std::optional<Type> db_type(DbOp op, const std::vector<Type>& args) {
  switch (op) {
    case DbOp::Add:
    case DbOp::Sub:
    case DbOp::Mul:
    case DbOp::Div: return db_arith(op, args[0], args[1]);
    case DbOp::Round:
      if (!num_or_null_t(args[0])) return std::nullopt;
      // The second argument is optional, so its presence is checked before it is read. The result
      // is the first argument's type unchanged, facets included, and null when that is null.
      if (args.size() == 2 && !any_of_or_null(args[1], {SK::Int64})) return std::nullopt;
      return args[0];
    case DbOp::ToText:
      if (num_or_null_t(args[0])) return Type::of(SK::String);
      return std::nullopt;
    case DbOp::ToInteger:
      if (num_or_null_t(args[0]) || string_t(args[0])) return Type::of(SK::Int64);
      return std::nullopt;
    case DbOp::ToDouble:
      if (num_or_null_t(args[0]) || string_t(args[0])) return Type::of(SK::Double);
      return std::nullopt;
    case DbOp::ToDate:
      if (string_or_null(args[0])) return Type::of(SK::Date);
      return std::nullopt;
    case DbOp::ToDateTime:
      if (string_or_null(args[0])) return Type::of(SK::DateTimeOffset);
      return std::nullopt;
    case DbOp::ToTime:
      if (string_or_null(args[0])) return Type::of(SK::TimeOfDay);
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::string function_name(Func f) { return std::string(ir::expr::name(f)); }
std::string database_name(DbOp op) { return "db." + std::string(ir::expr::keyword(op)); }

// This text also decides which counts `database` accepts. `db_type` reads `args[1]` for the four
// arithmetic operations on the strength of the "2" here, so a new operation with two arguments
// needs its own case instead of the default.
std::string database_arg_count_text(DbOp op) {
  switch (op) {
    case DbOp::Add:
    case DbOp::Sub:
    case DbOp::Mul:
    case DbOp::Div: return "2";
    case DbOp::Round: return "1 or 2";
    default: return "1";
  }
}

std::variant<CallTyping, TypeErrorKind> call(Func f, const std::vector<Type>& args) {
  const std::string expected(ir::expr::arg_count_text(f));
  if (!count_accepted(expected, args.size())) {
    return TypeErrorKind::argument_count(function_name(f), expected, args.size());
  }
  auto t = call_type(f, args);
  if (!t) return TypeErrorKind::function_not_defined(args, function_name(f));
  // Set only after the signature has matched, so both arguments are known to exist. Both sides
  // must be strings or both collections of strings: `contains` over (null, string) types as
  // boolean but keeps the flag true.
  bool not_strings = true;
  switch (f) {
    case Func::Contains:
    case Func::StartsWith:
    case Func::EndsWith:
    case Func::IndexOf:
    case Func::HasSubset:
    case Func::HasSubsequence:
      not_strings = !((string_t(args[0]) && string_t(args[1])) || (strings_coll(args[0]) && strings_coll(args[1])));
      break;
    default: break;
  }
  return CallTyping{std::move(*t), not_strings};
}

// Same steps as `call`, but the result is a bare type, since the collation flag exists only for
// built-in functions.
std::variant<Type, TypeErrorKind> database(DbOp op, const std::vector<Type>& args) {
  const std::string expected = database_arg_count_text(op);
  if (!count_accepted(expected, args.size())) {
    return TypeErrorKind::argument_count(database_name(op), expected, args.size());
  }
  auto t = db_type(op, args);
  if (!t) return TypeErrorKind::function_not_defined(args, database_name(op));
  return std::move(*t);
}

}  // namespace velid_webdata_typing::typing
