// The $apply readers: the steps and spans each transformation gives, the
// errors that end a parse, and the valid OData this service records as not
// supported (reported only once the whole text parsed).
#include "velid-webdata/odata_query/apply.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace velid_webdata_odata_query::apply_test {
namespace {

namespace ir = velid_webdata_ir;
using apply::ApplyStep;

// The arena dies when this returns, so the expression ids inside the steps no longer lead to
// nodes. Tests may check counts, paths, flags, method ids and spans, but must not follow
// `predicate`, `expression` or `start_filters`; a test that needs the nodes has to own its arena.
std::expected<std::vector<ApplyStep>, ParseError> parse(std::string_view text, const Options& options = Options{}) {
  ir::arena::ExprArena arena;
  return parse_apply_into(arena, text, options);
}

// Spans are half-open, and `text` must be the very string that was parsed. In "identity/top(2)"
// the argument of top is start 13, end 14, which cuts out "2".
std::string_view slice(std::string_view text, apply::TextSpan s) { return text.substr(s.start, s.end - s.start); }

// Each block parses one text on its own. The ASSERT on `steps` comes before any access, because
// reading a failed std::expected would be undefined; its message shows the parser's own words when
// a text is refused.
TEST(ApplyParserTest, TransformationsGiveTheirSteps) {
  {
    // Transformation names and the method `SUM` are matched in any case. The aggregate inside
    // groupby fills `g.aggregations` and is no step of its own, which is why two steps are
    // expected and not three.
    const std::string_view text = "Filter(Price gt 5)/GroupBy((Name),Aggregate(Price with SUM as Total))";
    auto steps = parse(text);
    ASSERT_TRUE(steps) << steps.error().message;
    ASSERT_EQ(steps->size(), 2U);
    EXPECT_TRUE(std::holds_alternative<apply::Filter>((*steps)[0]));
    const auto& g = std::get<apply::GroupBy>((*steps)[1]);
    ASSERT_EQ(g.props.size(), 1U);
    EXPECT_EQ(g.props[0].path, "Name");
    ASSERT_EQ(g.aggregations.size(), 1U);
    EXPECT_EQ(g.aggregations[0].alias, "Total");
    EXPECT_EQ(g.aggregations[0].method, 0);
    EXPECT_EQ(slice(text, g.span), "GroupBy((Name),Aggregate(Price with SUM as Total))");
  }
  {
    // `identity` is accepted but leaves no step, so `top` ends up at index 0.
    const std::string_view text = "identity/top(2)";
    auto steps = parse(text);
    ASSERT_TRUE(steps) << steps.error().message;
    ASSERT_EQ(steps->size(), 1U);
    EXPECT_EQ(slice(text, std::get<apply::Top>((*steps)[0]).argument), "2");
  }
  {
    // Spans count received bytes: the argument is sliced before decoding.
    const std::string_view text = "orderby(Name%20desc)/skip(abc)";
    // The orderby argument runs from byte 8 to 19, eleven bytes with "%20" counted as three;
    // offsets into the decoded text would end two bytes early. `skip(abc)` parses because this
    // stage keeps the argument as a span and does not check that it is a number.
    auto steps = parse(text);
    ASSERT_TRUE(steps) << steps.error().message;
    EXPECT_EQ(slice(text, std::get<apply::OrderBy>((*steps)[0]).argument), "Name%20desc");
    EXPECT_EQ(slice(text, std::get<apply::Skip>((*steps)[1]).argument), "abc");
  }
  {
    // `$all` sets the flag and takes no place in the rollup's `props`, so Country is at index 1.
    // The path beside the rollup goes to the groupby's own `props`, with its slash kept in the
    // text.
    auto steps = parse("groupby((rollup($all,Region,Country),Category/Name),aggregate($count as N))");
    ASSERT_TRUE(steps) << steps.error().message;
    const auto& g = std::get<apply::GroupBy>((*steps)[0]);
    ASSERT_EQ(g.rollups.size(), 1U);
    EXPECT_TRUE(g.rollups[0].all);
    ASSERT_EQ(g.rollups[0].props.size(), 2U);
    EXPECT_EQ(g.rollups[0].props[1].path, "Country");
    ASSERT_EQ(g.props.size(), 1U);
    EXPECT_EQ(g.props[0].path, "Category/Name");
    EXPECT_FALSE(g.aggregations[0].has_expression);
  }
  {
    // `null` as first parameter means the same as `$all`, `$COUNT` is matched in any case, and a
    // method from the extension namespace gets its id in the same list as the standard ones:
    // average is 3 and first is 5.
    auto steps = parse(
        "groupby((rollup(null,Region,Country)))/aggregate(Price with average as A, $COUNT as N, "
        "Price with VelidData.first as F)");
    ASSERT_TRUE(steps) << steps.error().message;
    EXPECT_TRUE(std::get<apply::GroupBy>((*steps)[0]).rollups[0].all);
    const auto& a = std::get<apply::Aggregate>((*steps)[1]);
    ASSERT_EQ(a.aggregations.size(), 3U);
    EXPECT_EQ(a.aggregations[0].method, 3);
    EXPECT_FALSE(a.aggregations[1].has_expression);
    EXPECT_EQ(a.aggregations[2].method, 5);
  }
  {
    // The blank after each comma belongs to no argument: the sibling order is "Name desc" without
    // a leading space, and `$root/` is not part of `nodes_path`.
    const std::string_view text = "traverse($root/Employees, Org, ID, postorder, Name desc)";
    auto steps = parse(text);
    ASSERT_TRUE(steps) << steps.error().message;
    const auto& t = std::get<apply::Traverse>((*steps)[0]);
    EXPECT_TRUE(t.postorder);
    ASSERT_TRUE(t.sibling_order);
    EXPECT_EQ(slice(text, *t.sibling_order), "Name desc");
    EXPECT_EQ(t.head.nodes_path, std::vector<std::string>{"Employees"});
    // The sibling order is optional; without a fifth argument the field stays empty instead of
    // holding an empty span.
    auto pre = parse("traverse($root/Employees, Org, ID, preorder)");
    ASSERT_TRUE(pre) << pre.error().message;
    EXPECT_FALSE(std::get<apply::Traverse>((*pre)[0]).sibling_order);
  }
  {
    // Filters joined by `/` inside the argument stay in one Hierarchy step, as two entries of
    // `start_filters`. The distance and `keep start` follow in that order; the reverse order is
    // among the refused texts below.
    auto steps = parse("ancestors($root/Employees, Org, ID, filter(Name eq 'a')/filter(Age gt 3), 2, keep start)");
    ASSERT_TRUE(steps) << steps.error().message;
    const auto& h = std::get<apply::Hierarchy>((*steps)[0]);
    EXPECT_EQ(h.start_filters.size(), 2U);
    EXPECT_EQ(h.max_distance, 2U);
    EXPECT_TRUE(h.keep_start);
    EXPECT_FALSE(h.descendants);
  }
}

TEST(ApplyParserTest, MalformedAndUnsupportedTextsAreRefusedInTheirWords) {
  // One refused text with the kind and the complete message it must give.
  struct Case {
    const char* text;
    ParseErrorKind kind;
    const char* message;
  };
  using K = ParseErrorKind;
  // The messages are compared whole, so a change of wording in the parser has to be made here too.
  // Syntax marks text that breaks the grammar, Unsupported marks well-formed text the service does
  // not carry out: `median` is a Syntax error, while the qualified `Ns.median` is Unsupported.
  const Case cases[] = {
      {"filter (Price gt 5)", K::Syntax, "expected `(`, found `(`"},
      {"identity()", K::Syntax, "expected an operator or the end of the input, found `(`"},
      {"top()", K::Syntax, "`top` needs an argument"},
      {"concat(aggregate(Price with sum as S), identity)", K::Unsupported,
       "the transformation `concat` is not supported"},
      {"Ns.custom(x)", K::Unsupported, "the custom transformation `Ns.custom` is not supported"},
      {"frobnicate(x)", K::Syntax, "unknown transformation `frobnicate`"},
      {"groupby(Name)", K::Syntax, "expected `(` opening the grouping properties, found `Name`"},
      {"groupby((Name),filter(Price gt 1))", K::Unsupported,
       "`filter` as the second argument of groupby is not supported; only `aggregate`"},
      {"groupby((Name),count)", K::Syntax, "expected `aggregate(`, found `count`"},
      {"groupby((rollup(Region)))", K::Unsupported,
       "`rollup` over a named hierarchy is not supported; give two or more properties"},
      {"groupby((rollup($all)))", K::Unsupported,
       "`rollup` over a named hierarchy is not supported; give two or more properties"},
      {"groupby((rollup(Region,$all)))", K::Syntax, "`$all` can only be the first parameter of rollup"},
      {"aggregate(Price with median as M)", K::Syntax,
       "unknown aggregation method `median`; expected sum, min, max, average or countdistinct"},
      {"aggregate(Price with Ns.median as M)", K::Unsupported,
       "the custom aggregate method `Ns.median` is not supported"},
      {"aggregate(Price as P)", K::Unsupported,
       "custom aggregates are not supported; use `with` and a standard method"},
      {"aggregate(Price with sum as S from Time)", K::Unsupported, "`from` in an aggregation is not supported"},
      {"aggregate(Price with sum)", K::Syntax, "expected `as` and an alias, found `)`"},
      {"traverse($root/Employees, Org, ID, preorder, )", K::Syntax, "expected a sort expression, found `)`"},
      {"ancestors($root/E, Org, ID, filter(x), keep start, 2)", K::Syntax, "expected `keep start` or `)`, found `2`"},
      {"ancestors($root/E, Org, ID, filter(x), 0)", K::Syntax, "the maximum distance must be an integer of at least 1"},
      {"ancestors($root/E, Org, ID, filter(x), -1)", K::Syntax,
       "the maximum distance must be an integer of at least 1"},
      {"ancestors($root/E, Org, ID, top(1))", K::Unsupported,
       "the start nodes of a hierarchy transformation can only be chosen with `filter`"},
      {"traverse(Employees, Org, ID, preorder)", K::Unsupported,
       "the hierarchy nodes must be `$root/<the entity set>`"},
      {"top(1", K::Syntax, "unbalanced parentheses"},
      {"", K::Syntax, "expected a transformation, found end of input"},
      // A syntax error later in the text wins over a record.
      {"concat(x)/frobnicate(y)", K::Syntax, "unknown transformation `frobnicate`"},
  };
  // A text that parses stops the test at once, since there is no error to read; a wrong kind or
  // message is reported and the loop goes on to the other cases.
  for (const Case& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text << ": " << r.error().message;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

TEST(ApplyParserTest, ListsAndSequencesAreBounded) {
  std::string items = "aggregate(";
  // The items are numbered N0 to N10000, one more than the 10000 the message names. Each has its
  // own alias, so no two items share a name.
  for (int i = 0; i < 10001; ++i) items += (i == 0 ? "" : ",") + std::string("$count as N") + std::to_string(i);
  items += ")";
  auto big = parse(items);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, ParseErrorKind::TooLarge);
  EXPECT_EQ(big.error().message, "list has more than 10000 items");

  // One step plus 63 from the loop makes 64, the longest sequence accepted; adding one more gives
  // 65 and must be refused as TooDeep.
  std::string steps = "top(1)";
  for (int i = 1; i < 64; ++i) steps += "/top(1)";
  EXPECT_TRUE(parse(steps));
  auto deep = parse(steps + "/top(1)");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, ParseErrorKind::TooDeep);
  EXPECT_EQ(deep.error().message, "$apply has more than 64 transformations in a sequence");
}

}  // namespace
}  // namespace velid_webdata_odata_query::apply_test
