/*
 * Pins down what the OData parser accepts, which tree it builds and where it places its errors.
 * Accepted texts are parsed, turned into a compact prefix string by `render` and compared with the
 * expected string; refused texts are compared by message, kind and start byte. `expect_shapes` and
 * `expect_failures` run most of the tables, while the ordering and limit tests use loops of their
 * own because they need a caller's arena or generated input. Rendering needs the arena that the
 * parse filled, since a node id is looked up there.
 */
#include "velid-webdata/odata_query/query.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "velid-webdata/ir/expr.h"
#include "velid-webdata/ir/types.h"
#include "velid-webdata/ir/value.h"
#include "velid-webdata/odata_query/ext.h"

namespace velid_webdata_odata_query {
namespace {

namespace ir = velid_webdata_ir;
namespace expr = ir::expr;
namespace value = ir::value;
using ir::id::ExprId;

// Declared early because `list` and `render` call each other.
std::string render(const ir::arena::ExprArena& a, ExprId id);

// Joins rendered nodes with commas. An empty list gives an empty string, which is why `Id in ()`
// shows as `in($it/Id;)`. The separator depends on `s` being empty for the first item alone, so a
// rendered node must not be an empty string.
std::string list(const ir::arena::ExprArena& a, const std::vector<ExprId>& ids) {
  std::string s;
  for (const ExprId c : ids) s += (s.empty() ? "" : ",") + render(a, c);
  return s;
}

std::string render_value(const value::Value& v) {
  switch (v.kind()) {
    case value::Value::Kind::Null: return "null";
    case value::Value::Kind::Boolean: return v.as_bool() ? "true" : "false";
    case value::Value::Kind::Int64: return std::to_string(v.as_int64());
    // Finite doubles get a `d` in front so that the double 1 (`d1.000000`) cannot pass for the
    // integer `1`. NaN and the infinities are handled first and get fixed names.
    case value::Value::Kind::Double: {
      const double d = v.as_double();
      if (std::isnan(d)) return "nan";
      if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
      return "d" + std::to_string(d);
    }
    // Quotes inside the string are not doubled, so the literal `'it''s'` renders as `'it's'` and
    // shows the decoded value.
    case value::Value::Kind::String: return "'" + v.as_string().str() + "'";
    default: return value::debug_string(v);
  }
}

// A compact prefix form of a node and its children, for comparing shapes.
std::string render(const ir::arena::ExprArena& a, ExprId id) {
  const expr::Expr& e = a.get(id);
  if (const auto* n = e.get<expr::Literal>()) return render_value(n->value);
  // A field without a variable starts at `$it`; one bound to a lambda shows the variable's number
  // instead of its name. `Items/any(i: i/Qty gt Limit)` therefore shows `v0/Qty` next to
  // `$it/Limit`.
  if (const auto* n = e.get<expr::Field>()) {
    std::string s = n->var ? "v" + std::to_string(n->var->value) : "$it";
    for (const auto& p : n->path) s += "/" + std::string(p.view());
    return s;
  }
  if (const auto* n = e.get<expr::Compare>()) {
    return std::string(expr::keyword(n->op)) + "(" + render(a, n->lhs) + "," + render(a, n->rhs) + ")";
  }
  // `and` and `or` hold a list of operands, not a pair, so a chain of three shows as one node with
  // three children.
  if (const auto* n = e.get<expr::And>()) return "and(" + list(a, n->operands) + ")";
  if (const auto* n = e.get<expr::Or>()) return "or(" + list(a, n->operands) + ")";
  if (const auto* n = e.get<expr::Not>()) return "not(" + render(a, n->operand) + ")";
  if (const auto* n = e.get<expr::Neg>()) return "neg(" + render(a, n->operand) + ")";
  if (const auto* n = e.get<expr::IsNull>()) return "isnull(" + render(a, n->operand) + ")";
  if (const auto* n = e.get<expr::IsTrue>()) return "istrue(" + render(a, n->operand) + ")";
  if (const auto* n = e.get<expr::Arith>()) {
    return std::string(expr::keyword(n->op)) + "(" + render(a, n->lhs) + "," + render(a, n->rhs) + ")";
  }
  if (const auto* n = e.get<expr::In>()) return "in(" + render(a, n->subject) + ";" + list(a, n->set.list) + ")";
  if (const auto* n = e.get<expr::Call>()) {
    // `:marked` shows that the call carries a collation which `ext::Wanted` recognises. This is
    // what separates `icontains` from plain `contains`, as both use the same function node.
    const std::string marked = n->collation && ext::Wanted::of(*n->collation) ? ":marked" : "";
    return std::string(expr::name(n->func)) + marked + "(" + list(a, n->args) + ")";
  }
  if (const auto* n = e.get<expr::Lambda>()) {
    std::string s = std::string(expr::keyword(n->kind)) + "(" + render(a, n->collection);
    // A lambda without a predicate, as in `Tags/any()`, has no binding and renders as its
    // collection alone.
    if (n->binding) s += ";v" + std::to_string(n->binding->var.value) + ":" + render(a, n->binding->predicate);
    return s + ")";
  }
  if (const auto* n = e.get<expr::Regex>()) {
    // A pattern match shows its dialect and adds `:ci` when it is not case-sensitive, so both
    // attributes take part in the comparison.
    return std::string("regex:") + std::string(expr::keyword(n->syntax)) +
           (n->case_mode == ir::collation::CaseMode::Sensitive ? "" : ":ci") + "(" + render(a, n->subject) + "," +
           render(a, n->pattern) + ")";
  }
  if (const auto* n = e.get<expr::Like>()) {
    return std::string(n->collation ? "like:marked(" : "like(") + render(a, n->input) + "," + render(a, n->pattern) +
           ")";
  }
  if (const auto* n = e.get<expr::Cast>()) {
    // `:narrow` means that the cast also carries a width. A cast to `Edm.Int32` has the target
    // `int64` plus a width, and without this mark it would look the same as a plain cast to
    // `int64`.
    return "cast<" + ir::types::to_string(n->target) + (n->width ? ":narrow" : "") + ">(" + render(a, n->operand) + ")";
  }
  if (const auto* n = e.get<expr::IsOf>()) {
    return "isof<" + ir::types::to_string(n->type) + ">(" + render(a, n->operand) + ")";
  }
  if (const auto* n = e.get<expr::Case>()) {
    std::string c = "case(";
    for (std::size_t i = 0; i < n->arms.size(); ++i) {
      c += (i ? "," : "") + render(a, n->arms[i].when) + ":" + render(a, n->arms[i].then);
    }
    return c + ")";
  }
  if (const auto* n = e.get<expr::EnumMember>()) {
    std::string s = "enum<" + std::string(n->enum_name.view()) + ">(";
    for (std::size_t i = 0; i < n->members.size(); ++i) s += (i ? "," : "") + std::string(n->members[i].view());
    return s + ")";
  }
  // A kind without a branch above renders as its bare name, without children. An expected string
  // for such a node says nothing about what lies below it, so add a branch before testing its
  // structure.
  return std::string(expr::kind_name(e.kind()));
}

// A failed parse becomes a string starting with `error: `, so a table row that should have parsed
// shows the parser's message in the mismatch.
std::string shape(std::string_view text, const Options& options = Options::defaults()) {
  auto f = parse_filter(text, options);
  if (!f) return "error: " + f.error().message;
  return render(f->arena, f->root);
}

struct Shape {
  std::string text;
  std::string rendered;
};

void expect_shapes(const std::vector<Shape>& cases, const Options& options = Options::defaults()) {
  // The input text is streamed as the label, because rows have no names and a failure must show
  // which one it was.
  for (const Shape& c : cases) EXPECT_EQ(shape(c.text, options), c.rendered) << c.text;
}

TEST(FilterGrammar, PrecedenceAssociativityAndChains) {
  // Grouping shows in the prefix form: `10 sub 3 sub 2` is `sub(sub(10,3),2)`, which is 5, where
  // grouping from the right would give 9. `not` and minus bind tighter than `eq` but looser than
  // `in` and `has`, so `not a eq b` negates `a`, while `not x in (1, 2)` negates the membership
  // test. Ordering comparisons come wrapped in `istrue`; `eq` becomes `notdistinct`, or `isnull`
  // against a null literal.
  expect_shapes({
      {"a or b or c", "or($it/a,$it/b,$it/c)"},
      {"a and b or c and d", "or(and($it/a,$it/b),and($it/c,$it/d))"},
      {"a and b or c", "or(and($it/a,$it/b),$it/c)"},
      {"a or b and c", "or($it/a,and($it/b,$it/c))"},
      // The arena keeps and/or flat, so a parenthesised run merges into its parent.
      {"(a or b) or c", "or($it/a,$it/b,$it/c)"},
      {"a and b and c or d or e", "or(and($it/a,$it/b,$it/c),$it/d,$it/e)"},
      {"1 add 2 mul 3", "add(1,mul(2,3))"},
      {"10 sub 3 sub 2", "sub(sub(10,3),2)"},
      {"8 div 2 divby 2 mod 3", "mod(divby(div(8,2),2),3)"},
      {"Price Gt 5", "istrue(gt($it/Price,5))"},
      {"Price gt 5", "istrue(gt($it/Price,5))"},
      {"Price eq null", "isnull($it/Price)"},
      {"a eq b eq c", "notdistinct(notdistinct($it/a,$it/b),$it/c)"},
      {"-Price lt 0", "istrue(lt(neg($it/Price),0))"},
      {"- -x", "neg(neg($it/x))"},
      {"not not x", "not(not($it/x))"},
      {"not a eq b", "notdistinct(not($it/a),$it/b)"},
      {"-a add b", "add(neg($it/a),$it/b)"},
      {"not x in (1, 2)", "not(istrue(in($it/x;1,2)))"},
      {"not (Active)", "not($it/Active)"},
      {"-x has Ns.E'A'", "neg(has($it/x,enum<Ns.E>(A)))"},
  });
}

// Letter case matters for some words and not for others: `FALSE` is the boolean, but `Null`,
// `NULL` and `inf` are property names, as just the exact spellings `null`, `INF` and `NaN` are
// literals.
TEST(FilterGrammar, PrimaryForms) {
  // Numeric enum parts merge into one value, 1 and 4 giving 5. The most negative 64-bit number is
  // accepted, although its digits without the sign would not fit. An `in` list with a null gains a
  // separate null test, and `in` over a path, bare or alone in parentheses, becomes an `any` over
  // that path. The accented member name is split into two C++ strings because a hex escape would
  // otherwise swallow the `d9` that follows it.
  expect_shapes({
      {"true", "true"},
      {"FALSE", "false"},
      {"null", "null"},
      {"Null", "$it/Null"},
      {"NULL", "$it/NULL"},
      {"INF", "inf"},
      {"NaN", "nan"},
      {"inf", "$it/inf"},
      {"-INF", "-inf"},
      {"'it''s'", "'it's'"},
      {"$it/Name", "$it/Name"},
      {"$this", "$it"},
      {"Address/City", "$it/Address/City"},
      {"((((1))))", "1"},
      {"Style has Ns.Color'Red'", "has($it/Style,enum<Ns.Color>(Red))"},
      {"Ns.Color'Red,Blue'", "enum<Ns.Color>(Red,Blue)"},
      {"Ns.Color'_r\xC3\xA9"
       "d9'",
       "enum<Ns.Color>(_r\xC3\xA9"
       "d9)"},
      {"Ns.Color'1,4'", "Enum(EnumValue { ty: \"Ns.Color\", value: 5 })"},
      {"Ns.Color'-1'", "Enum(EnumValue { ty: \"Ns.Color\", value: -1 })"},
      {"Ns.Color'-9223372036854775808'", "Enum(EnumValue { ty: \"Ns.Color\", value: -9223372036854775808 })"},
      {"Id in (1, 2, 3)", "istrue(in($it/Id;1,2,3))"},
      {"Id in ()", "istrue(in($it/Id;))"},
      {"Id in [1, 2]", "istrue(in($it/Id;1,2))"},
      {"Id in []", "istrue(in($it/Id;))"},
      {"Id in (1, null)", "or(istrue(in($it/Id;1,null)),isnull($it/Id))"},
      {"Code in Codes", "any($it/Codes;v0:notdistinct($it/Code,v0))"},
      {"Id in (Price)", "any($it/Price;v0:notdistinct($it/Id,v0))"},
      {"Tags eq [1, 2]",
       "notdistinct($it/Tags,Collection(CollectionValue { element: Int64, items: [Int64(1), Int64(2)] }))"},
  });
}

TEST(FilterGrammar, PathsLambdasAndCount) {
  // Variables are numbered from the outside in, so the inner lambda of a nested pair binds `v1`
  // and can still use `v0`. Inside the `$filter` of a `$count`, a plain path starts at the counted
  // element: `Qty` becomes `v0/Qty`, the same as `$this/Qty`. Outside it, plain paths start at
  // `$it`. The option name is also accepted without its dollar sign.
  expect_shapes({
      {"Tags/ANY(t: t eq 'a')", "any($it/Tags;v0:notdistinct(v0,'a'))"},
      {"Tags/any()", "any($it/Tags)"},
      {"Items/any(i: i/Qty gt Limit)", "any($it/Items;v0:istrue(gt(v0/Qty,$it/Limit)))"},
      {"A/any(x: x/B/all(x: x eq 1))", "any($it/A;v0:all(v0/B;v1:notdistinct(v1,1)))"},
      {"A/any(x: x/B/any(y: x eq y))", "any($it/A;v0:any(v0/B;v1:notdistinct(v0,v1)))"},
      {"Orders/$count gt 2", "istrue(gt(count($it/Orders),2))"},
      {"Orders/$count($filter=Qty gt 1) gt 2", "istrue(gt(count($it/Orders;v0:istrue(gt(v0/Qty,1))),2))"},
      {"Orders/$count(filter=Qty gt 1) gt 2", "istrue(gt(count($it/Orders;v0:istrue(gt(v0/Qty,1))),2))"},
      {"Orders/$count($filter=$this/Qty gt 1) gt 2", "istrue(gt(count($it/Orders;v0:istrue(gt(v0/Qty,1))),2))"},
  });
}

// One refused text with its exact message. `start` counts bytes of the text as received, before
// percent decoding: in `Name eq %27a%27 x` the stray `x` is at 16, although it sits at 12 once
// decoded.
struct Failure {
  std::string text;
  std::string message;
  ParseErrorKind kind;
  std::uint64_t start;
};

void expect_failures(const std::vector<Failure>& cases, const Options& options = Options::defaults()) {
  for (const Failure& c : cases) {
    auto f = parse_filter(c.text, options);
    // Stops this helper at the first text that parses, since reading the error of a successful
    // result is undefined. The remaining rows of that table are then not checked.
    ASSERT_FALSE(f.has_value()) << c.text << " parsed as " << render(f->arena, f->root);
    EXPECT_EQ(f.error().message, c.message) << c.text;
    EXPECT_EQ(f.error().kind, c.kind) << c.text << ": " << f.error().message;
    EXPECT_EQ(f.error().start, c.start) << c.text << ": " << f.error().message;
    // The tables give no end position, so the span is checked just for not running backwards.
    EXPECT_LE(f.error().start, f.error().end) << c.text;
  }
}

constexpr auto kSyntax = ParseErrorKind::Syntax;
constexpr auto kLiteral = ParseErrorKind::Literal;
constexpr auto kUnsupported = ParseErrorKind::Unsupported;

TEST(FilterGrammar, SyntaxErrorsPointAtTheByte) {
  // An error at the end of input points just past the last byte, so three spaces give 3. A missing
  // space before an operator points at the operator, and one missing after it points at what
  // follows. `Price gt5` gets a different message because `gt5` is read as a single word. The two
  // closing rows hold a construct without an IR form as well as a grammar error, and the grammar
  // error is the one reported.
  expect_failures({
      {"", "expected an expression, found end of input", kSyntax, 0},
      {"   ", "expected an expression, found end of input", kSyntax, 3},
      {"Name eq 1 2", "expected an operator or the end of the input, found `2`", kSyntax, 10},
      {"Price gt5", "expected an operator or the end of the input, found `gt5`", kSyntax, 6},
      {"(Price)gt 5", "expected whitespace before the operator", kSyntax, 7},
      {"'a'eq Name", "expected whitespace before the operator", kSyntax, 3},
      {"Name eq(1)", "expected whitespace after the operator", kSyntax, 7},
      {"Id in(1, 2)", "expected whitespace after the operator", kSyntax, 5},
      {"a has(1)", "expected whitespace after the operator", kSyntax, 5},
      {"Name in (\"a\")", "expected an expression, found `\"a\"`", kSyntax, 9},
      {"not-1", "expected whitespace after `not`", kSyntax, 3},
      {"not", "expected an expression after `not`, found end of input", kSyntax, 3},
      {"Style has 5", "expected an enumeration literal, found `5`", kSyntax, 10},
      {"Style has", "expected an enumeration literal, found end of input", kSyntax, 9},
      {"Id in (Price, 2)", "expected `)`, found `,`", kSyntax, 12},
      {"$IT", "expected an expression, found `$IT`", kSyntax, 0},
      {"$root", "expected `/` after `$root`, found end of input", kSyntax, 5},
      {"$root eq 1", "expected `/` after `$root`, found `eq`", kSyntax, 6},
      {"Ns.Thing eq 1", "expected `(` or `/` after a qualified name", kSyntax, 8},
      {"Ns.f (1)", "expected `(` or `/` after a qualified name", kSyntax, 4},
      {"foo'x'", "unknown literal prefix `foo`", kSyntax, 0},
      {"a eq @p", "parameter alias `@p` has no value", ParseErrorKind::AliasWithoutValue, 5},
      {"(1", "expected `)`, found end of input", kSyntax, 2},
      {"[1 2]", "expected `,` or `]`, found `2`", kSyntax, 3},
      {"{\"a\" 1}", "expected `:`, found `1`", kSyntax, 5},
      {"{1}", "expected a quoted member name, found `1`", kSyntax, 1},
      {"{\"a\":1 2}", "expected `,` or `}`, found `2`", kSyntax, 7},
      {"Tags/all()", "`all` needs a lambda variable and a predicate", kSyntax, 10},
      {"Tags/any(1)", "expected a lambda variable name, found `1`", kSyntax, 9},
      {"Tags/any(t t)", "expected `:`, found `t`", kSyntax, 11},
      {"Tags/any(t: t eq 1", "expected `)`, found end of input", kSyntax, 18},
      {"Address/$value", "expected a property, `$count` or `$filter`, found `$value`", kSyntax, 8},
      {"Address/", "expected a path segment after `/`, found end of input", kSyntax, 8},
      {"Address/1", "expected a path segment, found `1`", kSyntax, 8},
      {"Orders/$filter (Qty gt 1)", "expected `(`, found `(`", kSyntax, 15},
      {"Orders/$count($top=1)", "expected `$filter` or `$search`, found `$top`", kSyntax, 14},
      {"Orders/$count($filter Qty)", "expected `=`, found `Qty`", kSyntax, 22},
      {"Orders/$count($filter=Qty gt 1 x)", "expected `;` or `)`, found `x`", kSyntax, 31},
      {"Name eq %27a%27 x", "expected an operator or the end of the input, found `x`", kSyntax, 16},
      {"Name eq %ZZ", "expected two hex digits after `%`", ParseErrorKind::Encoding, 8},
      {"Name eq {\"a\" 1} and Ns.Color'Red,4' eq 1", "expected `:`, found `1`", kSyntax, 13},
      {"Ns.Color'Red,4' eq 1 and (", "expected an expression, found end of input", kSyntax, 26},
  });
}

TEST(FilterGrammar, LiteralRefusalsPointIntoTheLiteral) {
  // The start lies at the faulty part inside the literal. `Ns.Color'` takes 9 bytes, so a bad
  // first member is at 9 and one after `Red,` at 13. In `d eq 2023-02-29` the date begins at 5 and
  // its day at 13, refused because 2023 is not a leap year. The closing row has encoded quotes
  // before the date, which moves the day to 29 in received bytes.
  expect_failures({
      {"Ns.Color'+-1'", "enum value is out of range", kLiteral, 9},
      {"Ns.Color'9223372036854775808'", "enum value is out of range", kLiteral, 9},
      {"Ns.Color'-'", "expected an enum member name or integer", kLiteral, 9},
      {"Ns.Color'1x'", "expected an enum member name or integer", kLiteral, 9},
      {"Ns.Color'Red,,Blue'", "expected an enum member name or integer", kLiteral, 13},
      {"Ns.Color'Red,12345678901234567890'", "expected an enum member name or integer", kLiteral, 13},
      {"d eq 2023-02-29", "day does not exist in that month", kLiteral, 13},
      {"b eq binary'AQ='", "wrong padding", kLiteral, 14},
      {"x eq 1e400", "double is out of range", kLiteral, 5},
      {"x eq %27a%27 or d eq 2023-02-29", "day does not exist in that month", kLiteral, 29},
  });
}

TEST(FilterGrammar, ConstructsWithoutIrFormFailAfterTheWholeText) {
  const std::string suffix = " is valid OData but has no IR form yet";
  // The start is where the construct begins; for a path it is the beginning of the whole path, not
  // the segment that caused the refusal, so `Customer/Orders(1)/Name` gives 0. When a text holds
  // two such constructs the first is reported: the closing row gives 21, the start of `'Red'`, and
  // not the later enum literal.
  expect_failures({
      {"Style has 'Red'", "an enumeration literal without a type name" + suffix, kUnsupported, 10},
      {"Ns.Color'Red,4' eq 1", "an enum literal mixing member names and numbers" + suffix, kUnsupported, 0},
      {"{\"a\": 1}", "an object literal" + suffix, kUnsupported, 0},
      {"Tags eq []", "an array that is not a list of same-typed literals" + suffix, kUnsupported, 8},
      {"Tags eq [1, 'a']", "an array that is not a list of same-typed literals" + suffix, kUnsupported, 8},
      {"Id in [Price, 1]", "an array of expressions" + suffix, kUnsupported, 0},
      {"Ns.Type/Name eq 1", "a type-cast path segment" + suffix, kUnsupported, 0},
      {"$root/People eq 1", "`$root`" + suffix, kUnsupported, 0},
      {"@Core.Tag eq 1", "an annotation path" + suffix, kUnsupported, 0},
      {"@Core#q eq 1", "an annotation path" + suffix, kUnsupported, 0},
      {"@p/x eq 1", "an annotation path" + suffix, kUnsupported, 0},
      {"g eq geography'SRID=1;Point(1 2)'", "a geo literal" + suffix, kUnsupported, 5},
      {"Customer/Orders(1)/Name eq 1", "a key predicate or function call" + suffix, kUnsupported, 0},
      {"Address/Model.Type/City eq 1", "a type-cast or bound function segment" + suffix, kUnsupported, 0},
      {"Orders/$filter(Qty gt 1)/$count gt 1", "a `$filter` path segment" + suffix, kUnsupported, 0},
      {"Name/@Core.Description eq 1", "an annotation segment" + suffix, kUnsupported, 0},
      {"Orders/$count($search=x) gt 1", "`$count` with `$search` or repeated options" + suffix, kUnsupported, 0},
      {"Orders/$count($filter=Age gt 1;$filter=Age lt 9) gt 1", "`$count` with `$search` or repeated options" + suffix,
       kUnsupported, 0},
      {"Orders/$count($search=(a;b);$filter=Age gt 1) gt 1", "`$count` with `$search` or repeated options" + suffix,
       kUnsupported, 0},
      {"a eq 1 and Style has 'Red' and Ns.Color'Red,4' eq 1", "an enumeration literal without a type name" + suffix,
       kUnsupported, 21},
  });
}

TEST(FilterGrammar, JsonStringsDecodeOrPointAtTheEscape) {
  expect_shapes({
      {"[\"a\\u00e9\\n\"] eq x",
       "notdistinct(Collection(CollectionValue { element: String, items: [String(\"a\xC3\xA9\n\")] }),$it/x)"},
      {"x in [\"\\ud83d\\ude00\", \"\\\"\\/\\\\\\b\\f\\r\\t\"]",
       "istrue(in($it/x;'\xF0\x9F\x98\x80','\"/\\\b\f\r\t'))"},
  });
  // The start is the backslash of the faulty escape: `x in ["` takes 7 bytes, and `ab` moves it to
  // 9. A high surrogate without a low one after it and a low surrogate on its own give different
  // messages.
  expect_failures({
      {"x in [\"\\ud83d\"]", "unpaired surrogate escape", kSyntax, 7},
      {"x in [\"ab\\ud83d\\u0041\"]", "unpaired surrogate escape", kSyntax, 9},
      {"x in [\"\\ude00\"]", "invalid \\u escape", kSyntax, 7},
      {"x in [\"\\x\"]", "invalid escape sequence", kSyntax, 7},
      {"x in [\"\\u12\"]", "expected four hex digits after `\\u`", kSyntax, 7},
  });
}

TEST(FilterAliases, ValuesParseInPlaceAndErrorsPointAtTheReference) {
  Options o;
  // Keys leave out the `@` that references carry. The table mixes a value that uses another alias,
  // a cycle of two, a self-reference, values with grammar, literal and encoding errors, and a
  // value that still needs percent decoding.
  o.aliases = {
      {"p", "5"},
      {"q", "@p add 1"},
      {"a", "@b"},
      {"b", "@a"},
      {"self", "1 add @self"},
      {"bad", "Name eq 'x' and"},
      {"month", "2023-13-01"},
      {"pct", "%27a%ZZ"},
      {"lam", "t eq 1"},
      {"outer", "@bad"},
      {"enc", "%27a%27"},
  };
  // A value is parsed where it is referenced, so `@q` reaches `@p` and becomes `add(5,1)`, and the
  // encoded quotes of `@enc` are decoded at that point.
  expect_shapes(
      {
          {"Price gt @p", "istrue(gt($it/Price,5))"},
          {"@q", "add(5,1)"},
          {"Name eq @enc", "notdistinct($it/Name,'a')"},
          // The enclosing lambda's variable is not visible inside the value.
          {"Tags/any(t: @lam)", "any($it/Tags;v0:notdistinct($it/t,1))"},
      },
      o);
  // The caller has just the filter text to point into, so `start` is the reference there, 5 in
  // these rows, and the message names the alias whose value failed. With nested aliases that is
  // the innermost one: `@outer` leads to `@bad`, and `@bad` is named.
  expect_failures(
      {
          {"x eq @a", "in the value of `@b` (at byte 5): parameter alias `@a` refers to itself", kSyntax, 5},
          {"x eq @self", "in the value of `@self` (at byte 5): parameter alias `@self` refers to itself", kSyntax, 5},
          {"x eq @bad", "in the value of `@bad` (at byte 5): expected an expression, found end of input", kSyntax, 5},
          {"x eq @outer", "in the value of `@bad` (at byte 5): expected an expression, found end of input", kSyntax, 5},
          {"x eq @month", "in the value of `@month` (at byte 5): month must be 01 to 12", kLiteral, 5},
          {"x eq @pct", "in the value of `@pct` (at byte 4): expected two hex digits after `%`",
           ParseErrorKind::Encoding, 5},
      },
      o);
}

TEST(OrderBy, ItemsDirectionsAndErrors) {
  struct Case {
    std::string text;
    std::string rendered;  // items as "expr asc|desc", or "error@start: message"
  };
  // A direction word counts as one only after an expression, so `desc` alone sorts by a property
  // of that name, ascending by default. An item takes one direction: in `Name asc desc` the second
  // word is an error at 9. A construct without an IR form is reported here as well, after the
  // whole list has been read.
  const std::vector<Case> cases = {
      {"Name desc, Age", "$it/Name desc;$it/Age asc"},
      {"Name DESC", "$it/Name desc"},
      {"Name Asc", "$it/Name asc"},
      {"desc", "$it/desc asc"},
      {"Price add 1 desc,Name", "add($it/Price,1) desc;$it/Name asc"},
      {"Name asc desc", "error@9: expected an operator or the end of the input, found `desc`"},
      {"Name,", "error@5: expected an expression, found end of input"},
      {"(Name)desc", "error@6: expected whitespace before `asc`/`desc`"},
      {"Name Age", "error@5: expected an operator or the end of the input, found `Age`"},
      {"Style has 'Red' desc",
       "error@10: an enumeration literal without a type name is valid OData but has no IR form yet"},
  };
  for (const Case& c : cases) {
    // The ordering entry point fills an arena supplied by the caller. A new one per row keeps the
    // rows apart, and it must outlive the rendering of the items.
    ir::arena::ExprArena arena;
    auto items = parse_orderby_into(arena, c.text, Options::defaults());
    std::string got;
    if (!items) {
      got = "error@" + std::to_string(items.error().start) + ": " + items.error().message;
    } else {
      for (const OrderItem& i : *items) {
        got += (got.empty() ? "" : ";") + render(arena, i.expr) + (i.descending ? " desc" : " asc");
      }
    }
    EXPECT_EQ(got, c.rendered) << c.text;
  }
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string s;
  s.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) s += piece;
  return s;
}

// `n` counts the items including `first`, so three items of `1` with a comma and space give `1, 1,
// 1`. Both 0 and 1 return `first` alone.
std::string joined(std::string_view first, std::string_view sep, std::string_view item, std::size_t n) {
  std::string s(first);
  for (std::size_t i = 1; i < n; ++i) {
    s += sep;
    s += item;
  }
  return s;
}

TEST(FilterLimits, NestingListsAndNodesThroughTheGrammar) {
  struct Case {
    std::string name;
    std::string text;
    // With a message the text must fail, and `kind` and `start` are compared too; without one
    // those two are not looked at.
    std::optional<std::string> message;  // none: parses
    ParseErrorKind kind = ParseErrorKind::Syntax;
    std::uint64_t start = 0;
  };
  // `Id in (` takes 7 bytes and each item with its separator 3, so item 10001 starts at 7 + 3 *
  // 10000. The array below leaves out the space, so its step is 2 bytes.
  const std::string items10000 = "Id in (" + joined("1", ", ", "1", 10000) + ")";
  const std::string items10001 = "Id in (" + joined("1", ", ", "1", 10001) + ")";
  const std::string array10001 = "Id in [" + joined("1", ",", "1", 10001) + "]";
  // Two limits share the number 64. This message comes while reading, at the token that opens one
  // level too many.
  const std::string nest = "expression nesting is deeper than the limit of 64";
  // This one concerns the height of the finished tree and points at the start of the expression.
  const std::string ir_depth = "expression nesting depth exceeds the limit of 64";
  // Parentheses build no node, so 64 of them pass. Sixty-four minus signs can still be read, but
  // with `x` below them the tree has 65 levels; a 65th sign is stopped while reading, at 2 * 64. A
  // chain of 65 `add` operands leans left and is also 65 levels high, while 1000 `or` operands
  // share one flat node. Each lambda opener is 8 bytes with its parenthesis at offset 5, so the
  // 65th parenthesis is at 8 * 64 + 5.
  const std::vector<Case> cases = {
      {"64 parentheses", repeat("(", 64) + "1" + repeat(")", 64), {}},
      {"65 parentheses", repeat("(", 65) + "1" + repeat(")", 65), nest, ParseErrorKind::TooDeep, 64},
      {"63 minus signs", repeat("- ", 63) + "x", {}},
      {"64 minus signs", repeat("- ", 64) + "x", ir_depth, ParseErrorKind::TooDeep, 0},
      {"65 minus signs", repeat("- ", 65) + "x", nest, ParseErrorKind::TooDeep, 128},
      {"65 nots", repeat("not ", 65) + "x", nest, ParseErrorKind::TooDeep, 256},
      {"64 add operands", joined("1", " add ", "1", 64), {}},
      {"65 add operands", joined("1", " add ", "1", 65), ir_depth, ParseErrorKind::TooDeep, 0},
      {"1000 or operands", joined("a", " or ", "a", 1000), {}},
      {"10000 list items", items10000, {}},
      {"10001 list items", items10001, "list has more than 10000 items", ParseErrorKind::TooLarge, 7 + 3 * 10000},
      {"10001 array items", array10001, "list has more than 10000 items", ParseErrorKind::TooLarge, 7 + 2 * 10000},
      {"65 nested arrays", repeat("[", 65) + repeat("]", 65), nest, ParseErrorKind::TooDeep, 64},
      {"65 nested lambdas", repeat("a/any(x:", 65) + "true" + repeat(")", 65), nest, ParseErrorKind::TooDeep,
       8 * 64 + 5},
  };
  for (const Case& c : cases) {
    auto f = parse_filter(c.text, Options::defaults());
    if (!c.message) {
      EXPECT_TRUE(f.has_value()) << c.name << ": " << (f ? "" : f.error().message);
      // Skips the checks below, which read the error and need a failed parse.
      continue;
    }
    ASSERT_FALSE(f.has_value()) << c.name;
    EXPECT_EQ(f.error().message, *c.message) << c.name;
    EXPECT_EQ(f.error().kind, c.kind) << c.name;
    EXPECT_EQ(f.error().start, c.start) << c.name;
  }
}

TEST(FilterLimits, NodeLimitCountsOnlyThisParse) {
  const std::string text = joined("a", " or ", "a", 50001);  // 50,001 fields and one or node
  auto f = parse_filter(text, Options::defaults());
  ASSERT_TRUE(f.has_value()) << f.error().message;

  // Each operand is a field, a literal and a comparison, so 33334 of them make 100002 nodes. With
  // 33333 the operands alone would still fit, at 99999.
  const std::string over = joined("a eq 1", " or ", "a eq 1", 33334);  // three nodes per operand
  auto g = parse_filter(over, Options::defaults());
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().message, "expression has more than 100000 nodes");
  EXPECT_EQ(g.error().kind, ParseErrorKind::TooLarge);
  // The error also carries the limit as a number, so a caller need not take it from the message.
  EXPECT_EQ(g.error().limit, 100000u);

  // Nodes already in the arena do not count against the next parse.
  Options small;
  // `a eq 1` takes exactly three nodes. The second parse would fail if the three nodes left by the
  // first were counted.
  small.max_nodes = 3;
  ir::arena::ExprArena arena;
  ASSERT_TRUE(parse_filter_into(arena, "a eq 1", small).has_value());
  ASSERT_TRUE(parse_filter_into(arena, "b eq 2", small).has_value());
  // Needs five nodes: three for the comparison, one for `b` and one for the `or`.
  auto refused = parse_filter_into(arena, "a eq 1 or b", small);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "expression has more than 3 nodes");
}

TEST(FilterLimits, IntoUsesTheArenasDepthAndParseFilterTheOptions) {
  Options shallow;
  // With a limit of 2 the third opening parenthesis is one too many, and it stands at byte 2.
  shallow.max_depth = 2;
  auto f = parse_filter("((1))", shallow);
  EXPECT_TRUE(f.has_value());
  auto g = parse_filter("(((1)))", shallow);
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().message, "expression nesting is deeper than the limit of 2");
  EXPECT_EQ(g.error().start, 2u);

  // The `_into` entry point ignores max_depth and takes the arena's limit.
  auto arena = ir::arena::ExprArena::with_max_depth(3);
  EXPECT_TRUE(parse_filter_into(arena, "(((1)))", shallow).has_value());
  // The reverse case: the default options allow 64 levels, yet the arena's limit of 3 still
  // decides.
  auto deeper = parse_filter_into(arena, "((((1))))", Options::defaults());
  ASSERT_FALSE(deeper.has_value());
  EXPECT_EQ(deeper.error().message, "expression nesting is deeper than the limit of 3");

  // The widest limit the arena allows still fits the native stack.
  Options widest;
  widest.max_depth = 256;
  EXPECT_TRUE(parse_filter(repeat("(", 256) + "1" + repeat(")", 256), widest).has_value());
  // Lambdas are tried as well as parentheses, since they nest through a different part of the
  // grammar.
  EXPECT_TRUE(parse_filter(repeat("a/any(x:", 127) + "true" + repeat(")", 127), widest).has_value());
  EXPECT_FALSE(parse_filter(repeat("(", 257) + "1" + repeat(")", 257), widest).has_value());

  Options zero;
  zero.max_depth = 0;  // acts as 1
  EXPECT_TRUE(parse_filter("(1)", zero).has_value());
  EXPECT_FALSE(parse_filter("((1))", zero).has_value());
}

TEST(FilterLimits, AliasLevelsCountAsNesting) {
  Options o;
  o.max_depth = 3;
  // Using an alias takes a level of its own. `@a` needs three: the alias, the parenthesis in its
  // value and `@b`. Writing `(@a)` adds one more, so the limit is passed on reaching `@b`, which
  // the message names.
  o.aliases = {{"a", "(@b)"}, {"b", "1"}};
  EXPECT_TRUE(parse_filter("@a", o).has_value());
  auto f = parse_filter("(@a)", o);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message, "in the value of `@b` (at byte 1): expression nesting is deeper than the limit of 3");
  EXPECT_EQ(f.error().kind, ParseErrorKind::TooDeep);
}

TEST(FilterCalls, StandardFunctionsByNameAndArity) {
  // Function names ignore letter case. `cast` and `isof` with a type alone apply to `$it`.
  // `Edm.Int32` is held as `int64`; the cast keeps the narrower width beside it, while `isof`
  // shows nothing of it.
  expect_shapes({
      {"ToLower(Name) eq 'a'", "notdistinct(tolower($it/Name),'a')"},
      {"contains(Name, 'a')", "contains($it/Name,'a')"},
      {"substring(Name, 1)", "substring($it/Name,1)"},
      {"substring(Name, 1, 2)", "substring($it/Name,1,2)"},
      {"now()", "now()"},
      {"concat(concat(a, b), c)", "concat(concat($it/a,$it/b),$it/c)"},
      {"MatchesPattern(Name, 'a')", "regex:ecmascript($it/Name,'a')"},
      {"CASE(true:1)", "case(true:1)"},
      {"case(a eq 1: 'x', true: 'y')", "case(notdistinct($it/a,1):'x',true:'y')"},
      {"Cast(Name, Edm.String)", "cast<string>($it/Name)"},
      {"cast(Edm.String)", "cast<string>($it)"},
      {"cast(Collection(Edm.String))", "cast<collection<string>>($it)"},
      {"cast(Name, Edm.Int32)", "cast<int64:narrow>($it/Name)"},
      {"isof(Name, Edm.Int32)", "isof<int64>($it/Name)"},
      {"isof(Ns.Thing)", "isof<struct<Ns.Thing>>($it)"},
  });
  // The token asked for depends on how many arguments may still follow: `substring(Name)` lacks a
  // required second one, so a comma is expected, while `length(Name, 1)` should already have
  // closed. A name is a call when the parenthesis touches it, so `not(Active)` is an unsupported
  // call although `not (Active)` is the operator. Unsupported calls still have their arguments
  // read, which is why `Ns.f(1 add )` reports the missing operand.
  expect_failures({
      {"substring(Name)", "expected `,`, found `)`", kSyntax, 14},
      {"length(Name, 1)", "expected `)`, found `,`", kSyntax, 11},
      {"now(1)", "expected `)`, found `1`", kSyntax, 4},
      {"length(Name 1)", "expected `,` or `)`, found `1`", kSyntax, 12},
      {"substring(Name 1)", "expected `,`, found `1`", kSyntax, 15},
      {"contains (Name, 'a')", "expected an operator or the end of the input, found `(`", kSyntax, 9},
      {"any(x: x eq 1)", "`any` needs a collection path before it", kSyntax, 3},
      {"ANY(x: x eq 1)", "`any` needs a collection path before it", kSyntax, 3},
      {"case()", "expected an expression, found `)`", kSyntax, 5},
      {"case(true 1)", "expected `:`, found `1`", kSyntax, 10},
      {"cast(X, Edm.Foo)", "`Edm.Foo` is not a primitive type", kSyntax, 8},
      {"cast(X, 1)", "expected a type name, found `1`", kSyntax, 8},
      {"cast(X Edm.String)", "expected `,`, found `Edm.String`", kSyntax, 7},
      {"not(Active)", "a function call is valid OData but has no IR form yet", kUnsupported, 0},
      {"has(Flags, 1)", "a function call is valid OData but has no IR form yet", kUnsupported, 0},
      {"Ns.f(1)/Name eq 2", "a function call is valid OData but has no IR form yet", kUnsupported, 0},
      {"Ns.f(a=@x, b=1 add 1)", "a function call is valid OData but has no IR form yet", kUnsupported, 0},
      {"Ns.f(1 add )", "expected an expression, found `)`", kSyntax, 11},
      {"geo.distance(a, b) lt 1", "a geo function is valid OData but has no IR form yet", kUnsupported, 0},
      {"cast(X, Edm.Stream)", "a spatial or stream type is valid OData but has no IR form yet", kUnsupported, 0},
      {"cast(Shape, Edm.GeographyPoint)", "a spatial or stream type is valid OData but has no IR form yet",
       kUnsupported, 0},
      {"cast(X, Collection(Edm.GeometryPoint))", "a spatial or stream type is valid OData but has no IR form yet",
       kUnsupported, 0},
      {"cast(X, Collection(Collection(Edm.String)))", "a spatial or stream type is valid OData but has no IR form yet",
       kUnsupported, 0},
  });
}

TEST(FilterCalls, ExtensionFunctionsTakeNamedParameters) {
  // Parameters are matched by name, so their order is free, and both namespace prefixes lead to
  // the same functions. The variants with a leading `i` differ from the plain ones by the
  // collation mark. `regexp` is case-sensitive unless `CaseInsensitive` is true. `%25` is decoded
  // before the pattern is read, so it arrives as a single `%`.
  expect_shapes({
      {"VelidData.icontains(Property=Name, Value='a')", "contains:marked($it/Name,'a')"},
      {"VelidData.icontains(Value='a', Property=Name)", "contains:marked($it/Name,'a')"},
      {"VelidData.istartswith(Property=Name, Value='a')", "startswith:marked($it/Name,'a')"},
      {"VelidData.iendswith(Property=Name, Value='a')", "endswith:marked($it/Name,'a')"},
      {"VelidData.like(Property=tolower(Name), Pattern='a%25')", "like(tolower($it/Name),'a%')"},
      {"Velid.Data.V1.ilike(Property=Name, Pattern='a%25')", "like:marked($it/Name,'a%')"},
      {"VelidData.ilike(Property=Name, Pattern='a%25')", "like:marked($it/Name,'a%')"},
      {"VelidData.regexp(Property=Name, Pattern='^a')", "regex:pcre($it/Name,'^a')"},
      {"VelidData.regexp(Property=Name, Pattern='^a', CaseInsensitive=true)", "regex:pcre:ci($it/Name,'^a')"},
      {"VelidData.regexp(Property=Name, Pattern='^a', CaseInsensitive=false)", "regex:pcre($it/Name,'^a')"},
  });
  // Messages quote this signature in its short form even when the call used the longer prefix.
  const std::string icontains = "VelidData.icontains(Property, Value)";
  // Where the error points depends on its cause. Positional arguments point at the first argument,
  // an unknown or repeated parameter at its name, a missing one just past the closing parenthesis,
  // and an argument of the wrong sort at the start of the call, which is 12 inside the lambda.
  // Parameter names and the namespace are case-sensitive: `property` is unknown, and
  // `velidData.ilike` falls back to an ordinary unsupported call.
  expect_failures({
      {"VelidData.icontains(Name, 'a')", icontains + " takes named parameters (Name=value); use " + icontains, kSyntax,
       20},
      {"Velid.Data.V1.icontains(Name, 'a')", icontains + " takes named parameters (Name=value); use " + icontains,
       kSyntax, 24},
      {"VelidData.icontains(Property=Name)", icontains + " needs the parameter `Value`", kSyntax, 34},
      {"VelidData.icontains()", icontains + " needs the parameter `Property`", kSyntax, 21},
      {"VelidData.icontains(Property=Name, Text='a')", "`Text` is not a parameter of " + icontains, kSyntax, 35},
      {"VelidData.icontains(Property=Name, Property=Name)", "`Property` is given twice in " + icontains, kSyntax, 35},
      {"VelidData.icontains(property=Name, Value='a')", "`property` is not a parameter of " + icontains, kSyntax, 20},
      {"VelidData.icontains(Property=Name, Value='a'", "expected `,` or `)`, found end of input", kSyntax, 44},
      {"VelidData.icontains(Property=Name,", "expected a parameter name, found end of input", kSyntax, 34},
      {"VelidData.icontains(Property=tolower(Name), Value='a')",
       "VelidData.icontains: Property is a property of the entity, not an expression", kSyntax, 0},
      {"Tags/any(t: VelidData.icontains(Property=t/Name, Value='a'))",
       "VelidData.icontains: Property is a property of the entity", kSyntax, 12},
      {"VelidData.regexp(Property=Name, Pattern='^a', CaseInsensitive=1)",
       "VelidData.regexp: CaseInsensitive is true or false", kSyntax, 0},
      {"VelidData.regexp(Name)",
       "VelidData.regexp(Property, Pattern, [CaseInsensitive]) takes named parameters (Name=value); use "
       "VelidData.regexp(Property, Pattern, [CaseInsensitive])",
       kSyntax, 17},
      {"Velid.Data.V1.collated(Name) eq 'a'",
       "VelidData.collated has been removed: a comparison or $orderby on a property already uses the property's "
       "collation; write the property itself",
       kSyntax, 0},
      {"VelidData.collated(Name 1)", "expected `,` or `)`, found `1`", kSyntax, 24},
      {"velidData.ilike(Property=Name, Pattern='a%25')", "a function call is valid OData but has no IR form yet",
       kUnsupported, 0},
  });
}

TEST(FilterCalls, ArgumentListsAreNestingLevels) {
  // 63 calls over a field reach the arena's depth limit of 64.
  const std::string nested = repeat("tolower(", 63) + "Name" + repeat(")", 63);
  EXPECT_TRUE(parse_filter(nested, Options::defaults()).has_value());
  // Each opener reaches its argument list by a different route: a standard function, an
  // unsupported call, a cast, a case arm and a named parameter.
  for (const std::string opener :
       {"tolower(", "Ns.f(", "cast(", "case(true:", "VelidData.like(Property=Name,Pattern="}) {
    const std::string text = repeat(opener, 65) + "Name" + repeat(")", 65);
    auto f = parse_filter(text, Options::defaults());
    ASSERT_FALSE(f.has_value()) << opener;
    EXPECT_EQ(f.error().message, "expression nesting is deeper than the limit of 64") << opener;
    // Points at the 65th opening parenthesis: 64 whole openers, then its place within the next.
    // For `tolower(` that is 8 * 64 + 7 = 519.
    EXPECT_EQ(f.error().start, opener.size() * 64 + opener.find('(')) << opener;
  }
  // Nested type names count as levels too. There is one more closing parenthesis than
  // `Collection(` because `cast(` needs its own.
  const std::string collections = "cast(X, " + repeat("Collection(", 65) + "Edm.String" + repeat(")", 66);
  auto f = parse_filter(collections, Options::defaults());
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message, "expression nesting is deeper than the limit of 64");
}

}  // namespace
}  // namespace velid_webdata_odata_query
