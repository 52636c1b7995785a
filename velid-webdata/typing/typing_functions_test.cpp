/*
 * Checks the signatures of built-in functions and database operations through their two public
 * entry points. Each table row gives an operation, its argument types and the expected outcome as
 * text. Helpers flatten the result variant into one string, a type or an error message, so
 * accepted and rejected calls share one table. The expected strings therefore also pin the wording
 * of the messages and the spelling of types, and changing either means updating the rows here.
 */
#include "velid-webdata/typing/typing_functions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velid_webdata_typing::typing {
namespace {

using ir::expr::DbOp;
using ir::expr::Func;
using ir::types::ElementType;
using ir::types::ScalarType;
using ir::types::Type;
using SK = ScalarType::Kind;

// NOLINTBEGIN(cert-err58-cpp): test constants; a throw while building one ends the test binary, as it should
const Type N = Type::null();
const Type I = Type::of(SK::Int64);
// Stands for a type that the arithmetic and rounding signatures do not accept.
const Type U = Type::of(SK::UInt128);
const Type D = Type::of(ScalarType::decimal());
// Differs from D only in its facets, so rows can tell whether a result keeps them
// ("decimal<10,2>") or drops them ("decimal").
const Type D102 = Type::of(ScalarType::decimal(10, 2));
const Type F = Type::of(SK::Double);
const Type S = Type::of(SK::String);
const Type B = Type::of(SK::Boolean);
const Type DATE = Type::of(SK::Date);
const Type TOD = Type::of(SK::TimeOfDay);
const Type DTO = Type::of(SK::DateTimeOffset);
const Type DUR = Type::of(SK::Duration);
// EA and EB differ only in the enum's name, which is what `has` compares.
const Type EA = Type::of(ScalarType::enumeration("A"));
const Type EB = Type::of(ScalarType::enumeration("B"));
const Type CI = Type::collection(ElementType::of(ScalarType::of(SK::Int64)));
// Paired with CI to separate compatible elements from equal ones: `contains` accepts the two
// together, `concat` does not.
const Type CF = Type::collection(ElementType::of(ScalarType::of(SK::Double)));
const Type CS = Type::collection(ElementType::of(ScalarType::of(SK::String)));
const Type CX = Type::collection(ElementType::structure("X"));
// NOLINTEND(cert-err58-cpp)

// "type", "type strings" (a string comparison), or the error's message.
std::string show_call(Func f, const std::vector<Type>& args) {
  // The " strings" suffix appears when `not_strings` is false, so a row without it also asserts
  // that the call is not a string comparison.
  const auto r = call(f, args);
  if (const auto* t = std::get_if<CallTyping>(&r)) {
    return ir::types::to_string(t->type) + (t->not_strings ? "" : " strings");
  }
  return to_string(std::get<TypeErrorKind>(r));
}

// No suffix here, because `database` returns only a type.
std::string show_db(DbOp op, const std::vector<Type>& args) {
  const auto r = database(op, args);
  if (const auto* t = std::get_if<Type>(&r)) return ir::types::to_string(*t);
  return to_string(std::get<TypeErrorKind>(r));
}

// Rows are chosen in contrasting pairs: `contains` over two strings reads "boolean strings", but
// with a null on one side just "boolean". Functions sharing a case in the implementation are
// sampled, with `year` standing for month and day as well, so splitting such a case calls for new
// rows. Wrong counts are covered for fixed counts, for none and for "2 or 3".
TEST(FunctionSignatures, BuiltIns) {
  struct Case {
    Func f;
    std::vector<Type> args;
    const char* result;
  } cases[] = {
      {Func::Concat, {S, S}, "string"},
      {Func::Concat, {N, N}, "string"},
      {Func::Concat, {CI, CI}, "collection<int64>"},
      {Func::Concat, {N, CI}, "collection<int64>"},
      {Func::Concat, {CI, N}, "collection<int64>"},
      {Func::Concat, {CI, CF}, "`concat` is not defined for (collection<int64>, collection<double>)"},
      {Func::Concat, {S, CS}, "`concat` is not defined for (string, collection<string>)"},
      {Func::Contains, {S, S}, "boolean strings"},
      {Func::Contains, {N, S}, "boolean"},
      {Func::Contains, {CS, CS}, "boolean strings"},
      {Func::Contains, {CI, CF}, "boolean"},
      {Func::Contains, {S, CS}, "`contains` is not defined for (string, collection<string>)"},
      {Func::Contains, {I, S}, "`contains` is not defined for (int64, string)"},
      {Func::Contains, {S}, "`contains` takes 2 argument(s), found 1"},
      {Func::StartsWith, {CX, CX}, "boolean"},
      {Func::EndsWith, {CX, CS}, "`endswith` is not defined for (collection<struct<X>>, collection<string>)"},
      {Func::IndexOf, {S, S}, "int64 strings"},
      {Func::IndexOf, {N, N}, "int64"},
      {Func::Length, {CS}, "int64"},
      {Func::Length, {I}, "`length` is not defined for (int64)"},
      {Func::Substring, {N, I}, "string"},
      {Func::Substring, {CI, I}, "collection<int64>"},
      {Func::Substring, {S, I, N}, "string"},
      {Func::Substring, {S, D}, "`substring` is not defined for (string, decimal)"},
      {Func::Substring, {S, I, I, I}, "`substring` takes 2 or 3 argument(s), found 4"},
      {Func::HasSubset, {CS, CS}, "boolean strings"},
      {Func::HasSubsequence, {N, CI}, "boolean"},
      {Func::HasSubset, {S, S}, "`hassubset` is not defined for (string, string)"},
      {Func::ToLower, {S}, "string"},
      {Func::Trim, {N}, "string"},
      {Func::Date, {DTO}, "date"},
      {Func::Date, {DATE}, "`date` is not defined for (date)"},
      {Func::Time, {N}, "timeofday"},
      {Func::Year, {DATE}, "int64"},
      {Func::Hour, {DATE}, "`hour` is not defined for (date)"},
      {Func::Second, {TOD}, "int64"},
      {Func::FractionalSeconds, {DTO}, "decimal"},
      {Func::TotalOffsetMinutes, {DTO}, "int64"},
      {Func::TotalSeconds, {DUR}, "decimal"},
      {Func::Now, {}, "datetimeoffset"},
      {Func::Now, {I}, "`now` takes 0 argument(s), found 1"},
      {Func::MaxDateTime, {}, "datetimeoffset"},
      {Func::Ceiling, {I}, "decimal"},
      {Func::Ceiling, {D102}, "decimal"},
      {Func::Floor, {F}, "double"},
      {Func::Round, {N}, "null"},
      {Func::Ceiling, {U}, "`ceiling` is not defined for (uint128)"},
      {Func::Has, {EA, EA}, "boolean"},
      {Func::Has, {N, EA}, "boolean"},
      {Func::Has, {EA, EB}, "`has` is not defined for (enum<A>, enum<B>)"},
      {Func::Has, {N, N}, "`has` is not defined for (null, null)"},
      {Func::Has, {B, B}, "`has` is not defined for (boolean, boolean)"},
  };
  // The helper returns a std::string, so the comparison with the `const char*` is by content and
  // not by pointer. EXPECT lets the remaining rows run after a mismatch, and the streamed name
  // tells which function failed.
  for (const auto& c : cases) EXPECT_EQ(show_call(c.f, c.args), c.result) << ir::expr::name(c.f);
}

// The decimal rows follow the facets: decimal<10,2> survives beside a null and through `db.round`,
// but becomes plain decimal when subtracted from an int64. The division rows show that int64 never
// comes out, even for two int64, and that a double or a pair of nulls is settled before the
// decimal rules.
TEST(FunctionSignatures, DatabaseOperations) {
  struct Case {
    DbOp op;
    std::vector<Type> args;
    const char* result;
  } cases[] = {
      {DbOp::Add, {I, I}, "int64"},
      {DbOp::Add, {N, D102}, "decimal<10,2>"},
      {DbOp::Add, {N, N}, "null"},
      {DbOp::Sub, {I, D102}, "decimal"},
      {DbOp::Mul, {D, F}, "double"},
      {DbOp::Mul, {U, I}, "`db.mul` is not defined for (uint128, int64)"},
      {DbOp::Div, {I, I}, "decimal"},
      {DbOp::Div, {I, N}, "decimal"},
      {DbOp::Div, {D102, N}, "decimal<10,2>"},
      {DbOp::Div, {N, F}, "double"},
      {DbOp::Div, {N, N}, "null"},
      {DbOp::Div, {I}, "`db.div` takes 2 argument(s), found 1"},
      {DbOp::Round, {D102}, "decimal<10,2>"},
      {DbOp::Round, {D102, I}, "decimal<10,2>"},
      {DbOp::Round, {N, N}, "null"},
      {DbOp::Round, {F, D}, "`db.round` is not defined for (double, decimal)"},
      {DbOp::Round, {}, "`db.round` takes 1 or 2 argument(s), found 0"},
      {DbOp::ToText, {I}, "string"},
      {DbOp::ToText, {S}, "`db.totext` is not defined for (string)"},
      {DbOp::ToInteger, {S}, "int64"},
      {DbOp::ToDouble, {D}, "double"},
      {DbOp::ToDate, {S}, "date"},
      {DbOp::ToDate, {DTO}, "`db.todate` is not defined for (datetimeoffset)"},
      {DbOp::ToDateTime, {N}, "datetimeoffset"},
      {DbOp::ToTime, {S}, "timeofday"},
      {DbOp::ToTime, {S, S}, "`db.totime` takes 1 argument(s), found 2"},
  };
  // Uses the "db." name, which keeps a failing `db.round` apart from the built-in `round`.
  for (const auto& c : cases) EXPECT_EQ(show_db(c.op, c.args), c.result) << database_name(c.op);
}

}  // namespace
}  // namespace velid_webdata_typing::typing
