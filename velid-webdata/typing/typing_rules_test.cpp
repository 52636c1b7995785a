/*
 * Pins the type rules and the error texts with tables of cases, each run through one call and
 * compared as printed text or as a flag. The shared constants supply the operand types, and show
 * and compare_text turn optional and variant answers into strings, so a refusal sits in the same
 * column as a result. The last two tests leave the rules aside and check how an error prints,
 * first its message alone and then the path and origin that follow it.
 */
#include "velid-webdata/typing/typing_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "velid-webdata/typing/typing_error.h"

namespace velid_webdata_typing::typing {
namespace {

using ir::expr::ArithOp;
using ir::types::ElementType;
using ir::types::ScalarType;
using ir::types::Type;
using SK = ScalarType::Kind;

// NOLINTBEGIN(cert-err58-cpp): test constants; a throw while building one ends the test binary, as it should
const Type kNull = Type::null();
// Int64, UInt128, Decimal and Double are kept as separate constants because the rules group them
// differently: UInt128 mixes with Int64 but with neither of the other two.
const Type kInt = Type::of(SK::Int64);
const Type kU128 = Type::of(SK::UInt128);
const Type kDec = Type::of(ScalarType::decimal());
// The 10 and 2 show up in the printed type, which lets a case tell a decimal that kept its numbers
// from one that lost them.
const Type kDec102 = Type::of(ScalarType::decimal(10, 2));
const Type kDbl = Type::of(SK::Double);
const Type kStr = Type::of(SK::String);
const Type kBool = Type::of(SK::Boolean);
const Type kDate = Type::of(SK::Date);
const Type kTime = Type::of(SK::TimeOfDay);
const Type kDto = Type::of(SK::DateTimeOffset);
const Type kDur = Type::of(SK::Duration);
const Type kGuid = Type::of(SK::Guid);
const Type kBin = Type::of(SK::Binary);
const Type kJson = Type::of(SK::Json);
// Two enumerations differing only in name, to show that the name takes part in compatibility.
const Type kEnumA = Type::of(ScalarType::enumeration("A"));
const Type kEnumB = Type::of(ScalarType::enumeration("B"));
const Type kStruct = Type::structure("Addr");
const Type kInts = Type::collection(ElementType::of(ScalarType::of(SK::Int64)));
// NOLINTEND(cert-err58-cpp)

std::string show(const std::optional<Type>& t) { return t ? ir::types::to_string(*t) : "none"; }

// Covers both operand orders where the order matters: date + duration is a date, yet duration +
// date is refused. The null rows show which type a null takes on: null - date is a duration, while
// date - null stays a date.
TEST(TypingRules, Arithmetic) {
  struct Case {
    ArithOp op;
    Type lhs, rhs;
    // The printed type, or "none" when arithmetic returns nullopt. That differs from "null", which
    // is a real result type and the answer for two nulls.
    const char* result;
  } cases[] = {
      {ArithOp::Add, kInt, kInt, "int64"},
      {ArithOp::Add, kInt, kDec102, "decimal"},
      {ArithOp::Add, kDec102, kDec102, "decimal"},
      {ArithOp::Add, kNull, kDec102, "decimal<10,2>"},
      {ArithOp::Add, kDec102, kNull, "decimal<10,2>"},
      {ArithOp::Add, kInt, kU128, "uint128"},
      {ArithOp::Mod, kU128, kNull, "uint128"},
      {ArithOp::Mul, kNull, kU128, "uint128"},
      {ArithOp::Add, kU128, kDbl, "none"},
      {ArithOp::Add, kU128, kDec, "none"},
      {ArithOp::Add, kNull, kNull, "null"},
      {ArithOp::DivBy, kNull, kNull, "null"},
      {ArithOp::Sub, kInt, kDbl, "double"},
      {ArithOp::Mod, kDec, kInt, "decimal"},
      {ArithOp::DivBy, kInt, kInt, "double"},
      {ArithOp::DivBy, kNull, kInt, "double"},
      {ArithOp::DivBy, kU128, kInt, "none"},
      {ArithOp::Sub, kDate, kDate, "duration"},
      {ArithOp::Sub, kNull, kDate, "duration"},
      {ArithOp::Sub, kNull, kDto, "duration"},
      {ArithOp::Sub, kDate, kNull, "date"},
      {ArithOp::Sub, kDto, kDto, "duration"},
      {ArithOp::Sub, kDto, kDur, "datetimeoffset"},
      {ArithOp::Sub, kDate, kDto, "none"},
      {ArithOp::Add, kNull, kDate, "none"},
      {ArithOp::Add, kNull, kDto, "none"},
      {ArithOp::Add, kDur, kDate, "none"},
      {ArithOp::Add, kDate, kDur, "date"},
      {ArithOp::Add, kDto, kNull, "datetimeoffset"},
      {ArithOp::Add, kNull, kDur, "duration"},
      {ArithOp::Add, kDur, kDur, "duration"},
      {ArithOp::Mul, kDur, kDbl, "duration"},
      {ArithOp::Mul, kDbl, kDur, "duration"},
      {ArithOp::Mul, kNull, kDur, "duration"},
      {ArithOp::Mul, kU128, kDur, "none"},
      {ArithOp::Mul, kDur, kDur, "none"},
      {ArithOp::Div, kDur, kInt, "duration"},
      {ArithOp::Div, kInt, kDur, "none"},
      {ArithOp::DivBy, kDur, kDec, "duration"},
      {ArithOp::DivBy, kInt, kDur, "none"},
      {ArithOp::Mod, kDur, kDur, "none"},
      {ArithOp::Add, kTime, kDur, "none"},
      {ArithOp::Add, kStr, kStr, "none"},
      {ArithOp::Add, kBool, kNull, "none"},
      {ArithOp::Add, kInts, kInt, "none"},
      {ArithOp::Add, kNull, kStruct, "none"},
  };
  for (const auto& c : cases) {
    // Comparing printed names also checks a decimal's numbers: int64 + decimal<10,2> must print
    // plain "decimal", but null + decimal<10,2> must print "decimal<10,2>". The operator and both
    // operands are streamed because the rows have no names of their own.
    EXPECT_EQ(show(arithmetic(c.op, c.lhs, c.rhs)), c.result)
        << ir::expr::keyword(c.op) << " " << ir::types::to_string(c.lhs) << " " << ir::types::to_string(c.rhs);
  }
}

// Folds the three outcomes of comparable into one string: "ok" for a pair that needs no collation,
// "strings" for two strings, and otherwise the error message.
std::string compare_text(const Type& l, const Type& r, bool ordered) {
  const auto got = comparable(l, r, ordered);
  // The pointer tells whether a bool is held at all, and its value is a separate question: two
  // strings hold false, which is still a comparable pair and must not be taken for an error.
  if (const bool* not_strings = std::get_if<bool>(&got)) return *not_strings ? "ok" : "strings";
  return to_string(std::get<TypeErrorKind>(got));
}

// Json, struct and collection are refused even against null or themselves, while null against
// boolean is accepted. Binary appears with the flag both ways, since it compares for equality but
// has no order, and a null on either side does not change that.
TEST(TypingRules, Comparable) {
  struct Case {
    Type lhs, rhs;
    // Only the binary rows depend on this flag: binary with null is "ok" when it is false and an
    // error when it is true.
    bool ordered;
    const char* result;
  } cases[] = {
      {kJson, kJson, false, "cannot compare json with json"},
      {kNull, kJson, false, "cannot compare null with json"},
      {kNull, kStruct, false, "cannot compare null with struct<Addr>"},
      {kInts, kInts, false, "cannot compare collection<int64> with collection<int64>"},
      {kNull, kNull, true, "ok"},
      {kNull, kBool, true, "ok"},
      {kBin, kBin, true, "binary has no ordering"},
      {kBin, kBin, false, "ok"},
      {kNull, kBin, true, "binary has no ordering"},
      {kBin, kNull, true, "binary has no ordering"},
      {kBin, kNull, false, "ok"},
      {kEnumA, kEnumB, false, "cannot compare enum<A> with enum<B>"},
      {kEnumA, kEnumA, true, "ok"},
      {kDec102, Type::of(ScalarType::decimal(5, 1)), true, "ok"},
      {kStr, kStr, true, "strings"},
      {kStr, kNull, false, "ok"},
      {kInt, kU128, true, "ok"},
      {kU128, kU128, true, "ok"},
      {kU128, kDec, false, "cannot compare uint128 with decimal"},
      {kInt, kDbl, true, "ok"},
      {kBool, kInt, false, "cannot compare boolean with int64"},
      {kDate, kDto, false, "cannot compare date with datetimeoffset"},
      {kGuid, kGuid, true, "ok"},
      {kDur, kDur, true, "ok"},
      {kStr, kGuid, false, "cannot compare string with guid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_text(c.lhs, c.rhs, c.ordered), c.result)
        << ir::types::to_string(c.lhs) << " " << ir::types::to_string(c.rhs);
  }
}

// Checks element compatibility in collections: numeric kinds mix, enumerations and structs must
// agree by name, and a struct never mixes with a scalar. The pair of a collection and a plain
// string expects true, because the rule objects only when both sides are collections.
TEST(TypingRules, SameElements) {
  // Takes the scalar by value so that it can be moved into the element type; the rows pass
  // temporaries.
  const auto coll = [](ScalarType s) { return Type::collection(ElementType::of(std::move(s))); };
  const auto structs = [](const char* n) { return Type::collection(ElementType::structure(n)); };
  struct Case {
    Type a, b;
    bool same;
  } cases[] = {
      {kInts, coll(ScalarType::of(SK::Double)), true},
      {kInts, coll(ScalarType::of(SK::String)), false},
      {kInts, kStr, true},
      {kInts, coll(ScalarType::of(SK::UInt128)), true},
      {coll(ScalarType::decimal(1, 0)), coll(ScalarType::decimal()), true},
      {coll(ScalarType::enumeration("A")), coll(ScalarType::enumeration("B")), false},
      {structs("A"), structs("A"), true},
      {structs("A"), structs("B"), false},
      {structs("A"), kInts, false},
  };
  // The failure text names only the left type, so rows sharing the same left side have to be told
  // apart by the expected value.
  for (const auto& c : cases) EXPECT_EQ(same_elements(c.a, c.b), c.same) << ir::types::to_string(c.a);
}

// Fixes the exact wording, including the backquotes around names and the order of operands. Kinds
// that carry data are built by their own factory function, and those without any come from K::of.
TEST(TypeErrors, Messages) {
  using K = TypeErrorKind;
  struct Case {
    TypeErrorKind kind;
    // An empty argument list still prints its parentheses, so a function without arguments reads
    // "`now` is not defined for ()".
    const char* text;
  } cases[] = {
      {K::no_such_field("a/b"), "unknown field `a/b`"},
      {K::collection_path("Tags"), "`Tags` is a collection; use a lambda (any/all) to reach its elements"},
      {K::no_properties(kInt, "Age"), "`Age` is int64, which has no properties"},
      {K::lambda_variable_outside("x"), "lambda variable `x` is used outside the lambda that binds it"},
      {K::cannot_compare(kInt, kStr), "cannot compare int64 with string"},
      {K::unordered(kBin), "binary has no ordering"},
      {K::of(K::Kind::CollationRequired), "comparison of strings needs an explicit collation"},
      {K::of(K::Kind::CollationNotApplicable), "collation given for a comparison that is not between strings"},
      {K::expected_boolean(kInt), "expected a boolean, found int64"},
      {K::operator_not_defined(kStr, kInt, "add"), "`add` is not defined for string and int64"},
      {K::negation_not_defined(kStr), "negation is not defined for string"},
      {K::argument_count("substring", "2 or 3", 1), "`substring` takes 2 or 3 argument(s), found 1"},
      {K::function_not_defined({kInt, kStr}, "length"), "`length` is not defined for (int64, string)"},
      {K::function_not_defined({}, "now"), "`now` is not defined for ()"},
      {K::like_operands(kInt, kStr), "like input and pattern must be strings, found int64 and string"},
      {K::regex_operands(kStr, kNull), "regex input and pattern must be strings, found string and null"},
      {K::case_results(kInt, kStr), "`case` results have incompatible types int64 and string"},
      {K::cannot_cast(kGuid, kInt), "cannot cast guid to int64"},
      {K::expected_collection(kInt), "expected a collection, found int64"},
      {K::not_enum_member("Color", "Pink"), "`Pink` is not a member of enum type Color"},
      {K::of(K::Kind::WidthNotInt64), "an integer width applies only to casts to int64"},
      {K::no_such_subplan(ir::id::PlanId{4}), "sub-plan plan#4 is unknown or does not have exactly one column"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.kind), c.text);
}

// Builds errors by hand to check the suffixes apart from the checker. A path is added after "at",
// and an origin follows in parentheses.
TEST(TypeErrors, PathAndOriginFollowTheMessage) {
  // With an empty path and a default origin nothing may follow the message, not even a space.
  TypeError root{TypeErrorKind::cannot_compare(kInt, kStr), "", {}, {}, {}};
  EXPECT_EQ(to_string(root), "cannot compare int64 with string");
  // Both parts are present, so the text ends in "at set[1] (12..19)", path first.
  TypeError nested{TypeErrorKind::cannot_compare(kInt, kStr), "set[1]", ir::expr::Origin::span(12, 19), {}, {}};
  EXPECT_EQ(to_string(nested), "cannot compare int64 with string at set[1] (12..19)");
  TypeError pred{TypeErrorKind::expected_boolean(kInt), "predicate", ir::expr::Origin::span(3, 9), {}, {}};
  EXPECT_EQ(to_string(pred), "expected a boolean, found int64 at predicate (3..9)");
  // A text origin prints its own words in place of a range, and the empty path leaves out "at"
  // without affecting the origin.
  TypeError text_origin{TypeErrorKind::expected_boolean(kInt), "", ir::expr::Origin::of_text("$filter"), {}, {}};
  EXPECT_EQ(to_string(text_origin), "expected a boolean, found int64 ($filter)");
}

}  // namespace
}  // namespace velid_webdata_typing::typing
