/*
 * Feeds JSON bodies to `body::parse_entity` against a small in-memory catalog and pins the typed
 * values, navigation payloads, binds and exact error texts that come back. The `BodyTest` fixture
 * holds that catalog, takes Orders as the target set and keeps the details of its latest parse, so
 * a test looks at `details_` before it parses again. Faults that end the parse are checked through
 * `refusal`, while type failures of single values are checked through `details_` on a parse that
 * succeeded. The plain tests at the end need no catalog: they call the key text, coercion and
 * equality helpers and the mapping of failed checks to one error directly.
 */
#include "velid-webdata/odata/write/body.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "velid-webdata/ir/decimal.h"
#include "velid-webdata/odata/write/rules.h"
#include "velid-webdata/odata/write/values.h"

namespace velid_webdata_odata::write {
namespace {

namespace cat = velid_webdata_catalog::entity_set;
using body::ErrorDetail;
using body::ODataError;
using body::ServiceCatalog;
using cat::EdmType;
using cat::Property;
using velid_webdata_ir::decimal::Decimal;

// `pairs` joins a column of the owning set to one of the target: Lines is built with ("Id",
// "OrderId"), so an order's Id is matched to OrderId in its lines. `many` makes the navigation
// collection-valued, which decides whether a body must give an array or an object.
cat::Navigation link_nav(const char* name, const char* target, const char* own, const char* other, bool many) {
  cat::Navigation n;
  n.name = name;
  n.target = target;
  n.pairs = {{own, other}};
  n.many = many;
  return n;
}

// Orders (owned Lines and Next, bound Customer, unowned Tags), Customers, Lines, Tags.
ServiceCatalog body_catalog() {
  EntitySet orders = EntitySet::make("Orders", {"mem"});
  // The types are picked for the failures they can give: Age for a wrong JSON type, Price for too
  // many decimal places, Placed and Due for the facets set below. Only Id is required, so the
  // tests can send bodies with just the members they are about.
  orders.properties = {Property::required("Id", EdmType::int64()),
                       Property::make("CustomerID", EdmType::int64()),
                       Property::make("Name", EdmType::string()),
                       Property::make("Age", EdmType::int32()),
                       Property::make("Price", EdmType::decimal(10, 2)),
                       Property::make("Blank", EdmType::string()),
                       Property::make("Placed", EdmType::of(EdmType::Kind::DateTimeOffset)),
                       Property::make("Due", EdmType::of(EdmType::Kind::Date))};
  orders.key = {"Id"};
  // Placed keeps milliseconds and Due the years 1900 to 2100.
  orders.writes.temporal = {{"Placed", {3, std::nullopt}}, {"Due", {std::nullopt, std::pair{1900, 2100}}}};
  // Next and Orders both lead back to the Orders set. Next is single-valued and owned, so a body
  // can nest through it to any depth the tests need; Orders is collection-valued and serves the
  // bind that is given an array.
  orders.navigations = {link_nav("Customer", "Customers", "CustomerID", "Id", false),
                        link_nav("Lines", "Lines", "Id", "OrderId", true),
                        link_nav("Next", "Orders", "Id", "Id", false), link_nav("Tags", "Tags", "Id", "OrderId", true),
                        link_nav("Orders", "Orders", "Id", "Id", true)};
  // Ownership decides how a navigation may be written: Lines and Next take nested entities, while
  // Tags is left out so that nested tags are refused and a delta of tags becomes references.
  orders.writes.owned = {"Lines", "Next"};
  orders.writes.empty_as_null = {"Blank"};
  EntitySet customers = EntitySet::make("Customers", {"mem"});
  customers.properties = {Property::required("Id", EdmType::int64())};
  customers.key = {"Id"};
  EntitySet lines = EntitySet::make("Lines", {"mem"});
  lines.properties = {Property::required("OrderId", EdmType::int64()), Property::required("No", EdmType::int64())};
  lines.key = {"OrderId", "No"};
  EntitySet tags = EntitySet::make("Tags", {"mem"});
  tags.properties = {Property::required("Id", EdmType::int64()), Property::make("OrderId", EdmType::int64())};
  tags.key = {"Id"};
  // `resolve` comes after the last `with`, because Orders names Customers, Lines and Tags as
  // targets and these are added after it.
  auto resolved = ServiceCatalog{}
                      .with(std::move(orders))
                      .with(std::move(customers))
                      .with(std::move(lines))
                      .with(std::move(tags))
                      .resolve();
  EXPECT_TRUE(resolved);
  return std::move(*resolved);
}

class BodyTest : public ::testing::Test {
 protected:
  // Must stay declared before `orders_`: members are initialised in declaration order, and
  // `orders_` is a reference into this catalog.
  ServiceCatalog catalog_ = body_catalog();
  const EntitySet& orders_ = *catalog_.set("Orders");
  std::vector<ErrorDetail> details_;

  // Clears the details first, so that `details_` describes this text alone even when one test
  // parses several bodies.
  std::expected<body::EntityBody, ODataError> parse(std::string_view text) {
    details_.clear();
    return body::parse_entity(catalog_, orders_, text, details_);
  }
  // Gives message and target as one string, "message @target", so one comparison pins both; an
  // error without a target ends in " @". A body whose only faults are type failures of values
  // still counts as "accepted" here, since those go to `details_`.
  std::string refusal(std::string_view text) {
    auto b = parse(text);
    if (b) return "accepted";
    return b.error().message() + " @" + std::string(b.error().target().value_or(""));
  }
};

TEST_F(BodyTest, MembersInKeyOrderARepeatIsRefused) {
  auto b = parse(R"j({"Name":"b","Id":1,"@odata.type":"#X","Name@example.com":1})j");
  ASSERT_TRUE(b) << b.error().message();
  ASSERT_EQ(b->values.size(), 2U);
  EXPECT_EQ(b->values[0].first.view(), "Id");
  EXPECT_EQ(b->values[1].second, Value::string("b"));
  // A name given twice is refused, not one of its values chosen.
  EXPECT_EQ(refusal(R"j({"Name":"a","Id":1,"@odata.type":"#X","Name@example.com":1,"Name":"b"})j"),
            "`Name` is given more than once in one object of the request body @Name");
  // Two bad members: the one that sorts first is reported first.
  ASSERT_TRUE(parse(R"j({"Name":5,"Age":"x"})j"));
  // Both members have the wrong JSON type and the parse still succeeds, with one detail each. Age
  // sorts before Name, so it is first although the text gives it second.
  ASSERT_EQ(details_.size(), 2U);
  EXPECT_EQ(details_[0].target, "Age");
  // Parameters are held as JSON text, hence the quotes inside the expected string.
  EXPECT_EQ(details_[0].params[0].second, "\"Edm.Int32\"");
  // Property names are case-sensitive: `name` does not match the declared `Name`.
  EXPECT_EQ(refusal(R"j({"name":"x","Age":1})j"), "`name` is not a property of `Orders` @name");
  // The same empty string gives two results: Blank is listed in `empty_as_null` and becomes null,
  // Name is not and stays "".
  auto blank = parse(R"j({"Blank":"","Name":""})j");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->values[0].second, Value::null());
  EXPECT_EQ(blank->values[1].second, Value::string(""));
}

TEST_F(BodyTest, WholeBodyFaults) {
  // An array or a bare number is valid JSON but not an entity. The fault belongs to the whole
  // body, so no target follows the "@".
  EXPECT_EQ(refusal("[1]"), "the request body must be a JSON object (one entity) @");
  EXPECT_EQ(refusal("7"), "the request body must be a JSON object (one entity) @");
  // Only the prefix is compared, because the rest of the message is the JSON reader's own wording.
  EXPECT_TRUE(refusal(R"j({"Id":)j").starts_with("the request body is not valid JSON: "));
  auto empty = parse("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->values.empty() && details_.empty());
  // Three decimal places do not fit Scale 2, yet this is a failure of one value: the parse
  // succeeds and the fault is a detail.
  EXPECT_TRUE(parse(R"j({"Price":1.234})j"));
  ASSERT_EQ(details_.size(), 1U);
  EXPECT_EQ(details_[0].code, "Type");
}

// A date or time the set keeps only so finely, or only within some years,
// is refused with a detail rather than rounded or stored.
TEST_F(BodyTest, DatesAndTimesKeepTheSetsDeclaredFacets) {
  // The accepted case sits on the limits: .123 uses all 3 digits Placed keeps, and 2100-12-31 lies
  // in the last year allowed for Due. The refused ones go just past them, with a fourth digit and
  // with the last day of 1899.
  const struct {
    const char* body;
    const char* refused;  // none: accepted
  } cases[] = {
      {R"j({"Placed":"2024-05-01T08:15:00.123Z","Due":"2100-12-31"})j", nullptr},
      {R"j({"Placed":"2024-05-01T08:15:00.1234Z"})j",
       "`Placed` is 2024-05-01T08:15:00.123400Z, which has more than the 3 fractional-second digits the property "
       "keeps ($Precision: 3); the value is not rounded"},
      {R"j({"Due":"1899-12-31"})j", "`Due` is 1899-12-31, which is outside the years 1900 to 2100 the property keeps"},
      {R"j({"Price":1.234})j",
       "`Price` is 1.234, which has more than the 2 decimal places the property keeps (Precision 10, Scale 2); the "
       "value is not rounded"},
  };
  for (const auto& c : cases) {
    auto b = parse(c.body);
    ASSERT_TRUE(b) << c.body << ": " << b.error().message();
    if (c.refused == nullptr) {
      // The streamed part is evaluated only when the expectation fails, so `front()` is not called
      // on an empty list.
      EXPECT_TRUE(details_.empty()) << c.body << ": " << details_.front().message;
      EXPECT_EQ(b->values.size(), 2U) << c.body;
      continue;
    }
    ASSERT_EQ(details_.size(), 1U) << c.body;
    EXPECT_EQ(details_[0].code, "Type");
    EXPECT_EQ(details_[0].message, c.refused);
    // A refused value is left out of the body altogether; it is neither rounded nor passed on
    // beside its detail.
    EXPECT_TRUE(b->values.empty()) << c.body;
  }
}

TEST_F(BodyTest, NestingDepth) {
  // `levels` counts the objects including the top one: nested(1) is {} and nested(2) is
  // {"Next":{}}.
  const auto nested = [](int levels) {
    std::string s;
    for (int i = 0; i < levels - 1; ++i) s += R"j({"Next":)j";
    s += "{}";
    for (int i = 0; i < levels - 1; ++i) s += "}";
    return s;
  };
  // 17 objects are the top one plus 16 below it, exactly `kMaxDepth`. One more is refused, and the
  // target then names the object that went too deep, 17 Next segments down.
  EXPECT_EQ(refusal(nested(17)), "accepted");
  std::string path;
  for (int i = 0; i < 17; ++i) path += "Next/";
  path.pop_back();
  EXPECT_EQ(refusal(nested(18)), "the request body nests more than 16 levels @" + path);
}

TEST_F(BodyTest, NestedShapesAndBindings) {
  // Each expected text ends in the place of the fault. Array positions count from zero, so the
  // second line's bad member is at Lines[1]/Bad. In the `CustomerID` case the bind to Customers(6)
  // supplies the value 6 for the same column, which contradicts the 5 given directly.
  const struct {
    const char* body;
    const char* refusal;
  } cases[] = {
      {R"j({"Lines":{"No":1}})j", "`Lines` has the wrong shape for a collection-valued navigation @Lines"},
      {R"j({"Lines":[1]})j", "`Lines` must be an array of objects @Lines"},
      {R"j({"Lines":[{"No":1},{"Bad":1}]})j", "`Bad` is not a property of `Lines` @Lines[1]/Bad"},
      {R"j({"Tags":[{"Id":1}]})j",
       "`Tags` is not owned by `Orders`: nested writes apply only to owned navigations (VelidData.Owned) @Tags"},
      {R"j({"CustomerID":5,"Customer@odata.bind":"Customers(6)"})j",
       "`CustomerID` is given twice with different values (once through `@odata.bind`) @CustomerID"},
      {R"j({"Customer@odata.bind":"Orders(5)"})j",
       "`Orders(5)` is not the URL of an entity of `Customers` @Customer@odata.bind"},
      {R"j({"Customer@odata.bind":"Customers"})j",
       "`Customers` does not address one entity of `Customers` @Customer@odata.bind"},
      {R"j({"Customer@odata.bind":5})j", "`@odata.bind` must be the URL of an entity or null @Customer@odata.bind"},
      {R"j({"Lines@delta":[{"@removed":{"reason":"changed"},"No":1}]})j",
       "an owned entity cannot be removed with reason \"changed\"; use \"deleted\" @Lines[0]"},
      {R"j({"Tags@delta":[{"@id":"Tags(1)","Id":1}]})j",
       "`Tags` is not owned by `Orders`: an entry of its delta is a reference and carries no property (`Id`); write "
       "the entity at its own URL @Tags[0]/Id"},
      {R"j({"Tags@delta":[{"@id":"Tags(1)","@removed":{"reason":"gone"}}]})j",
       "`gone` is not a reason a removed entry may give (`changed` or `deleted`) @Tags[0]/@removed"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.body), c.refusal) << c.body;

  // The host, the path before the set's name and the query do not matter. The bind yields
  // CustomerID 5, equal to the value given directly, so the two merge into one value instead of
  // being refused as a conflict.
  auto bound = parse(R"j({"CustomerID":5,"Customer@odata.bind":"https://h/svc/Customers(5)?$x=1"})j");
  ASSERT_TRUE(bound);
  ASSERT_EQ(bound->values.size(), 1U);
  ASSERT_EQ(bound->binds.size(), 1U);
  EXPECT_EQ(bound->binds[0].set.view(), "Customers");
  // A null bind clears the link: the foreign key column CustomerID is written as null, and there
  // is no reference to record.
  auto unbound = parse(R"j({"Customer@odata.bind":null})j");
  ASSERT_TRUE(unbound);
  EXPECT_EQ(unbound->values.at(0).second, Value::null());
  EXPECT_TRUE(unbound->binds.empty());
  // An array of binds on a collection-valued navigation is answered with 501, not with a 400 about
  // its shape.
  auto many = parse(R"j({"Orders@odata.bind":["Orders(1)"]})j");
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().status(), 501);

  // Covers an entry with and without `@removed`, and a removal with and without a reason, for an
  // owned and an unowned navigation. For owned Lines a missing reason still means Removed; for
  // unowned Tags it means Unlink, and only the reason "deleted" gives Delete.
  auto delta = parse(R"j({"Lines@delta":[{"No":1},{"@removed":{"reason":"deleted"},"No":2},{"@removed":{},"No":3}],
                          "Tags@delta":[{"@id":"Tags(1)"},{"@id":"Tags(2)","@removed":{}},
                                        {"@id":"Tags(3)","@removed":{"reason":"deleted"}}]})j");
  ASSERT_TRUE(delta) << delta.error().message();
  // `std::get` throws when the variant holds another alternative, so this also pins that an owned
  // navigation gives a Delta and, below, an unowned one gives Refs.
  const auto& lines = std::get<body::Delta>(delta->navs.at(0).second).entries;
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_EQ(lines[0].kind, body::DeltaEntry::Kind::Upsert);
  EXPECT_EQ(lines[1].kind, body::DeltaEntry::Kind::Removed);
  EXPECT_EQ(lines[2].kind, body::DeltaEntry::Kind::Removed);
  const auto& tags = std::get<body::Refs>(delta->navs.at(1).second).entries;
  ASSERT_EQ(tags.size(), 3U);
  EXPECT_EQ(tags[0].action, body::RefAction::Add);
  EXPECT_EQ(tags[1].action, body::RefAction::Unlink);
  EXPECT_EQ(tags[2].action, body::RefAction::Delete);
}

// A quote in a string is doubled, the string is put in quotes, and characters such as the slash
// and the space are percent-encoded. "é" is encoded byte by byte as UTF-8, giving %C3%A9, while
// the colon stays as it is.
TEST(WriteValues, KeyLiteralsAndPredicates) {
  const std::pair<Value, const char*> cases[] = {
      {Value::string("it's"), "'it''s'"},    {Value::string("a/b"), "'a%2Fb'"}, {Value::string("é"), "'%C3%A9'"},
      {Value::string("a b:c"), "'a%20b:c'"}, {Value::boolean(false), "false"},  {Value::int64(-5), "-5"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(key_literal(v), text);
  const TypeLookup none = [](std::string_view) { return std::nullopt; };
  // A key of one column is written as the bare value; with several columns each is written as
  // name=value, in the order given.
  EXPECT_EQ(key_predicate({{"Id", Value::int64(7)}}, none), "7");
  EXPECT_EQ(key_predicate({{"Order", Value::int64(7)}, {"No", Value::int64(2)}}, none), "Order=7,No=2");
  EntitySet set = EntitySet::make("S", {"mem"});
  set.properties = {Property::required("Id", EdmType::string())};
  // The operator texts are passed in already encoded and appear unchanged in the result; only the
  // value is encoded here.
  EXPECT_EQ(key_filter(set, {{"Id", Value::string("x y")}}, "%20eq%20", "%20and%20"), "Id%20eq%20'x%20y'");
}

TEST(WriteValues, CoercionAndEquality) {
  const EdmType byte = EdmType::of(EdmType::Kind::Byte);
  // 300 is beyond a Byte's 255 and still comes back unchanged, so a successful `coerce` is no
  // proof that the value is in range.
  EXPECT_EQ(coerce(byte, Value::int64(300)), Value::int64(300));
  const auto dec = coerce(EdmType::decimal(5, 2), Value::int64(300));
  ASSERT_TRUE(dec);
  EXPECT_TRUE(values_equal(*dec, Value::int64(300)));
  EXPECT_FALSE(coerce(EdmType::of(EdmType::Kind::Date), Value::string("2024-01-31")));
  // Conversion between decimal and double goes one way: a double is refused for a decimal
  // property, even 1.5, while a decimal is accepted for a double property.
  EXPECT_FALSE(coerce(EdmType::decimal(10, 2), Value::dbl(1.5)));
  EXPECT_EQ(coerce(EdmType::of(EdmType::Kind::Double), Value::decimal(*Decimal::from_str("1.5"))), Value::dbl(1.5));
  EXPECT_FALSE(coerce(EdmType::int32(), Value::boolean(true)));

  // Integers and decimals compare by number, so 5 equals 5.00, but an integer never equals a
  // double here. NaN counts as equal to itself, unlike with the == of C++.
  EXPECT_TRUE(values_equal(Value::int64(5), Value::decimal(*Decimal::from_str("5.00"))));
  EXPECT_FALSE(values_equal(Value::int64(5), Value::dbl(5.0)));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(values_equal(Value::dbl(nan), Value::dbl(nan)));
  // The order of the columns in a key does not matter, but both keys must have the same columns: a
  // key that is part of a longer one does not match it.
  EXPECT_TRUE(
      same_key({{"A", Value::int64(1)}, {"B", Value::int64(2)}}, {{"B", Value::int64(2)}, {"A", Value::int64(1)}}));
  EXPECT_FALSE(same_key({{"A", Value::int64(1)}}, {{"A", Value::int64(1)}, {"B", Value::int64(2)}}));
}

// Builds a failed check without target or parameters; a test that needs them sets them on the
// result.
velid_webdata_ir::fragment::CheckDetail rule(
    const char* name, const char* code,
    velid_webdata_ir::plan::CheckKind kind = velid_webdata_ir::plan::CheckKind::Invalid) {
  velid_webdata_ir::fragment::CheckDetail d;
  d.rule = name;
  d.code = code;
  d.kind = kind;
  return d;
}

TEST(WriteRules, OneErrorPerFailedCheck) {
  using velid_webdata_ir::fragment::CheckFailure;
  auto positive = rule("positive", "Range");
  positive.target = "Qty";
  // The second entry is an annotation, not a parameter of the rule: it comes out as
  // `stop_on_error` and not among the detail's `params`.
  positive.params = {{"min", Value::int64(0)}, {"@VelidData.StopOnError", Value::boolean(true)}};
  // The first cases show outcomes that take over the whole error: with a changed ETag or a
  // forbidden record, the `positive` failure beside it leaves no detail. Otherwise the failures
  // become details: the same one twice counts once, while two that share a rule name but differ in
  // code count as two.
  const struct {
    CheckFailure failure;
    std::uint16_t status;
    const char* message;
    std::size_t details;
  } cases[] = {
      {{{rule("etag", "ETagChanged"), positive}}, 412, "If-Match: the entity has changed since its ETag was read", 0},
      {{{rule("mine", "Owner", velid_webdata_ir::plan::CheckKind::Forbidden), positive}},
       403,
       "the operation is not allowed for this caller and record",
       0},
      {{{rule("parentExists", "NotFound")}}, 404, "the entity this write nests under no longer exists", 0},
      {{{rule("u", "UserRowChanged")}},
       409,
       "the caller's user record changed while the request was being planned; send the request again",
       0},
      {{{positive, positive}}, 400, "the record does not meet the rule `positive`", 1},
      {{{positive, rule("other", "Pattern")}}, 400, "2 rules were not met", 2},
      {{{rule("valueUnchanged", "ReadOnly"), rule("valueUnchanged", "Locked")}}, 400, "2 values were refused", 2},
  };
  for (const auto& c : cases) {
    const ODataError e = rules::check_error(c.failure, "Lines[0]");
    EXPECT_EQ(e.status(), c.status) << c.message;
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.details().size(), c.details) << c.message;
  }
  const ODataError one = rules::check_error({{positive}}, "Lines[0]");
  ASSERT_EQ(one.details().size(), 1U);
  // The prefix handed to `check_error` is put before the check's own target, so Qty becomes
  // Lines[0]/Qty.
  EXPECT_EQ(one.details()[0].target, "Lines[0]/Qty");
  EXPECT_TRUE(one.details()[0].stop_on_error);
  ASSERT_EQ(one.details()[0].params.size(), 1U);
  EXPECT_EQ(one.details()[0].params[0].second, "0");
  EXPECT_EQ(rules::param_json(Value::string("a\"b\n")), "\"a\\\"b\\u000a\"");
  EXPECT_EQ(rules::param_json(Value::dbl(1.5)), "1.5");
}

}  // namespace
}  // namespace velid_webdata_odata::write
