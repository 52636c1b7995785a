/*
 * Checks parse_path, parse_after and split_call against a small catalog of three sets, comparing
 * results with literal status codes, messages and key texts. The fixture owns the catalog and
 * feeds paths to parse_path; the tests then look at which alternative the returned Target holds.
 * One table covers refused paths and another the key text of accepted ones, while other tests
 * follow navigation, property and $ref results into their nested targets. The rest covers
 * splitting of qualified names and very long input.
 */
#include "velid-webdata/odata/path.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"

#include "velid-webdata/odata/testing/error_shape.h"

namespace velid_webdata_odata::path {
namespace {

namespace cat = velid_webdata_catalog::entity_set;
using cat::EdmType;
using cat::EntitySet;
using cat::Navigation;
using cat::Property;

// Items: one Edm.String key Code, Children (many) and Parent (single) to
// Items, a property Title. Lines: key OrderId then LineNo. Secret is hidden.
ServiceCatalog test_catalog() {
  ServiceCatalog c;
  EntitySet items = EntitySet::make("Items", {"virtual"});
  items.properties = {Property::required("Code", EdmType::string()), Property::make("Title", EdmType::string())};
  items.key = {"Code"};
  items.navigations = {Navigation{"Children", "Items", {}, cat::kUnresolved, true, std::nullopt},
                       Navigation{"Parent", "Items", {}, cat::kUnresolved, false, std::nullopt}};
  c.add(std::move(items));
  EntitySet lines = EntitySet::make("Lines", {"virtual"});
  lines.properties = {Property::required("OrderId", EdmType::int32()), Property::required("LineNo", EdmType::int32())};
  // The order here gives meaning to keys written as plain segments: Lines/7/2 is read as OrderId 7
  // and LineNo 2.
  lines.key = {"OrderId", "LineNo"};
  c.add(std::move(lines));
  EntitySet secret = EntitySet::make("Secret", {"virtual"});
  // A hidden set must get the same 404 and wording as a name that is not in the catalog, so the
  // reply does not reveal that it exists.
  secret.hidden = true;
  c.add(std::move(secret));
  return c;
}

// GoogleTest builds a new fixture for each test, so no test sees a catalog that another one has
// used.
class PathTest : public ::testing::Test {
 protected:
  std::expected<Target, ODataError> parse(std::string_view p) const { return parse_path(p, catalog_); }
  ServiceCatalog catalog_ = test_catalog();
};

// Each row fixes the whole error, wording included, so a changed message in the parser needs a
// changed row here. A row with nullopt as its last field demands that the error names no target.
TEST_F(PathTest, Refusals) {
  struct Case {
    std::string_view path;
    std::uint16_t status;
    std::string_view code;
    std::string_view message;
    std::optional<std::string_view> target;
  };
  constexpr std::string_view kSlice = "the service document and $metadata are not part of the read slice";
  constexpr std::string_view kUnbalanced = "the resource path has unbalanced parentheses or quotes";
  constexpr std::string_view kEmpty = "the resource path has an empty segment";
  // Neighbouring rows mark where one refusal turns into another. A lone "/" or "//" is the service
  // document (501), but an empty segment beside a set name is a 404. After an entity, a plain
  // unknown name is a 404 for a property, a qualified call is a 404 for an operation, and an
  // unqualified name with parentheses is a 501.
  const Case cases[] = {
      {"", 501, "NotImplemented", kSlice, std::nullopt},
      {"/", 501, "NotImplemented", kSlice, std::nullopt},
      {"//", 501, "NotImplemented", kSlice, std::nullopt},
      {"/$METADATA", 501, "NotImplemented", kSlice, std::nullopt},
      {"$metadata/", 404, "NotFound", "the resource `$metadata` does not exist", "$metadata"},
      {"//Items", 404, "NotFound", kEmpty, std::nullopt},
      {"Items//", 404, "NotFound", kEmpty, std::nullopt},
      {"Items('a)", 400, "InvalidRequest", kUnbalanced, std::nullopt},
      {"Items('a')x", 400, "InvalidRequest", kUnbalanced, std::nullopt},
      {"Nope", 404, "NotFound", "the resource `Nope` does not exist", "Nope"},
      {"Secret", 404, "NotFound", "the resource `Secret` does not exist", "Secret"},
      {"It%ZZ", 400, "InvalidRequest", "malformed entity set name", std::nullopt},
      {"Lines(7)", 400, "InvalidRequest", "`Lines` has a composite key; name each key property", "Lines"},
      {"Items(x=1)", 400, "InvalidRequest", "`x` is not a key property of `Items`", "Items"},
      {"Items()", 400, "InvalidRequest", "the key predicate is empty", "Items"},
      {"Items(  )", 400, "InvalidRequest", "the key predicate is empty", "Items"},
      {"Lines(OrderId=7,OrderId=8)", 400, "InvalidRequest", "key property `OrderId` is given twice", "Lines"},
      {"Lines(OrderId=7)", 400, "InvalidRequest", "the key predicate must give all 2 key properties of `Lines`",
       "Lines"},
      {"Lines(OrderId=7,2)", 400, "InvalidRequest", "`2`: a composite key predicate names every key property", "Lines"},
      {"Lines(%ZZ=7,LineNo=2)", 400, "InvalidRequest", "malformed key property name", "Lines"},
      {"Lines/7", 400, "InvalidRequest", "`Lines` has a key of 2 properties; the path gives 1", std::nullopt},
      {"Items/%ZZ", 400, "InvalidRequest", "malformed key segment", std::nullopt},
      {"Items('a')/$count", 400, "InvalidRequest", "$count addresses a collection, not a single entity", std::nullopt},
      {"Items/$ref/x", 400, "InvalidRequest", "$ref must be the last path segment", "$ref"},
      {"Items('a')/$ref/x", 400, "InvalidRequest", "$ref must be the last path segment", "x"},
      {"Items/$value", 400, "InvalidRequest",
       "$value addresses the raw value of one primitive property, not a collection", "$value"},
      {"Items('a')/$value", 400, "InvalidRequest",
       "`Items` is not a media entity type: $value follows a primitive property", "$value"},
      {"Items('a')/Children/Children", 400, "InvalidRequest",
       "`Children` follows a collection; address one entity of it with a key first", std::nullopt},
      {"Items('a')/Parent('b')", 400, "InvalidRequest", "`Parent` is single-valued and takes no key", std::nullopt},
      {"Items('a')/Title/x", 400, "InvalidRequest", "`x` cannot follow the primitive property `Title`", "x"},
      {"Items('a')/Nope", 404, "NotFound", "`Items` has no property or navigation property `Nope`", "Nope"},
      {"Items('a')/NS.Fn()", 404, "NotFound",
       "the entity set has no function or action `NS.Fn()` bound to this resource", "NS.Fn()"},
      {"Items('a')/Nope(1)", 501, "NotImplemented",
       "the path segment `Nope(1)` is not supported: navigation, property and $value paths are outside the read slice",
       std::nullopt},
      {"Lines/$filter()/$each", 501, "NotImplemented",
       "the path segment `$filter()` is not supported: navigation, property and $value paths are outside the read "
       "slice",
       std::nullopt},
      {"Lines/$each", 501, "NotImplemented",
       "the path segment `$each` is not supported: navigation, property and $value paths are outside the read slice",
       std::nullopt},
      {"Items('a')/Children('b'", 400, "InvalidRequest", kUnbalanced, std::nullopt},
      {"Items('a')/Children/$count/x", 501, "NotImplemented",
       "the path segment `x` is not supported: navigation, property and $value paths are outside the read slice",
       std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = parse(c.path);
    // Stops the test at the first path that parses, because error() may not be read from an
    // expected that holds a value. The checks after it only record a failure and go on.
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().status(), c.status) << c.path;
    EXPECT_EQ(got.error().code(), c.code) << c.path;
    EXPECT_EQ(got.error().message(), c.message) << c.path;
    EXPECT_EQ(got.error().target(), c.target) << c.path;
    EXPECT_TRUE(testing::has_error_shape(got.error().to_json()));
  }
}

// Both ways of writing a key end as the same kind of filter text, but with different escaping.
// Text in parentheses is copied as written, so its quotes stay raw. A plain segment is a bare
// value: for a string key it is quoted, its apostrophes are doubled and the result is encoded, so
// O'Neil becomes 'O''Neil' and then %27O%27%27Neil%27. Integer keys get no quotes.
TEST_F(PathTest, KeyTexts) {
  struct Case {
    std::string_view path;
    std::string_view set;
    std::string_view key;
  };
  // Named keys keep the order of the request, so LineNo stays first in the first row. Slashes,
  // parentheses and equals signs inside quotes belong to the value and must not split the path or
  // the predicate, even when the quotes are escaped as %27. Items/%24count is a key whose value is
  // $count, not the system segment.
  const Case cases[] = {
      {"Lines(LineNo=2,OrderId=7)", "Lines", "LineNo%20eq%202%20and%20OrderId%20eq%207"},
      {"Items/O'Neil", "Items", "Code%20eq%20%27O%27%27Neil%27"},
      {"Items('O''Neil')", "Items", "Code%20eq%20'O''Neil'"},
      {"Items(Code='x')", "Items", "Code%20eq%20'x'"},
      {"Items('a/b')", "Items", "Code%20eq%20'a/b'"},
      {"Items(')')", "Items", "Code%20eq%20')'"},
      {"Items('a=b')", "Items", "Code%20eq%20'a=b'"},
      {"Items(%27a=b%27)", "Items", "Code%20eq%20%27a=b%27"},
      {"Items/abc", "Items", "Code%20eq%20%27abc%27"},
      {"Items/%24count", "Items", "Code%20eq%20%27%24count%27"},
      {"Lines/7/2", "Lines", "OrderId%20eq%207%20and%20LineNo%20eq%202"},
      {"/Items('a')/", "Items", "Code%20eq%20'a'"},
  };
  for (const Case& c : cases) {
    const auto got = parse(c.path);
    ASSERT_TRUE(got) << c.path << ": " << got.error().message();
    const auto* e = std::get_if<Entity>(&got->form);
    ASSERT_NE(e, nullptr) << c.path;
    EXPECT_EQ(e->set, c.set);
    EXPECT_EQ(e->key, c.key) << c.path;
    EXPECT_TRUE(got->is_single());
  }
}

TEST_F(PathTest, CollectionsCountsAndRefs) {
  const auto items = parse("Items/");
  ASSERT_TRUE(items);
  EXPECT_TRUE(std::holds_alternative<Collection>(items->form));
  EXPECT_FALSE(items->is_single());
  EXPECT_TRUE(std::holds_alternative<Count>(parse("Items/$count")->form));
  // Unlike %24count in the key table, the escaped form of $ref is still read as the system
  // segment.
  const auto ref = parse("Items/%24ref");
  ASSERT_TRUE(ref);
  ASSERT_TRUE(std::holds_alternative<Ref>(ref->form));
  EXPECT_TRUE(std::holds_alternative<Collection>(std::get<Ref>(ref->form).target->form));
  // is_single looks through the Ref box, so a reference to one entity counts as single.
  EXPECT_TRUE(parse("Items('a')/$ref")->is_single());
  // The three segments fold into one FilterEach on Lines, and the filter text keeps its escapes
  // for later parsing.
  const auto each = parse("Lines/$filter(OrderId%20gt%205)/$each");
  ASSERT_TRUE(each);
  EXPECT_EQ(std::get<FilterEach>(each->form).filter, "OrderId%20gt%205");
}

TEST_F(PathTest, Navigations) {
  const auto children = parse("Items('a')/Children");
  ASSERT_TRUE(children);
  const auto& rel = std::get<Related>(children->form);
  // KeyRef is a variant, so this comparison also requires the text alternative, not KeyEntries.
  EXPECT_EQ(rel.from, KeyRef{std::string("Code%20eq%20'a'")});
  EXPECT_EQ(rel.from_set, "Items");
  ASSERT_EQ(rel.steps.size(), 1U);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(rel.steps[0], (NavStep{std::nullopt, SharedStr("Children")}));
  EXPECT_FALSE(rel.single);
  // set() gives the set the navigation arrives at; here both ends are Items.
  EXPECT_EQ(children->set(), "Items");

  for (const std::string_view p : {"Items('a')/Children('b')", "Items('a')/Children/b"}) {
    const auto one = parse(p);
    ASSERT_TRUE(one) << p;
    const auto& r = std::get<Related>(one->form);
    EXPECT_TRUE(r.single) << p;
    // The result is single because a key picked one child, not because the navigation itself is
    // single-valued.
    EXPECT_FALSE(r.via_single_nav);
    EXPECT_TRUE(r.steps[0].key.has_value());
  }
  EXPECT_EQ(std::get<Related>(parse("Items('a')/Children('b')")->form).steps[0].key, "Code%20eq%20'b'");
  EXPECT_EQ(std::get<Related>(parse("Items('a')/Children/b")->form).steps[0].key, "Code%20eq%20%27b%27");

  const auto parent = parse("Items('a')/Parent");
  ASSERT_TRUE(parent);
  // No key is given here, so the single result comes from Parent being single-valued.
  EXPECT_TRUE(std::get<Related>(parent->form).via_single_nav);
  EXPECT_TRUE(parent->is_single());
  // via_single_nav describes the last step only: Parent is single-valued, but the path ends in a
  // keyed Children, so single is true and via_single_nav is false.
  const auto grand = parse("Items('a')/Parent/Children('b')");
  ASSERT_TRUE(grand);
  EXPECT_TRUE(std::get<Related>(grand->form).single);
  EXPECT_FALSE(std::get<Related>(grand->form).via_single_nav);

  // After a navigation, $count sets a flag on Related; the separate Count form is for a count
  // directly on a set.
  const auto counted = parse("Items('a')/Children/$count");
  ASSERT_TRUE(counted);
  EXPECT_TRUE(std::get<Related>(counted->form).count);
  EXPECT_FALSE(counted->is_single());

  const auto ref = parse("Items('a')/Children/$ref");
  ASSERT_TRUE(ref);
  EXPECT_TRUE(std::holds_alternative<Related>(std::get<Ref>(ref->form).target->form));
}

TEST_F(PathTest, Properties) {
  const auto title = parse("Items('a')/Title");
  ASSERT_TRUE(title);
  const auto& p = std::get<PropertyOf>(title->form);
  EXPECT_EQ(p.property.view(), "Title");
  EXPECT_FALSE(p.raw_value);
  EXPECT_TRUE(std::holds_alternative<Entity>(p.target->form));
  // A property is not an entity, so this is false even though the target inside the box is one.
  EXPECT_FALSE(title->is_single());
  EXPECT_EQ(title->set(), "Items");
  EXPECT_TRUE(std::get<PropertyOf>(parse("Items('a')/Title/$value")->form).raw_value);
}

TEST_F(PathTest, ParseAfterWalksFromAKnownEntity) {
  // The slashes around the tail are optional, and a key passed as entries must come out as
  // entries, not be turned into text.
  const auto t = parse_after("/Children/", "Items", KeyRef{KeyEntries{{{SharedStr("Code"), 1}}}}, catalog_);
  ASSERT_TRUE(t);
  const auto& rel = std::get<Related>(t->form);
  EXPECT_TRUE(std::holds_alternative<KeyEntries>(rel.from));
  EXPECT_EQ(rel.steps.size(), 1U);
  // With no tail the result is the starting entity itself, and its key text is passed on unparsed:
  // "k" is no valid predicate, yet it is kept.
  const auto bare = parse_after("", "Items", KeyRef{std::string("k")}, catalog_);
  ASSERT_TRUE(bare);
  EXPECT_EQ(std::get<Entity>(bare->form).key, "k");

  // A set name unknown to the catalog comes from the calling code here, not from the request,
  // hence 500 where parse_path answers 404. Logging is switched off around the call.
  platform::log::testing::replace_global(std::make_shared<platform::log::testing::RecordingReceiver>(),
                                         platform::log::Filter(platform::log::Level::off));
  const auto missing = parse_after("x", "Nope", KeyRef{std::string("k")}, catalog_);
  // Must run before the ASSERT below, which leaves the test on failure and would keep the replaced
  // receiver in place for later tests.
  platform::log::testing::reset_global();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status(), 500);
}

// The split falls at the last dot before the parentheses, so A.B.C gives namespace A.B and name C.
// A name without parentheses and one with empty ones both give empty argument text.
TEST(SplitCall, QualifiedNamesOnly) {
  EXPECT_EQ(split_call("NS.Fn()"), (std::tuple<std::string, std::string, std::string>{"NS", "Fn", ""}));
  EXPECT_EQ(split_call("A.B.C(x=1)"), (std::tuple<std::string, std::string, std::string>{"A.B", "C", "x=1"}));
  EXPECT_EQ(split_call("A.B"), (std::tuple<std::string, std::string, std::string>{"A", "B", ""}));
  // Each entry breaks one rule: no namespace, an empty part in the middle, at the front or at the
  // end, an unclosed parenthesis, a character outside the allowed set, and empty text.
  for (const std::string_view bad : {"Fn()", "A..B", ".B", "A.", "A.B(x", "A-b.C", ""}) {
    EXPECT_EQ(split_call(bad), std::nullopt) << bad;
  }
}

// Guards against recursion per segment or per parenthesis, which could exhaust the stack on input
// like this. The deep path is valid and must parse, since Parent leads back to Items each time;
// the quoted key of 1 MiB must be accepted too.
TEST_F(PathTest, LongHostilePathsAreRefusedWithoutCrashing) {
  std::string deep = "Items('a')";
  for (int i = 0; i < 20000; ++i) deep += "/Parent";
  EXPECT_TRUE(parse(deep));
  std::string parens = "Items";
  parens += std::string(100000, '(');
  EXPECT_EQ(parse(parens).error().message(), "the resource path has unbalanced parentheses or quotes");
  const std::string long_key = "Items('" + std::string(1 << 20, 'x') + "')";
  EXPECT_TRUE(parse(long_key));
}

}  // namespace
}  // namespace velid_webdata_odata::path
