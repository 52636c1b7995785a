/*
 * Checks that an expression tree printed as OData text reads as expected and, for a table of
 * sample filters, parses back to the same tree. `parse_filter` builds a tree in its own arena,
 * `to_odata` prints it, and `dump` flattens a tree to a string so that trees from two arenas can
 * be compared. Trees that the tests cannot get from the parser are built by hand with
 * `ExprArena::add`. The helpers turn a failure into text too, so a table row can expect a refusal
 * just as it expects a print.
 */
#include "velid-webdata/odata_query/print.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/tsv.h"
#include "velid-webdata/ir/expr.h"
#include "velid-webdata/odata_query/query.h"

namespace velid_webdata_odata_query::print {
namespace {

namespace ir = velid_webdata_ir;
namespace ex = ir::expr;
using ir::value::Value;

// The tree under `id` as text: kinds, operators, names and literal values,
// so two parses compare equal exactly when they built the same tree.
std::string dump(const ir::arena::ExprArena& a, ir::id::ExprId id) {
  const ex::Expr& e = a.get(id);
  std::string out(ex::kind_name(e.kind()));
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        // Node kinds without a branch here add their kind name and their children, nothing else. A
        // kind whose attributes should count in the comparison needs its own branch.
        if constexpr (std::is_same_v<T, ex::Literal>) {
          out += "[" + ir::value::debug_string(n.value) + "]";
        } else if constexpr (std::is_same_v<T, ex::Field>) {
          // The variable is written by name, looked up in its own arena, so variable ids need not
          // match between two parses. A field without a variable gets `-`: `Address/City` gives
          // `[-/Address/City]`.
          out += "[" + (n.var ? a.var(*n.var).name.str() : std::string("-"));
          for (const auto& s : n.path) out += "/" + s.str();
          out += "]";
        } else if constexpr (std::is_same_v<T, ex::Compare>) {
          // For a collation, the dump records that one is present, not which one.
          out += "[" + std::string(ex::keyword(n.op)) + (n.collation ? " c" : "") + "]";
        } else if constexpr (std::is_same_v<T, ex::Arith>) {
          out += "[" + std::string(ex::keyword(n.op)) + "]";
        } else if constexpr (std::is_same_v<T, ex::Call>) {
          out += "[" + std::string(ex::name(n.func)) + "]";
        } else if constexpr (std::is_same_v<T, ex::Lambda>) {
          out +=
              "[" + std::string(ex::keyword(n.kind)) + (n.binding ? " " + a.var(n.binding->var).name.str() : "") + "]";
        } else if constexpr (std::is_same_v<T, ex::Cast>) {
          out += "[" + ir::types::to_string(n.target) + (n.width ? ir::types::debug_string(*n.width) : "") + "]";
        } else if constexpr (std::is_same_v<T, ex::IsOf>) {
          out += "[" + ir::types::to_string(n.type) + "]";
        } else if constexpr (std::is_same_v<T, ex::EnumMember>) {
          out += "[" + n.enum_name.str();
          for (const auto& m : n.members) out += "," + m.str();
          out += "]";
        }
      },
      e.node);
  out += "(";
  // The parentheses around the children keep nesting visible, so `A sub B sub C` and `A sub (B sub
  // C)` give different strings although they hold the same nodes in the same order.
  e.for_each_child([&](ir::id::ExprId c) { out += dump(a, c) + " "; });
  return out + ")";
}

// A parse failure and a print refusal get different prefixes, so a row expecting a refusal does
// not pass because its input failed to parse.
std::string printed(std::string_view filter) {
  auto f = parse_filter(filter, Options::defaults());
  if (!f) return "parse error: " + f.error().message;
  auto text = to_odata(f->arena, f->root);
  return text ? *text : "refused: " + text.error();
}

// `literal` writes into `out` and reports success separately; on a refusal whatever is in `out` is
// ignored.
std::string value_text(const Value& v) {
  std::string out;
  auto r = literal(v, out);
  return r ? out : "refused: " + r.error();
}

// Every positive OASIS expression case that parses prints to a text that
// parses again to the same tree.
TEST(PrintTest, OasisCasesRoundTrip) {
  const auto cases = test_support::read_tsv(std::string(TAVRIC_TEST_DATA_DIR) + "/abnf_expr_cases.tsv");
  ASSERT_FALSE(cases.empty());
  std::size_t checked = 0;
  for (const auto& row : cases) {
    // The size test comes first because it makes the column indexes below valid. Rows used here
    // hold a start offset in column 3, a label for failure messages in column 4 and the text in
    // column 5.
    if (row.size() != 6 || row[1] != "filter" || row[2] != "-") continue;
    // `substr` throws when the start lies beyond the string, so the offset is capped at the
    // length; an offset at or past the end gives an empty filter.
    const std::string text = row[5].substr(std::min<std::size_t>(std::stoul(row[3]), row[5].size()));
    auto first = parse_filter(text, Options::defaults());
    if (!first) continue;  // not accepted, or no IR form yet
    auto out = to_odata(first->arena, first->root);
    // Once a text has parsed, a refusal to print it fails the test; it is not skipped like a parse
    // failure.
    ASSERT_TRUE(out) << row[4] << "\n  input: " << text << "\n  refused: " << out.error();
    auto again = parse_filter(*out, Options::defaults());
    ASSERT_TRUE(again) << row[4] << "\n  printed: " << *out << "\n  " << again.error().message;
    // Trees are compared, not texts, because spacing and number forms may change in printing: `Id
    // in (1,2)` comes out as `Id in (1, 2)`.
    EXPECT_EQ(dump(again->arena, again->root), dump(first->arena, first->root))
        << row[4] << "\n  input: " << text << "\n  printed: " << *out;
    ++checked;
  }
  // Guards against a pass with nothing tested: rows are skipped silently above, so a changed table
  // or a parser that rejects too much would otherwise go unseen.
  EXPECT_GT(checked, 50U);
}

TEST(PrintTest, ExpressionsPrintWithTheFewestParentheses) {
  // Parentheses stay where dropping them would change the tree. With 10, 3 and 2, `A sub (B sub
  // C)` is 9, but without parentheses it is 5. Some outputs differ from the input because the tree
  // does not keep the spelling: `Edm.Single` comes back as `Edm.Double`, and a null in an `in`
  // list adds a null test. A percent sign is printed as `%25` because the parser decodes percent
  // escapes first.
  const std::pair<const char*, const char*> cases[] = {
      {"A sub B sub C", "A sub B sub C"},
      {"A sub (B sub C)", "A sub (B sub C)"},
      {"A mul (B add C)", "A mul (B add C)"},
      {"(A add B) mul C", "(A add B) mul C"},
      {"A add B mul C", "A add B mul C"},
      {"A eq 1 and B eq 2 or C eq 3", "A eq 1 and B eq 2 or C eq 3"},
      {"(A eq 1 or B eq 2) and C eq 3", "(A eq 1 or B eq 2) and C eq 3"},
      {"not (A eq 1)", "not (A eq 1)"},
      {"not A", "not A"},
      {"-A eq 1", "-(A) eq 1"},
      {"Price eq null", "Price eq null"},
      {"Price ne null", "Price ne null"},
      {"Price gt 5", "Price gt 5"},
      {"Id in (1,2)", "Id in (1, 2)"},
      {"Id in (1,null)", "Id in (1, null) or Id eq null"},
      {"Code in Codes", "Code in Codes"},
      {"Tags/any(t:t eq 'a')", "Tags/any(t: t eq 'a')"},
      {"Orders/$count($filter=Amount gt 5) gt 1", "Orders/$count($filter=Amount gt 5) gt 1"},
      {"Orders/$count($filter=Amount gt $it/Limit) gt 1", "Orders/$count($filter=Amount gt $it/Limit) gt 1"},
      {"contains(Name,'x')", "contains(Name, 'x')"},
      {"cast(A,Edm.Int32) eq 1", "cast(A, Edm.Int32) eq 1"},
      {"isof(A,Edm.Single)", "isof(A, Edm.Double)"},
      {"case(A gt 0:1,true:0) eq 1", "case(A gt 0 : 1, true : 0) eq 1"},
      {"Name eq 'O''Neil 100%25'", "Name eq 'O''Neil 100%25'"},
      {"Price eq 1.50 or Ratio eq 1.0e0", "Price eq 1.50 or Ratio eq 1e0"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(printed(in), out) << in;
}

TEST(PrintTest, ConstructsWithoutAFaithfulTextAreRefused) {
  ir::arena::ExprArena a;
  const auto price = *a.add(ex::Field{std::nullopt, {"Price"}});
  const auto five = *a.add(ex::Literal{Value::int64(5)});
  // The parser turns `Price gt 5` into an `istrue` node around the comparison, so the comparison
  // alone has to be built by hand.
  const auto bare = *a.add(ex::Compare{ex::CompareOp::Gt, std::nullopt, price, five});
  EXPECT_EQ(to_odata(a, bare).error(), "a bare ordering comparison (the parser wraps it in istrue)");
  const auto name = *a.add(ex::Field{std::nullopt, {"Name"}});
  const auto x = *a.add(ex::Literal{Value::string("x")});
  const auto icontains = *a.add(ex::Call{
      ex::Func::Contains, ir::collation::Collation::unresolved(ir::collation::CaseMode::Insensitive), {name, x}});
  EXPECT_EQ(to_odata(a, icontains).error(), "a collation");
  EXPECT_EQ(printed("VelidData.icontains(Property=Name,Value='x')"), "refused: a collation");
  const auto in = *a.add(ex::In{std::nullopt, *a.add(ex::Field{std::nullopt, {"Id"}}), ex::InSet::of_list({})});
  EXPECT_EQ(to_odata(a, in).error(), "`in` outside istrue");
  // The same `in` node that was refused above prints once `IsTrue` wraps it, so the refusal
  // depends on the parent and not on the empty list.
  const auto empty_in = *a.add(ex::IsTrue{in});
  EXPECT_EQ(to_odata(a, empty_in).value(), "Id in ()");
}

TEST(PrintTest, LiteralsPrintAsOData) {
  using ir::value::Date;
  using ir::value::DateTimeOffset;
  using ir::value::Duration;
  using ir::value::TimeOfDay;
  const auto dec = [](const char* t) { return Value::decimal(*ir::decimal::Decimal::from_str(t)); };
  ir::value::Guid g;
  // Byte i is i * 17, that is 0x00, 0x11 up to 0xFF, so each byte shows its own index and the
  // printed text reveals any reordering.
  for (std::uint8_t i = 0; i < 16; ++i) g.bytes[i] = static_cast<std::uint8_t>(i * 17);
  // In `DateTimeOffset` the seconds are the UTC instant and the last field is the offset in
  // seconds: 08:30 UTC with 5400 prints as 10:00 at +01:30. The duration -90061 is 86400 + 3600 +
  // 60 + 1 with the sign in front. The bytes FB FF split into the six-bit groups 62, 63 and 60,
  // which base64url writes as `-_8` without padding.
  const std::pair<Value, std::string> cases[] = {
      {Value::null(), "null"},
      {Value::boolean(false), "false"},
      {Value::int64(-42), "-42"},
      {dec("1.50"), "1.50"},
      {dec("7"), "refused: a decimal with scale 0 (it would read back as an integer)"},
      {Value::dbl(1.0), "1e0"},
      {Value::dbl(1.5), "1.5e0"},
      {Value::dbl(0.001), "1e-3"},
      {Value::dbl(-0.0), "-0e0"},
      {Value::dbl(1e300), "1e300"},
      {Value::string("O'Neil 100%"), "'O''Neil 100%25'"},
      {Value::date(*Date::from_ymd(1, 2, 3)), "0001-02-03"},
      {Value::date(*Date::from_ymd(10000, 1, 1)), "refused: a date outside years 0000..9999"},
      {Value::time_of_day(TimeOfDay{12 * 3600, 500'000'000}), "12:00:00.500"},
      {Value::time_of_day(TimeOfDay{1, 1'000}), "00:00:01.000001"},
      {Value::date_time_offset(DateTimeOffset{1709287200 - 5400, 0, 5400}), "2024-03-01T10:00:00+01:30"},
      {Value::date_time_offset(DateTimeOffset{1709287200, 0, 0}), "2024-03-01T10:00:00+00:00"},
      {Value::date_time_offset(DateTimeOffset{1709287200, 0, 30}), "2024-03-01T10:00:00+00:00"},
      {Value::duration(Duration{1, 500'000'000}), "duration'P0DT0H0M1.500000000S'"},
      {Value::duration(Duration{}), "duration'P0DT0H0M0S'"},
      {Value::duration(Duration{-90'061, 0}), "duration'-P1DT1H1M1S'"},
      {Value::guid(g), "00112233-4455-6677-8899-aabbccddeeff"},
      {Value::binary({0xFB, 0xFF}), "binary'-_8'"},
      {Value::enumeration({"Ns.Color", 2}), "Ns.Color'2'"},
      {Value::uint128({0, 1}), "refused: a uint128 value"},
      {*Value::json("{}"), "refused: a json value"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(value_text(v), text) << ir::value::debug_string(v);

  // Member names form a tree node, not a `Value`, so this case goes through `to_odata` instead of
  // `value_text`.
  ir::arena::ExprArena a;
  const auto members = *a.add(ex::EnumMember{"Ns.Color", {"Red", "Blue"}});
  EXPECT_EQ(to_odata(a, members).value(), "Ns.Color'Red,Blue'");
}

// These print, but read back as something else (or not at all): the parser
// takes no empty or all-null collection literal, and an offset that is not a
// whole number of minutes comes back as offset zero.
TEST(PrintTest, NonRoundTripsAreKnown) {
  auto of = [](std::vector<Value> items) {
    return Value::collection(*ir::value::CollectionValue::make(
        ir::types::ScalarType::of(ir::types::ScalarType::Kind::Int64), std::move(items)));
  };
  EXPECT_EQ(value_text(of({})), "[]");
  EXPECT_EQ(value_text(of({Value::null(), Value::null()})), "[null,null]");
  EXPECT_FALSE(parse_filter("A eq []", Options::defaults()));
  EXPECT_FALSE(parse_filter("A eq [null,null]", Options::defaults()));
  const Value odd = Value::date_time_offset({1709287200, 0, 30});
  EXPECT_EQ(value_text(odd), "2024-03-01T10:00:00+00:00");
  EXPECT_EQ(printed("Id in (1,null)"), "Id in (1, null) or Id eq null");  // the null test comes back twice
}

}  // namespace
}  // namespace velid_webdata_odata_query::print
