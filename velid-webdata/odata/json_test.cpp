// The writer's entity ids, raw values and hidden-field reports, checked
// on shapes built by hand.
#include "velid-webdata/odata/json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velid_webdata_odata::json {
namespace {

namespace cat = velid_webdata_catalog::entity_set;
namespace ir = velid_webdata_ir;
using cat::EdmType;
using cat::Property;
using ir::shared_str::SharedStr;
using ir::value::Value;

lower::Shape shape_of(std::vector<Property> props, const std::vector<std::string_view>& keys) {
  lower::Shape s;
  s.set_name = SharedStr("Things");
  for (Property& p : props) s.cols.push_back({std::move(p), true});
  for (std::string_view k : keys) s.key_names.emplace_back(k);
  return s;
}

TEST(EntityId, KeysAreWrittenAsURLLiterals) {
  struct Case {
    std::string_view what;
    std::vector<Value> key;
    std::optional<std::string_view> id;
  };
  const Case one[] = {
      {"string", {Value::string("a b:c")}, "r/Things('a%20b:c')"},
      {"quote doubled", {Value::string("O'Neil")}, "r/Things('O''Neil')"},
      {"non-ASCII", {Value::string("\xc3\xa9")}, "r/Things('%C3%A9')"},
      {"null key: no id", {Value::null()}, std::nullopt},
  };
  for (const Case& c : one) {
    const lower::Shape s = shape_of({Property::required("Id", EdmType::string())}, {"Id"});
    EXPECT_EQ(entity_id("r", s, c.key), c.id) << c.what;
  }
  const lower::Shape two =
      shape_of({Property::required("A", EdmType::int64()), Property::required("B", EdmType::string())}, {"A", "B"});
  EXPECT_EQ(entity_id("r", two, {Value::int64(-7), Value::string("x")}), "r/Things(A=-7,B='x')");
  // A key that is not among the columns, or a keyless shape, gives no id.
  const lower::Shape partial = shape_of({Property::required("A", EdmType::int64())}, {"A", "B"});
  EXPECT_EQ(entity_id("r", partial, {Value::int64(1)}), std::nullopt);
  EXPECT_EQ(entity_id("r", shape_of({Property::required("A", EdmType::int64())}, {}), {Value::int64(1)}), std::nullopt);
}

TEST(RawValue, IsTheTextWithoutJSONQuotes) {
  struct Case {
    Value v;
    EdmType ty;
    std::string_view raw;
  };
  const Case cases[] = {
      {Value::string("say \"hi\"\\"), EdmType::string(), "say \"hi\"\\"},  {Value::int64(42), EdmType::int64(), "42"},
      {Value::boolean(true), EdmType::of(EdmType::Kind::Boolean), "true"}, {Value::null(), EdmType::string(), "null"},
      {Value::dbl(2), EdmType::of(EdmType::Kind::Double), "2.0"},
  };
  for (const Case& c : cases) {
    const Writer w{"r", Metadata::Minimal, true};
    std::string out;
    ASSERT_TRUE(w.raw_value(out, c.v, c.ty));
    EXPECT_EQ(out, c.raw);
  }
}

// Only flags that hold true are reported, in the shape's order; a row of
// the wrong length is refused rather than written short.
TEST(EntityBody, ReportsHiddenFieldsAndRefusesShortRows) {
  lower::Shape s = shape_of({Property::make("A", EdmType::string()), Property::make("B", EdmType::string())}, {});
  s.cols.push_back({Property::make("$hidden.A", EdmType::of(EdmType::Kind::Boolean)), false});
  s.cols.push_back({Property::make("$hidden.B", EdmType::of(EdmType::Kind::Boolean)), false});
  s.hidden_flags = {{SharedStr("A"), 2}, {SharedStr("B"), 3}};
  const Writer w{"r", Metadata::Minimal, false};
  struct Case {
    Row row;
    std::string_view body;
  };
  const Case cases[] = {
      {{Value::null(), Value::null(), Value::boolean(true), Value::boolean(true)},
       R"j({"@VelidData.Hidden":["A","B"],"A":null,"B":null})j"},
      {{Value::string("a"), Value::null(), Value::boolean(false), Value::boolean(true)},
       R"j({"@VelidData.Hidden":["B"],"A":"a","B":null})j"},
      {{Value::string("a"), Value::string("b"), Value::boolean(false), Value::null()}, R"j({"A":"a","B":"b"})j"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(w.entity(out, s, c.row, false));
    EXPECT_EQ(out, c.body);
  }
  std::string out;
  const auto short_row = w.entity(out, s, {Value::string("a")}, false);
  ASSERT_FALSE(short_row);
  EXPECT_EQ(short_row.error().status(), 500);
}

// An expansion cell of the wrong kind, or a count cell that is not a row
// holding an integer, fails the entity as an engine fault instead of
// writing something else.
TEST(Expanded, MalformedCellsFailTheEntity) {
  lower::Shape s = shape_of({Property::required("Id", EdmType::int64())}, {"Id"});
  lower::ShapeExpand lines;
  lines.name = SharedStr("Lines");
  lines.shape.push_back(shape_of({Property::required("Id", EdmType::int64())}, {"Id"}));
  s.expands.push_back(lines);
  s.expand_nodes = 1;
  const Writer w{"r", Metadata::Minimal, false};
  const auto write = [&](const lower::Shape& shape, const Row& row) {
    std::string out;
    auto ok = w.entity(out, shape, row, false);
    return ok ? std::optional<std::string>(out) : std::nullopt;
  };
  EXPECT_EQ(write(s, {Value::int64(1), Value::rows({{Value::int64(5)}})}), R"j({"Id":1,"Lines":[{"Id":5}]})j");
  EXPECT_FALSE(write(s, {Value::int64(1), Value::int64(5)}));
  EXPECT_FALSE(write(s, {Value::int64(1), Value::null()}));
  lower::Shape one = s;
  one.expands[0].many = false;
  EXPECT_EQ(write(one, {Value::int64(1), Value::null()}), R"j({"Id":1,"Lines":null})j");
  EXPECT_FALSE(write(one, {Value::int64(1), Value::rows({})}));
  // Counted by a cell of its own: a row whose first cell is the count.
  lower::Shape counted = s;
  counted.expands[0].has_rows = false;
  counted.expands[0].count_mode = 1;
  counted.expands[0].count_ordinal = 0;
  EXPECT_EQ(write(counted, {Value::int64(1), Value::row({Value::int64(-2)})}), R"j({"Id":1,"Lines@odata.count":0})j");
  EXPECT_FALSE(write(counted, {Value::int64(1), Value::row({})}));
  EXPECT_FALSE(write(counted, {Value::int64(1), Value::int64(3)}));
  // Counted from rows it does not have.
  counted.expands[0].count_mode = 0;
  EXPECT_FALSE(write(counted, {Value::int64(1), Value::row({Value::int64(2)})}));
}

}  // namespace
}  // namespace velid_webdata_odata::json
