/*
 * Exercises the lexer, parser and writer of the IR text form against each other. The table tests
 * send text through reparse, which parses into an arena and writes the root back, so one string
 * shows either the normalised form or the error with its offset. The structural tests look at
 * tokens, node origins and variable bindings directly. The round-trip tests go the other way:
 * expect_round_trip writes a Value, parses that text and compares the value held by the resulting
 * Literal node. Tests share no state, since each parse gets an arena built for it; the oracle test
 * also needs two data files from a directory fixed at compile time.
 */
#include "velid-webdata/text/text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "velid-webdata/ir/decimal.h"
#include "velid-webdata/ir/value_text.h"

namespace velid_webdata_text::text {
namespace {

using ir::arena::ExprArena;
using ir::value::Value;
using SK = ir::types::ScalarType::Kind;

// Either the written-back text of a parse or "error: message @offset".
std::string reparse(std::string_view text, ExprArena arena = {}) {
  // The arena is taken by value, so nodes left behind by a failed parse vanish with this call, and
  // a caller can hand in one with a different depth limit.
  auto id = parse(arena, text);
  if (!id) return "error: " + id.error().message + " @" + std::to_string(id.error().offset);
  // ExprDisplay holds the arena by reference, so the string has to be built here, while the local
  // arena is still alive.
  return to_string(ExprDisplay{arena, *id});
}

// Each entry is already in the writer's canonical form, so one string serves as both input and
// expected output. A new form belongs here only in exactly the spelling the writer emits; other
// accepted spellings go in ReadingNormalises.
TEST(IrText, FormsWriteBackAsRead) {
  const char* cases[] = {
      "$it",
      "$\"it\"",
      "$a/\"b c\"/\"q\"\"uote\"",
      "(eq {codepoint ci} $Name 'abc')",
      "(eq {\"de\" ascii-ci} $a 'x')",
      "(lt {unresolved} $a 'x')",
      "(any $Tags t (eq %t 'x'))",
      "(all $Tags \"two words\" (ne %\"two words\"/Sub 'x'))",
      "(count $Tags)",
      "(exists plan#3)",
      "(subquery plan#4 (on Id OrderId) (on \"a b\" c {codepoint ci}))",
      "(in $a (list))",
      "(in {codepoint} $a (list 1 2 3))",
      "(in $a (collection [int64: 1 null 3]))",
      "(in $a plan#2 (on x y))",
      "(and $a $b $c)",
      "(or)",
      "(not (isnull (istrue (neg $a))))",
      "(add (sub 1 2) (mul (div 1.5m 2.0d) (divby $a (mod $b 3))))",
      "(regex pcre ascii-ci $a '^x')",
      "(startswith {codepoint} $a 'x')",
      "(substring $a 1 2)",
      "(now)",
      "(case (when $a 1) (when $b 2))",
      "(cast int16 $a)",
      "(cast collection<byte> $a)",
      "(cast decimal<18,*> $a)",
      "(cast collection<struct<Addr>> $a)",
      "(isof enum<Color> $a)",
      "(like $a 'x%')",
      "(enummember Color Red \"dark blue\")",
      "(enummember Color)",
      "(param 7 datetimeoffset)",
      "(db round $a 2)",
      "(db totext $a)",
      "[int64: 1 2 3]",
      "[string:]",
      "date'2024-01-31'",
      "'it''s'",
  };
  for (const char* text : cases) EXPECT_EQ(reparse(text), text);
}

// Pairs an accepted spelling with the one the writer picks: a leading `$it` step, a default `cs`,
// needless quotes and `*` facets disappear, and a nested `and` is flattened. The trailing zero of
// `1.50m` stays. In the last row the vertical tab is no separator, so it remains part of the
// literal's prefix.
TEST(IrText, ReadingNormalises) {
  struct Case {
    const char* text;
    const char* written;
  } cases[] = {
      {"$it/a/b", "$a/b"},
      {" ( eq\t$a\n1 ) ", "(eq $a 1)"},
      {"(and $a (and $b $c))", "(and $a $b $c)"},
      {"(eq {codepoint cs} $a 'x')", "(eq {codepoint} $a 'x')"},
      {"(param +7 string)", "(param 7 string)"},
      {"(cast decimal<*,*> $a)", "(cast decimal $a)"},
      {"(enummember Color \"Red\")", "(enummember Color Red)"},
      {"(exists plan#+3)", "(exists plan#3)"},
      {"(eq $a 1.50m)", "(eq $a 1.50m)"},
      {"a\vb'x'", "error: invalid a\vb literal @0"},
  };
  for (const auto& c : cases) EXPECT_EQ(reparse(c.text), c.written) << c.text;
}

// Offsets are zero-based bytes into the input. In `(not $a) $b` the extra operand starts at 9.
// Running out of input reports the text's length, a wrong operand count points at the form's name,
// and a mistyped collection element points at the start of the whole literal.
TEST(IrText, ErrorsPointAtTheirCause) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "unexpected end of input @0"},
      {"   ", "unexpected end of input @3"},
      {"(not $a) $b", "unexpected trailing input @9"},
      {"%x", "unbound variable `%x` @0"},
      {"(any $T x (eq %x 1)) ", "ok"},
      {"(eq $a 1 2)", "expected 2 operand(s), found 3 @1"},
      {"(StartsWith $a 'x')", "unknown form `StartsWith` @1"},
      {"1.5", "invalid number literal @0"},
      {"NULL", "invalid number literal @0"},
      {"TRUE", "invalid number literal @0"},
      {"date '2024-01-01'", "invalid number literal @0"},
      {"date'2024-13-01'", "invalid date literal @0"},
      {"[int64 : 1]", "expected `type:` after `[` @1"},
      {"[int64: 1 [int64: 2]]", "collections do not nest @10"},
      {"[int64: 1 (eq)]", "expected an expression @10"},
      {"[int64: 1 'x']", "collection element 1 is string, expected int64 @0"},
      {"[struct<A>: ]", "collection elements must be scalar @1"},
      {"[null: ]", "collection elements must be scalar @1"},
      {"[frob: ]", "unknown type @1"},
      {"'abc", "unterminated quoted text @0"},
      {"(eq $\"abc 1)", "unterminated quoted text @5"},
      {"$", "expected a name @1"},
      {"$a/", "expected a name @3"},
      {"$a/ b", "expected a name @3"},
      {"(eq {unresolved ci} $a 'x')", "expected `}` @16"},
      {"(eq {binary} $a 'x')", "expected `codepoint`, `unresolved` or a quoted collation name @5"},
      {"(eq {codepoint xx} $a 'x')", "unknown case mode @15"},
      {"(eq {codepoint 'x'} $a 'x')", "expected a word @15"},
      {"('x' $a)", "expected a word @1"},
      {"(case (then 1 2))", "expected `when` @7"},
      {"(case)", "`case` needs at least one arm @0"},
      {"(in $a (set 1))", "expected `list` or `collection` @8"},
      {"(in $a (collection 1 2))", "expected 1 operand(s), found 2 @8"},
      {"(in $a plan#x)", "expected plan#N @7"},
      {"(in $a plan#4294967296)", "expected plan#N @7"},
      {"(exists plan#1 (in a b))", "expected `(on outer inner)` @16"},
      {"(exists plan#1 (on a (eq)))", "expected a name @21"},
      {"(exists plan#1 x)", "expected `)` @15"},
      {"(cast int8 $a)", "unknown type @6"},
      {"(isof byte $a)", "unknown type @6"},
      {"(regex posix cs $a 'x')", "expected `ecmascript`, `java` or `pcre` @7"},
      {"(regex pcre CI $a 'x')", "unknown case mode @12"},
      {"(param x string)", "expected a parameter number @7"},
      {"(param -1 string)", "expected a parameter number @7"},
      {"(param 1 decimal<300,2>)", "unknown type @9"},
      {"(any $T 1x (eq 1 1))", "expected a variable name @8"},
      {"(all $T)", "`all` needs a predicate @0"},
      {"(enummember Color 'Red')", "expected a member name @18"},
      {"(db frob $a)", "unknown database operation @4"},
      {"(eq $a", "unexpected end of input @6"},
      {"(eq $a 1", "unexpected end of input @8"},
  };
  for (const auto& c : cases) {
    // Drops the 7 characters of `error: ` so rows hold only message and offset. A successful parse
    // collapses to `ok`, so a row that expects an error fails if its text is accepted.
    std::string got = reparse(c.text);
    if (got.rfind("error: ", 0) == 0) {
      got.erase(0, 7);
    } else {
      got = "ok";
    }
    EXPECT_EQ(got, c.error) << c.text;
  }
}

TEST(IrText, ArenaMessagesCarryTheirOwnText) {
  // The arena's wording is its own; the parser passes it on at the form's start.
  ExprArena a;
  // The same empty `case` is built once through the parser and once directly in a second arena.
  // Comparing the two messages, not a fixed string, lets the arena's wording change without
  // breaking this test.
  auto r = parse(a, "(case)");
  ASSERT_FALSE(r);
  ExprArena b;
  const auto direct = b.add(ir::expr::Case{});
  ASSERT_FALSE(direct);
  EXPECT_EQ(r.error().message, direct.error().message());
}

// Bare `$it` lexes to an empty path, while the quoted form is a one-step path named `it`; that
// difference is why the writer must keep those quotes.
TEST(IrText, LexesTokensAsDocumented) {
  auto toks = lex("$it $\"it\" %x/y date'2024-01-01' \"q\"\"\" a\vb");
  ASSERT_TRUE(toks);
  ASSERT_EQ(toks->size(), 6U);
  EXPECT_TRUE((*toks)[0].tok.path.empty());
  EXPECT_EQ((*toks)[1].tok.path, std::vector<std::string>{"it"});
  EXPECT_EQ((*toks)[2].tok.var, "x");
  EXPECT_EQ((*toks)[2].tok.path, std::vector<std::string>{"y"});
  EXPECT_EQ((*toks)[3].tok.kind, Tok::Kind::Typed);
  EXPECT_EQ((*toks)[3].tok.prefix, "date");
  // Token ends are exclusive: the date literal is 16 characters long, quotes included, and so
  // covers 15 to 31.
  EXPECT_EQ((*toks)[3].start, 15U);
  EXPECT_EQ((*toks)[3].end, 31U);
  EXPECT_EQ((*toks)[4].tok.text, "q\"");
  EXPECT_EQ((*toks)[5].tok.text, "a\vb");
}

// The operand counts as a level too. 63 `not` forms around `$a` make 64 levels and pass, while 64
// of them make 65 and fail.
TEST(IrText, DepthLimitStopsBeforeTheInnermostOperand) {
  const auto chain = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "(not ";
    s += "$a";
    for (int i = 0; i < n; ++i) s += ")";
    return s;
  };
  EXPECT_EQ(reparse(chain(63)), chain(63));
  const std::string deep = chain(64);
  // The error sits at the operand that would exceed the limit, not at the outermost form. Each
  // `(not ` takes 5 characters, so three of them put `$a` at 15 in the check below.
  EXPECT_EQ(reparse(deep),
            "error: expression nesting depth exceeds the limit of 64 @" + std::to_string(deep.find('$')));
  EXPECT_EQ(reparse(chain(3), ExprArena::with_max_depth(3)),
            "error: expression nesting depth exceeds the limit of 3 @15");
}

// The leading blank and the double space make sure that spans exclude surrounding whitespace. The
// form runs from its `(` at 1 to just past its `)` at 12, giving 1..13.
TEST(IrText, SpansCoverEachExpression) {
  ExprArena a;
  auto root = parse(a, " (eq $a  'x')");
  ASSERT_TRUE(root);
  EXPECT_EQ(ir::expr::to_string(a.origin(*root)), "1..13");
  // get answers a null pointer when the node is of another kind, hence the assertion before the
  // operands are read.
  const auto* cmp = a.get(*root).get<ir::expr::Compare>();
  ASSERT_NE(cmp, nullptr);
  EXPECT_EQ(ir::expr::to_string(a.origin(cmp->lhs)), "5..7");
  EXPECT_EQ(ir::expr::to_string(a.origin(cmp->rhs)), "9..12");
}

// Two lambdas that reuse the name `x` still produce two separate variables, so nodes must be
// compared by variable id and not by name.
TEST(IrText, InnermostLambdaBindsARepeatedName) {
  ExprArena a;
  auto root = parse(a, "(any $A x (any %x/B x (eq %x 1)))");
  ASSERT_TRUE(root);
  EXPECT_EQ(a.var_count(), 2U);
  const auto& outer = *a.get(*root).get<ir::expr::Lambda>();
  const auto& inner = *a.get(outer.binding->predicate).get<ir::expr::Lambda>();
  // The inner collection `%x/B` is resolved before the inner `x` comes into scope, so it refers to
  // the outer variable. Only the inner predicate sees the new one.
  EXPECT_EQ(a.get(inner.collection).get<ir::expr::Field>()->var, outer.binding->var);
  const auto& eq = *a.get(inner.binding->predicate).get<ir::expr::Compare>();
  EXPECT_EQ(a.get(eq.lhs).get<ir::expr::Field>()->var, inner.binding->var);
}

// What a resume token relies on: a literal's text reads back as an equal value.
void expect_round_trip(const Value& v) {
  std::string text;
  ir::value::write_value(text, v);
  ExprArena a;
  auto id = parse(a, text);
  // A failed ASSERT returns from this helper alone, so the calling loop carries on with its next
  // value. The streamed message is evaluated only on failure, which keeps error() from being
  // called on a successful result.
  ASSERT_TRUE(id) << text << ": " << id.error().message << " @" << id.error().offset;
  const auto* lit = a.get(*id).get<ir::expr::Literal>();
  ASSERT_NE(lit, nullptr) << text;
  // Uses Value's own equality. The NaN in EdgeValues passes only because that equality accepts two
  // NaNs, which the built-in double comparison would not.
  EXPECT_TRUE(lit->value == v) << text << " read back as " << ir::value::to_string(lit->value);
}

// Splits on `|` and keeps empty fields in the middle, but not one at the end: `a||b` gives three
// fields and `a|` gives one. An empty line gives an empty vector.
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> f;
  std::stringstream ss(line);
  std::string part;
  while (std::getline(ss, part, '|')) f.push_back(part);
  return f;
}

TEST(IrTextRoundTrip, OracleDecimalsAndTimes) {
  std::ifstream dec(std::string(TAVRIC_TEST_DATA_DIR) + "/decimal_cases.txt");
  // Without this check a missing file would just yield no lines.
  ASSERT_TRUE(dec.good());
  std::string line;
  int seen = 0;
  while (std::getline(dec, line)) {
    const auto f = fields(line);
    if (f.size() < 3) continue;
    if (f[0] == "format_double") {
      // The field holds the double's bit pattern in hexadecimal, so 3ff0000000000000 is 1.0. Going
      // through bits avoids any rounding from parsing decimal text.
      expect_round_trip(Value::dbl(std::bit_cast<double>(std::stoull(f[1], nullptr, 16))));
      ++seen;
    }
    // Starts at 1 to skip the row's operation name, then tries every other field as a decimal and
    // ignores those that do not parse. Rows of any operation therefore add inputs, and one row may
    // count several times.
    for (std::size_t i = 1; i < f.size(); ++i) {
      if (auto d = ir::decimal::Decimal::from_str(f[i])) {
        expect_round_trip(Value::decimal(*d));
        ++seen;
      }
    }
  }
  std::ifstream times(std::string(TAVRIC_TEST_DATA_DIR) + "/time_cases.txt");
  ASSERT_TRUE(times.good());
  while (std::getline(times, line)) {
    const auto f = fields(line);
    if (f[0] == "date") {
      expect_round_trip(Value::date(ir::value::Date{static_cast<std::int32_t>(std::stol(f[1]))}));
    } else {
      // The second field is scaled by 1000 to fill the nanoseconds, so 999999 becomes 999999000.
      expect_round_trip(Value::date_time_offset(
          ir::value::DateTimeOffset{std::stoll(f[1]), static_cast<std::uint32_t>(std::stoul(f[2])) * 1000,
                                    static_cast<std::int32_t>(std::stol(f[3]))}));
    }
    ++seen;
  }
  // Guards against a data file whose rows stop matching the branches above, which would otherwise
  // leave the test passing on very few values.
  EXPECT_GT(seen, 1000);
}

TEST(IrTextRoundTrip, EdgeValues) {
  using ir::decimal::Decimal;
  // Covers the limits of each kind and values whose text is easy to get wrong: signed zeros, a
  // zero with a scale, strings made of quote characters, a quote byte inside binary, and a
  // duration of minus one second and one nanosecond, where both parts are negative. The empty
  // collection must keep its element type with no items to infer it from. Factory results are
  // dereferenced unchecked, so a new entry has to be in range.
  const std::vector<Value> values = {
      Value::null(),
      Value::boolean(true),
      Value::boolean(false),
      Value::int64(std::numeric_limits<std::int64_t>::min()),
      Value::int64(std::numeric_limits<std::int64_t>::max()),
      Value::uint128(ir::value::U128{~0ULL, ~0ULL}),
      Value::uint128(ir::value::U128{}),
      Value::decimal(*Decimal::from_parts(Decimal::kMaxMagnitude, 0, true)),
      Value::decimal(*Decimal::from_parts(Decimal::kMaxMagnitude, 28, false)),
      Value::decimal(*Decimal::from_parts(1, 28, true)),
      Value::decimal(*Decimal::from_parts(0, 28, false)),
      Value::decimal(*Decimal::from_parts(0, 3, true)),
      Value::dbl(0.0),
      Value::dbl(-0.0),
      Value::dbl(std::numeric_limits<double>::infinity()),
      Value::dbl(-std::numeric_limits<double>::infinity()),
      Value::dbl(std::numeric_limits<double>::quiet_NaN()),
      Value::dbl(std::numeric_limits<double>::denorm_min()),
      Value::dbl(std::numeric_limits<double>::max()),
      Value::dbl(-std::numeric_limits<double>::lowest()),
      Value::string(""),
      Value::string("''"),
      Value::string("a\"b$c%d(e)[f]{g}\n\t\v"),
      Value::string("\xc3\xa9\xf0\x9f\x98\x80"),
      Value::date(*ir::value::Date::from_ymd(1, 1, 1)),
      Value::date(*ir::value::Date::from_ymd(9999, 12, 31)),
      Value::date(*ir::value::Date::from_ymd(2024, 2, 29)),
      Value::time_of_day(ir::value::TimeOfDay{0, 0}),
      Value::time_of_day(ir::value::TimeOfDay{86399, 999999999}),
      Value::date_time_offset(ir::value::DateTimeOffset{0, 1, -3600}),
      Value::date_time_offset(ir::value::DateTimeOffset{-62135596800, 0, 0}),
      Value::duration(ir::value::Duration{0, 0}),
      Value::duration(*ir::value::Duration::from_nanos(ir::value::Duration::kMaxNanos)),
      Value::duration(*ir::value::Duration::from_nanos(-ir::value::Duration::kMaxNanos)),
      Value::duration(*ir::value::Duration::from_nanos(-1000000001)),
      Value::guid(ir::value::Guid{}),
      Value::binary({}),
      Value::binary({0, 0xff, '\'', 0x80}),
      *ir::value::parse_prefixed("json", "{\"a\": [1, \"it's\"]}"),
      Value::enumeration(ir::value::EnumValue{"Color", -2}),
      Value::collection(*ir::value::CollectionValue::make(ir::types::ScalarType::decimal(18, 2), {})),
      Value::collection(*ir::value::CollectionValue::make(ir::types::ScalarType::enumeration("E"),
                                                          {Value::enumeration({"E", 1}), Value::null()})),
  };
  for (const auto& v : values) expect_round_trip(v);
}

// Seeded, so a failure names its value and reproduces.
TEST(IrTextRoundTrip, RandomValues) {
  // All draws come from this one engine, so adding or removing a draw changes every value
  // generated after it.
  std::mt19937_64 rng(20261217);
  const auto bits = [&] { return rng(); };
  // Yields 0 to n - 1, so n must not be zero.
  const auto pick = [&](std::uint64_t n) { return rng() % n; };
  const auto scalar = [&](SK kind) -> Value {
    switch (kind) {
      case SK::Boolean: return Value::boolean((bits() & 1) != 0);
      // The random shift of 0 to 63 spreads the magnitudes; without it nearly all values would
      // have about 19 digits. The shift keeps the sign, so a shift by 63 leaves 0 or -1.
      case SK::Int64: return Value::int64(static_cast<std::int64_t>(bits()) >> pick(64));
      case SK::UInt128: return Value::uint128(ir::value::U128{bits() >> pick(64), bits()});
      case SK::Decimal: {
        // Masking cannot produce more than kMaxMagnitude, and the later right shift only lowers
        // the result, so from_parts gets a magnitude in range. The scale runs from 0 to 28.
        const ir::int128::u128 m =
            ((static_cast<ir::int128::u128>(bits()) << 64) | bits()) & ir::decimal::Decimal::kMaxMagnitude;
        return Value::decimal(
            *ir::decimal::Decimal::from_parts(m >> pick(97), static_cast<std::uint32_t>(pick(29)), (bits() & 1) != 0));
      }
      case SK::Double: {
        const double d = std::bit_cast<double>(bits());
        // Random bits can form a NaN with an arbitrary payload, so those are replaced by a plain
        // fraction; EdgeValues covers NaN. Infinities are let through.
        return Value::dbl(std::isnan(d) ? 1.0 / 3 : d);
      }
      case SK::String: {
        std::string s;
        // Weighted towards quotes, brackets, sigils and blanks, which the lexer treats specially
        // outside a literal. The `- 1` below leaves out the terminating null character.
        const char alphabet[] = "ab '\"$%()[]{}\\/\n";
        for (auto n = pick(8); n > 0; --n) s += alphabet[pick(sizeof alphabet - 1)];
        return Value::string(s);
      }
      // Gives -719162 to 2932896, which counted in days from 1970-01-01 spans the years 1 to 9999.
      case SK::Date: return Value::date(ir::value::Date{static_cast<std::int32_t>(pick(3652059)) - 719162});
      case SK::TimeOfDay:
        return Value::time_of_day(ir::value::TimeOfDay{static_cast<std::uint32_t>(pick(86400)),
                                                       static_cast<std::uint32_t>(pick(1000000000))});
      case SK::DateTimeOffset:
        // The zone offset is a whole number of minutes: pick(1681) runs from 0 to 1680, giving
        // -50400 to 50400 seconds, or 14 hours either way.
        return Value::date_time_offset(ir::value::DateTimeOffset{
            static_cast<std::int64_t>(pick(315537897600)) - 62135596800 + 86400,
            static_cast<std::uint32_t>(pick(1000000000)), static_cast<std::int32_t>(pick(1681)) * 60 - 50400});
      case SK::Duration: {
        // The product needs 128 bits, since a random 64-bit number times 1000000 overflows 64.
        // Results above kMaxNanos are replaced by zero before from_nanos sees them.
        const ir::int128::i128 n = static_cast<ir::int128::i128>(static_cast<std::int64_t>(bits())) * 1000000 +
                                   static_cast<std::int64_t>(pick(1000000));
        auto d = ir::value::Duration::from_nanos(n > ir::value::Duration::kMaxNanos ? 0 : n);
        return Value::duration(*d);
      }
      case SK::Guid: {
        ir::value::Guid g;
        for (auto& b : g.bytes) b = static_cast<std::uint8_t>(bits());
        return Value::guid(g);
      }
      case SK::Binary: {
        std::basic_string<unsigned char> b;
        for (auto n = pick(7); n > 0; --n) b.push_back(static_cast<unsigned char>(bits()));
        return Value::binary(b);
      }
      case SK::Json: return *ir::value::parse_prefixed("json", "[" + std::to_string(pick(1000)) + ", \"x\"]");
      // The type name must match the element type used for enum collections in the loop below.
      case SK::Enum: return Value::enumeration(ir::value::EnumValue{"Kind", static_cast<std::int64_t>(bits())});
    }
    return Value::null();
  };
  for (int i = 0; i < 3000; ++i) {
    // The switch in scalar handles 14 kinds, so a kind added there needs this bound raised too, or
    // it is never drawn.
    const auto kind = static_cast<SK>(pick(14));
    if (pick(4) == 0) {
      // An enum element type also needs a type name, so it cannot come from the kind alone.
      const auto element =
          kind == SK::Enum ? ir::types::ScalarType::enumeration("Kind") : ir::types::ScalarType::of(kind);
      std::vector<Value> items;
      // Draws 0 to 3 items, about one in five of them null, so empty collections and nulls among
      // typed elements both occur.
      for (auto n = pick(4); n > 0; --n) items.push_back(pick(5) == 0 ? Value::null() : scalar(kind));
      expect_round_trip(Value::collection(*ir::value::CollectionValue::make(element, std::move(items))));
    } else {
      expect_round_trip(scalar(kind));
    }
  }
}

}  // namespace
}  // namespace velid_webdata_text::text
