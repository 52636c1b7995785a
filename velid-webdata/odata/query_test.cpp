/*
 * Feeds literal query strings to the parser and compares the outcome with expected values. Refused
 * request texts, faulty $expand values included, mostly go as table rows through expect_refused,
 * which parses with a depth limit of 8 and compares the whole error. Accepted texts are checked
 * field by field on the returned ParsedQuery, and parse_select, called directly, has a table of
 * its own. The tests share no state and can run in any order. Messages are compared word for word,
 * so rewording one in the parser means changing its rows here.
 */
#include "velid-webdata/odata/query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velid-webdata/odata/testing/error_shape.h"

namespace velid_webdata_odata::query {
namespace {

// One refused request and the full error it must give. The views point at string literals or at
// strings that outlive the call to expect_refused. A target of nullopt demands an error without a
// target; it does not mean that the target goes unchecked.
struct Refusal {
  std::string_view query;
  std::uint16_t status;
  std::string_view code;
  std::string_view message;
  std::optional<std::string_view> target;
};

// A failed ASSERT here returns from this helper only, so the caller's loop still runs its
// remaining rows. The query is streamed into the checks because a table has no other label for the
// row that failed.
void expect_refused(const Refusal& r) {
  const auto got = parse_query(r.query, 8);
  ASSERT_FALSE(got) << r.query;
  const ODataError& e = got.error();
  EXPECT_EQ(e.status(), r.status) << r.query;
  EXPECT_EQ(e.code(), r.code) << r.query;
  EXPECT_EQ(e.message(), r.message) << r.query;
  EXPECT_EQ(e.target(), r.target) << r.query;
  EXPECT_TRUE(testing::has_error_shape(e.to_json()));
}

TEST(ParseQuery, Refusals) {
  // Numbers are read after decoding: `+1` has become `%201` and is reported as ` 1`, while `%2B1`
  // is reported as `+1` and refused too, as no sign is accepted. 9223372036854775808 is 2^63, one
  // above the largest accepted value. A repeat is found across spellings, so `top` collides with
  // `$top` and `$FILTER` with `$filter`. `search` and `compute` are refused even without the "$",
  // unlike `index` and `deltatoken`, which AcceptedOptions passes in that form.
  const Refusal cases[] = {
      {"$top=5&$top=5", 400, "InvalidQuery", "the system query option $top must not be specified more than once",
       "$top"},
      {"$top=5&top=6", 400, "InvalidQuery", "the system query option $top must not be specified more than once",
       "$top"},
      {"$top=-1", 400, "InvalidQuery", "$top must be a non-negative integer, found `-1`", "$top"},
      {"$top=+1", 400, "InvalidQuery", "$top must be a non-negative integer, found ` 1`", "$top"},
      {"$top=%2B1", 400, "InvalidQuery", "$top must be a non-negative integer, found `+1`", "$top"},
      {"$top=", 400, "InvalidQuery", "$top must be a non-negative integer, found ``", "$top"},
      {"$skip=%ZZ", 400, "InvalidQuery", "$skip must be a non-negative integer, found ``", "$skip"},
      {"$top=9223372036854775808", 400, "InvalidQuery", "$top is too large: `9223372036854775808`", "$top"},
      {"$skip=99999999999999999999999999999999", 400, "InvalidQuery",
       "$skip is too large: `99999999999999999999999999999999`", "$skip"},
      {"$count=yes", 400, "InvalidQuery", "$count must be true or false, found `yes`", "$count"},
      {"$count=true&count=false", 400, "InvalidQuery",
       "the system query option $count must not be specified more than once", "$count"},
      {"$filter=a&$FILTER=b", 400, "InvalidQuery",
       "the system query option $filter must not be specified more than once", "$filter"},
      {"$levels=2", 400, "InvalidQuery", "$levels is an expand option, not a query option of the request", "$levels"},
      {"search=x", 501, "NotImplemented", "the system query option $search is not supported", "$search"},
      {"compute=x", 501, "NotImplemented", "the system query option $compute is not supported", "$compute"},
      {"$index=1", 501, "NotImplemented", "the system query option $index is not supported", "$index"},
      {"$DeltaToken=x", 501, "NotImplemented", "the system query option $deltatoken is not supported", "$deltatoken"},
      {"$foo=1", 400, "InvalidQuery", "unknown system query option `$foo`", "$foo"},
      {"%ZZ=1", 400, "InvalidQuery", "malformed option name `%ZZ`", std::nullopt},
      {"@p=1&@p=2", 400, "InvalidQuery", "parameter alias `@p` is given more than once", "@p"},
      {"$format=%FF", 400, "InvalidQuery", "malformed value of $format", "$format"},
      {"$skiptoken=a&$skiptoken=b", 400, "InvalidQuery",
       "the system query option $skiptoken must not be specified more than once", "$skiptoken"},
      {"$expand=A&$expand=B", 400, "InvalidQuery",
       "the system query option $expand must not be specified more than once", "$expand"},
  };
  for (const Refusal& r : cases) expect_refused(r);
}

TEST(ParseQuery, AcceptedOptions) {
  // One text holds many accepted edge forms: mixed case in `$Top` and `TRUE`, `skip` without its
  // "$", the largest $top (2^63 - 1), and empty items from `&&` and from the trailing `&`.
  // `index`, `deltatoken`, `schemaversion` and `foo` pass because they lack the "$".
  const auto q = parse_query(
      "$Top=9223372036854775807&skip=0&$count=TRUE&$filter=a+eq+1&&index=1&deltatoken=x&"
      "schemaversion=2&foo=1&@p=1&$format=json&$skiptoken=a%2Cb&$orderby=x%20desc&$select=a,b&"
      "$apply=groupby((a))&",
      8);
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(q->query.top, 9223372036854775807ULL);
  EXPECT_EQ(q->query.skip, 0U);
  EXPECT_EQ(q->query.count, true);
  // $filter and $orderby keep their escapes for the expression parser, whereas $skiptoken below is
  // decoded, from `a%2Cb` to `a,b`.
  EXPECT_EQ(q->query.filter, "a%20eq%201");
  EXPECT_EQ(q->query.orderby, "x%20desc");
  EXPECT_EQ(q->query.select, "a,b");
  EXPECT_EQ(q->query.apply, "groupby((a))");
  EXPECT_EQ(q->query.format, "json");
  EXPECT_EQ(q->query.skiptoken, "a,b");
  EXPECT_EQ(q->aliases.size(), 1U);
  EXPECT_EQ(q->aliases.at("p"), "1");
  // Items keep the sender's spelling, so `$Top` stays capitalised and the $skiptoken item still
  // reads `a%2Cb`; only `+` has changed. Options that set no field, such as `foo=1`, and the alias
  // are listed as well, and the two empty items are not.
  const std::vector<std::string> items = {"$Top=9223372036854775807",
                                          "skip=0",
                                          "$count=TRUE",
                                          "$filter=a%20eq%201",
                                          "index=1",
                                          "deltatoken=x",
                                          "schemaversion=2",
                                          "foo=1",
                                          "@p=1",
                                          "$format=json",
                                          "$skiptoken=a%2Cb",
                                          "$orderby=x%20desc",
                                          "$select=a,b",
                                          "$apply=groupby((a))"};
  EXPECT_EQ(q->items, items);
  EXPECT_EQ(parse_query("", 8)->items.size(), 0U);
  // An absent $count is nullopt, which does not equal false, so this also proves that an explicit
  // false is stored.
  EXPECT_EQ(parse_query("$count=false", 8)->query.count, false);
}

TEST(ParseExpand, Refusals) {
  // Counting parentheses is not enough: `A)(` has one of each and is still unbalanced, as is text
  // after the closing one in `A($top=1)x`. The target is $expand for a fault in an item's form,
  // but the nested option when its value or its use there is at fault. 4294967296 is 2^32, one
  // more than the 32-bit Levels::depth can hold. The last row nests A to I, nine levels against
  // the limit of 8.
  const Refusal cases[] = {
      {"$expand=A(", 400, "InvalidQuery", "$expand has unbalanced parentheses or quotes", "$expand"},
      {"$expand=A)(", 400, "InvalidQuery", "$expand has unbalanced parentheses or quotes", "$expand"},
      {"$expand=A($top=1)x", 400, "InvalidQuery", "$expand has unbalanced parentheses or quotes", "$expand"},
      {"$expand=A,", 400, "InvalidQuery", "$expand has an empty item", "$expand"},
      {"$expand=/$count", 400, "InvalidQuery", "$expand has an empty item", "$expand"},
      {"$expand=A%FF", 400, "InvalidQuery", "malformed $expand item", "$expand"},
      {"$expand=A/B", 501, "NotImplemented", "$expand=A/B: type-cast and path segments are not supported", "$expand"},
      {"$expand=A/B/C", 501, "NotImplemented", "$expand=A/B/C: type-cast and path segments are not supported",
       "$expand"},
      {"$expand=A/$ref", 501, "NotImplemented", "$expand=A/$ref: entity references are not supported", "$expand"},
      {"$expand=A($top)", 400, "InvalidQuery", "expand option `$top` of `A` has no value", "$expand"},
      {"$expand=A(%ZZ=1)", 400, "InvalidQuery", "malformed expand option name", "$expand"},
      {"$expand=A(@p=1)", 501, "NotImplemented", "parameter alias assignment inside $expand is not supported",
       "$expand"},
      {"$expand=*($select=x)", 400, "InvalidQuery", "$expand=* accepts only $levels", "$expand"},
      {"$expand=*/$count", 400, "InvalidQuery", "$expand=* accepts only $levels", "$expand"},
      {"$expand=A/$count($top=1)", 400, "InvalidQuery", "A/$count accepts only $filter", "$expand"},
      {"$expand=A,A", 400, "InvalidQuery", "A appears in more than one $expand item", "$expand"},
      {"$expand=A($format=json)", 400, "InvalidQuery", "$format is not an expand option", "$format"},
      {"$expand=A($skiptoken=x)", 400, "InvalidQuery", "$skiptoken is not an expand option", "$skiptoken"},
      {"$expand=A($apply=x)", 501, "NotImplemented", "$apply inside $expand is not supported", "$apply"},
      {"$expand=A($levels=0)", 400, "InvalidQuery", "$levels must be a positive integer or `max`, found `0`",
       "$levels"},
      {"$expand=A($levels=01x)", 400, "InvalidQuery", "$levels must be a positive integer or `max`, found `01x`",
       "$levels"},
      {"$expand=A($levels=4294967296)", 400, "InvalidQuery",
       "$levels must be a positive integer or `max`, found `4294967296`", "$levels"},
      {"$expand=A($top=x)", 400, "InvalidQuery", "$top must be a non-negative integer, found `x`", "$top"},
      {"$expand=A($search=x)", 501, "NotImplemented", "the system query option $search is not supported", "$search"},
      {"$expand=A($expand=B($expand=C($expand=D($expand=E($expand=F($expand=G($expand=H($expand=I))))))))", 400,
       "QueryTooExpensive", "$expand is nested more than 8 levels deep", "$expand"},
  };
  for (const Refusal& r : cases) expect_refused(r);
}

// No white space may follow "$filter=" (written raw, as "+" or escaped), and
// $levels is a positive integer without leading zeros, or max; the forms
// beside each refused one stay accepted.
TEST(ParseQuery, FilterStartsAtItsExpressionAndLevelsHaveNoLeadingZero) {
  constexpr std::string_view kBlank = "$filter must begin with its expression, not with white space";
  constexpr std::string_view kLevels = "$levels must be a positive integer or `max`, found ";
  // A string rather than a view holds the refusal, because some messages are joined at run time
  // from kLevels and the quoted value.
  struct Case {
    std::string_view query;
    std::optional<std::string> refusal;  // none: accepted
    std::string_view target = "$filter";
  };
  // `%09` is a tab, so the rule covers more than the space. `a+eq+1` passes because only the start
  // of the expression matters. `%304` is `%30` followed by `4` and decodes to `04`, which shows
  // that the leading zero is looked for after decoding.
  const Case cases[] = {
      {"$filter= true", std::string(kBlank)},
      {"$filter=+true", std::string(kBlank)},
      {"$filter=%20true", std::string(kBlank)},
      {"$filter=%09true", std::string(kBlank)},
      {"filter=%20true", std::string(kBlank)},
      {"$expand=A($filter=%20true)", std::string(kBlank)},
      {"$filter=true", std::nullopt},
      {"filter=true", std::nullopt},
      {"$filter=a+eq+1", std::nullopt},
      {"$expand=A($filter=true)", std::nullopt},
      {"$expand=A($levels=04)", std::string(kLevels) + "`04`", "$levels"},
      {"$expand=A($levels=00)", std::string(kLevels) + "`00`", "$levels"},
      {"$expand=A($levels=%304)", std::string(kLevels) + "`04`", "$levels"},
      {"$expand=A($levels=4)", std::nullopt},
      {"$expand=A($levels=10)", std::nullopt},
      {"$expand=A($levels=max)", std::nullopt},
      {"$expand=A($levels=MAX)", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = parse_query(c.query, 8);
    if (!c.refusal) {
      // The streamed operands are evaluated only when the expectation fails, so error() is not
      // called on a result that holds a value.
      EXPECT_TRUE(got) << c.query << ": " << got.error().message();
      continue;
    }
    // This parses the query a second time; `got` serves only the accepted rows. The views into
    // c.refusal stay valid because `cases` outlives the call.
    expect_refused({c.query, 400, "InvalidQuery", *c.refusal, c.target});
  }
}

TEST(ParseExpand, Items) {
  // A comma separates items and a semicolon separates the options inside one item. B stands at
  // depth 2, within A's own Query, and the `*` item is a sibling of A.
  const auto q = parse_query("$expand=A($levels=2;$select=x;$expand=B/$count($filter=y)),*($levels=MAX)", 8);
  ASSERT_TRUE(q) << q.error().message();
  ASSERT_EQ(q->query.expand.size(), 2U);
  const ExpandItem& a = q->query.expand[0];
  EXPECT_EQ(a.path, "A");
  EXPECT_EQ(a.query.levels, Levels::of(2));
  EXPECT_EQ(a.query.select, "x");
  ASSERT_EQ(a.query.expand.size(), 1U);
  EXPECT_EQ(a.query.expand[0].path, "B");
  // The `/$count` suffix ends up in this flag and not in the path, which stays plain `B`.
  EXPECT_TRUE(a.query.expand[0].count);
  EXPECT_EQ(a.query.expand[0].query.filter, "y");
  EXPECT_EQ(q->query.expand[1].path, "*");
  EXPECT_EQ(q->query.expand[1].query.levels, Levels::max());

  // Structural escapes read as the characters they stand for.
  const auto escaped = parse_query("$expand=A%28$select%3Dx%29", 8);
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->query.expand[0].query.select, "x");
  // The escapes are in lower case here (`%3d`) and upper case above (`%3D`), so both forms are
  // covered. Comparing the vectors compares the nested queries too, and value() throws if either
  // text is refused.
  EXPECT_EQ(parse_expand("A%28$select%3dx%29", 1, 8).value(), parse_expand("A($select=x)", 1, 8).value());
  // Options in quotes do not split.
  const auto quoted = parse_query("$expand=A($filter=n eq 'a;b,c)')", 8);
  ASSERT_TRUE(quoted) << quoted.error().message();
  // The string holds `;`, `,` and `)`, the characters that would otherwise end an option, an item
  // or the option list. The plain spaces come back unchanged, since only `+` is rewritten.
  EXPECT_EQ(quoted->query.expand[0].query.filter, "n eq 'a;b,c)'");

  // Eight levels are allowed with the limit 8, and the limit is configurable.
  const std::string_view eight =
      "$expand=A($expand=B($expand=C($expand=D($expand=E($expand=F($expand=G($expand=H)))))))";
  EXPECT_TRUE(parse_query(eight, 8));
  // The same text with the limit lowered by one is refused at H, and the message names the limit
  // that was passed in.
  EXPECT_EQ(parse_query(eight, 7).error().message(), "$expand is nested more than 7 levels deep");
  // These two are the accepted counterparts of rows in Refusals: $filter is the option that
  // `/$count` takes, and $levels the one that `*` takes.
  EXPECT_TRUE(parse_query("$expand=A/$count($filter=x)", 8));
  EXPECT_TRUE(parse_query("$expand=*($levels=2)", 8));
}

TEST(ParseExpand, DeepHostileNestingIsRefusedQuickly) {
  std::string text = "$expand=";
  for (int i = 0; i < 100000; ++i) text += "A($expand=";
  text += "B";
  // Closing each level keeps the text balanced, so the refusal can come only from the depth limit.
  // No time is measured: a parser that walked all 100000 levels would show up as a very slow run
  // or an exhausted stack.
  for (int i = 0; i < 100000; ++i) text += ")";
  const auto q = parse_query(text, 8);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().code(), "QueryTooExpensive");
  // With nothing closed, balance is what fails, and the error is the ordinary one for unbalanced
  // text, not the one for depth.
  std::string parens(200000, '(');
  EXPECT_EQ(parse_query("$expand=" + parens, 8).error().message(), "$expand has unbalanced parentheses or quotes");
  const std::string digits(100000, '9');
  // The message repeats the whole value, all 100000 digits, without shortening it.
  EXPECT_EQ(parse_query("$top=" + digits, 8).error().message(), "$top is too large: `" + digits + "`");
}

TEST(ParseSelect, Items) {
  EXPECT_EQ(parse_select("a, b,*").value(),
            (std::vector<SelectItem>{SelectItem::of("a"), SelectItem::of("b"), SelectItem::star()}));
  // An escaped comma separates items just like a written one, so the text is decoded before it is
  // split.
  EXPECT_EQ(parse_select("a%2Cb").value(), (std::vector<SelectItem>{SelectItem::of("a"), SelectItem::of("b")}));
  struct Case {
    std::string_view text;
    std::uint16_t status;
    std::string_view message;
  };
  // An empty text counts as one empty item, not as an empty list. Status 400 marks malformed text,
  // and 501 marks forms that are recognised but not supported, including a dotted name such as
  // `NS.f`.
  const Case cases[] = {
      {"a,,b", 400, "$select has an empty item"},
      {"", 400, "$select has an empty item"},
      {"%ZZ", 400, "malformed $select"},
      {"a/b", 501, "$select item `a/b`: paths, nested options and operations are not supported"},
      {"a(x)", 501, "$select item `a(x)`: paths, nested options and operations are not supported"},
      {"NS.f", 501, "$select item `NS.f`: paths, nested options and operations are not supported"},
  };
  for (const Case& c : cases) {
    const auto got = parse_select(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().status(), c.status) << c.text;
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_EQ(got.error().target(), "$select");
  }
}

}  // namespace
}  // namespace velid_webdata_odata::query
