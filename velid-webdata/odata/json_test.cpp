// The writer's entity ids, raw values and hidden-field reports, checked
// on shapes built by hand.
#include "velid-webdata/odata/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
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

// Builds the shape by hand. Row cells follow the order of `props`, and the `true` on each column
// makes it a written property, where the flag columns of a later test pass false. The names in
// `keys` are not checked against the columns, so a test can name a key that has no column.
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
  // A single key is written as its literal alone, without its name. A space becomes %20 while a
  // colon stays, a quote is doubled rather than percent-encoded, and é is escaped byte by byte
  // from its two UTF-8 bytes, C3 and A9.
  const Case one[] = {
      {"string", {Value::string("a b:c")}, "r/Things('a%20b:c')"},
      {"quote doubled", {Value::string("O'Neil")}, "r/Things('O''Neil')"},
      {"non-ASCII", {Value::string("\xc3\xa9")}, "r/Things('%C3%A9')"},
      {"null key: no id", {Value::null()}, std::nullopt},
  };
  for (const Case& c : one) {
    const lower::Shape s = shape_of({Property::required("Id", EdmType::string())}, {"Id"});
    // The key doubles as the whole row here, because `Id` is the only column and so cell 0.
    EXPECT_EQ(entity_id("r", s, c.key), c.id) << c.what;
  }
  const lower::Shape two =
      shape_of({Property::required("A", EdmType::int64()), Property::required("B", EdmType::string())}, {"A", "B"});
  // With two keys each literal carries its name, in the order of the key names. The integer stands
  // unquoted with its sign, and only the string gets quotes.
  EXPECT_EQ(entity_id("r", two, {Value::int64(-7), Value::string("x")}), "r/Things(A=-7,B='x')");
  // A key that is not among the columns, or a keyless shape, gives no id.
  const lower::Shape partial = shape_of({Property::required("A", EdmType::int64())}, {"A", "B"});
  // The row does hold a value for A, yet a missing B must give no id at all, since a predicate of
  // A alone would not name one entity.
  EXPECT_EQ(entity_id("r", partial, {Value::int64(1)}), std::nullopt);
  EXPECT_EQ(entity_id("r", shape_of({Property::required("A", EdmType::int64())}, {}), {Value::int64(1)}), std::nullopt);
}

TEST(RawValue, IsTheTextWithoutJSONQuotes) {
  struct Case {
    Value v;
    EdmType ty;
    std::string_view raw;
  };
  // The string comes out with its quote and backslash unescaped, unlike in a JSON body. A null is
  // written as the four letters null, and an integral double keeps its ".0".
  const Case cases[] = {
      {Value::string("say \"hi\"\\"), EdmType::string(), "say \"hi\"\\"},  {Value::int64(42), EdmType::int64(), "42"},
      {Value::boolean(true), EdmType::of(EdmType::Kind::Boolean), "true"}, {Value::null(), EdmType::string(), "null"},
      {Value::dbl(2), EdmType::of(EdmType::Kind::Double), "2.0"},
  };
  for (const Case& c : cases) {
    // IEEE754Compatible is on so that the Int64 case means something: `value` would write "42" in
    // quotes, and the raw text must drop them.
    const Writer w{"r", Metadata::Minimal, true};
    std::string out;
    ASSERT_TRUE(w.raw_value(out, c.v, c.ty));
    EXPECT_EQ(out, c.raw);
  }
}

// Every value by its declared type: numbers, IEEE754Compatible strings,
// doubles in their shortest form, dates, times, offsets and durations in
// their OData text, binaries as unpadded base64url; a value its type cannot
// hold is an engine fault, never written as something else.
TEST(Values, AreWrittenByTheirDeclaredType) {
  using K = EdmType::Kind;
  // Both arguments are in seconds, the instant in UTC and the offset apart from it. 36000 with
  // 5400 is 10:00 UTC, written as 11:30 at +01:30; an offset of 30 is no whole minute, so that
  // instant stays in UTC with "Z".
  const auto dto = [](std::int64_t utc, std::int32_t offset) {
    return Value::date_time_offset(ir::value::DateTimeOffset{utc, 0, offset});
  };
  // The sign sits on the seconds and is written once in front, so -90 gives -PT1M30S. 93784 splits
  // into 86400 + 7200 + 180 + 4, which is P1DT2H3M4S before the half second of nanos is added.
  const auto dur = [](std::int64_t secs, std::int32_t nanos) {
    return Value::duration(ir::value::Duration{secs, nanos});
  };
  struct Case {
    std::string_view what;
    Value v;
    EdmType ty;
    bool ieee;
    std::optional<std::string_view> json;  // none: refused as a fault
  };
  // The smallest positive double; its shortest text that reads back to the same value is 5e-324.
  const double tiny = std::numeric_limits<double>::denorm_min();
  // The doubles pin both places where the text changes form: 1e15 is plain and 1e16 has an
  // exponent, 0.00001 is plain and 0.000001 becomes 1e-6. An integer may stand under a Double and
  // gains ".0", but a double under a Decimal is refused. The byte FF gives the six-bit groups 63
  // and 48, hence "_w" without padding. The first expected text is in three pieces because a raw
  // literal would not read the \x escapes.
  const Case cases[] = {
      {"escapes", Value::string("\"\\\t\x01\xc3\xa4/"), EdmType::string(), false,
       R"("\"\\\t\u0001)"
       "\xc3\xa4"
       R"(/")"},
      {"int64", Value::int64(42), EdmType::int64(), false, "42"},
      {"int64 under IEEE", Value::int64(42), EdmType::int64(), true, R"("42")"},
      {"int32 under IEEE", Value::int64(42), EdmType::int32(), true, "42"},
      {"int64 as double", Value::int64(42), EdmType::of(K::Double), false, "42.0"},
      {"one", Value::dbl(1), EdmType::of(K::Double), false, "1.0"},
      {"1e15", Value::dbl(1e15), EdmType::of(K::Double), false, "1000000000000000.0"},
      {"1e16", Value::dbl(1e16), EdmType::of(K::Double), false, "1e+16"},
      {"0.00001", Value::dbl(0.00001), EdmType::of(K::Double), false, "0.00001"},
      {"0.000001", Value::dbl(0.000001), EdmType::of(K::Double), false, "1e-6"},
      {"1.5e-7", Value::dbl(0.00000015), EdmType::of(K::Double), false, "1.5e-7"},
      {"subnormal", Value::dbl(tiny), EdmType::of(K::Double), false, "5e-324"},
      {"NaN", Value::dbl(std::nan("")), EdmType::of(K::Double), true, R"("NaN")"},
      {"-INF", Value::dbl(-std::numeric_limits<double>::infinity()), EdmType::of(K::Double), false, R"("-INF")"},
      {"-0", Value::dbl(-0.0), EdmType::of(K::Double), false, "-0.0"},
      {"date", Value::date(*ir::value::Date::from_ymd(2024, 5, 1)), EdmType::of(K::Date), false, R"("2024-05-01")"},
      {"year 33", Value::date(*ir::value::Date::from_ymd(33, 1, 2)), EdmType::of(K::Date), false, R"("0033-01-02")"},
      {"year 10000", Value::date(*ir::value::Date::from_ymd(10000, 12, 31)), EdmType::of(K::Date), false,
       R"("10000-12-31")"},
      {"time", Value::time_of_day({12 * 3600 + 30 * 60 + 5, 500000000}), EdmType::of(K::TimeOfDay), false,
       R"("12:30:05.5")"},
      {"time fraction", Value::time_of_day({0, 123000}), EdmType::of(K::TimeOfDay), false, R"("00:00:00.000123")"},
      {"offset in minutes", dto(36000, 5400), EdmType::of(K::DateTimeOffset), false, R"("1970-01-01T11:30:00+01:30")"},
      {"negative offset", dto(36000, -3600), EdmType::of(K::DateTimeOffset), false, R"("1970-01-01T09:00:00-01:00")"},
      {"offset in seconds", dto(36000, 30), EdmType::of(K::DateTimeOffset), false, R"("1970-01-01T10:00:00Z")"},
      {"UTC", dto(36000, 0), EdmType::of(K::DateTimeOffset), false, R"("1970-01-01T10:00:00Z")"},
      {"zero duration", dur(0, 0), EdmType::of(K::Duration), false, R"("PT0S")"},
      {"two days", dur(std::int64_t{2} * 86400, 0), EdmType::of(K::Duration), false, R"("P2D")"},
      {"minus 90 s", dur(-90, 0), EdmType::of(K::Duration), false, R"("-PT1M30S")"},
      {"half a second", dur(0, 500000000), EdmType::of(K::Duration), false, R"("PT0.5S")"},
      {"mixed", dur(93784, 500000000) /* 1 d 2 h 3 min 4 s */, EdmType::of(K::Duration), false, R"("P1DT2H3M4.5S")"},
      {"binary", Value::binary({0xFF}), EdmType::of(K::Binary), false, R"("_w")"},
      {"guid", Value::guid({{0xAB, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}}), EdmType::of(K::Guid), false,
       R"("ab010203-0405-0607-0809-0a0b0c0d0e0f")"},
      {"null of any type", Value::null(), EdmType::of(K::Guid), false, "null"},
      {"int64 under a string", Value::int64(1), EdmType::string(), false, std::nullopt},
      {"string under an int", Value::string("1"), EdmType::int64(), false, std::nullopt},
      {"double under a decimal", Value::dbl(1.5), EdmType::decimal(std::nullopt, std::nullopt), false, std::nullopt},
      {"json", *Value::json("{}"), EdmType::string(), false, std::nullopt},
  };
  for (const Case& c : cases) {
    const Writer w{"r", Metadata::Minimal, c.ieee};
    std::string out;
    // `value` appends to `out`, so each case starts with a fresh string. On an unexpected success
    // the text in `out` is printed to show what was written.
    const auto ok = w.value(out, c.v, c.ty);
    if (c.json) {
      ASSERT_TRUE(ok) << c.what << ": " << ok.error().to_json();
      EXPECT_EQ(out, *c.json) << c.what;
    } else {
      ASSERT_FALSE(ok) << c.what << ": " << out;
      EXPECT_EQ(ok.error().status(), 500) << c.what;
      // The client sees one general text for every misfit, whatever the value and type were, so
      // neither of them shows up in the response.
      EXPECT_EQ(ok.error().message(), "the request failed; the server log has the details") << c.what;
    }
  }
}

// What an entity carries besides its properties at each metadata level:
// none writes no control information, minimal the context and ETag, full
// also its type, id, edit link, value types and navigation links; a
// reference is its id alone and aggregated rows have a null id.
TEST(EntityBody, ControlInformationFollowsTheMetadataLevel) {
  lower::Shape s = shape_of({Property::required("Id", EdmType::int64()), Property::make("Name", EdmType::string()),
                             Property::make("At", EdmType::of(EdmType::Kind::Date))},
                            {"Id"});
  // Pairs a column name with its cell in the row. Cell 0 holds 7, which gives the weak tag W/"7",
  // its quotes escaped inside the JSON string.
  s.etag_cols = std::vector<std::pair<SharedStr, std::size_t>>{{SharedStr("Id"), 0}};
  s.navigations = {SharedStr("Lines")};
  s.type_name = "Shop.Thing";
  const Row row = {Value::int64(7), Value::string("n"), Value::null()};
  // Copied after the key, ETag and type name are set, so the reference case proves that these are
  // held back by the target kind and not by being absent.
  lower::Shape ref = s;
  ref.target.kind = lower::ShapeTarget::Kind::Reference;
  // This shape has no key, and `apply_rows` marks its rows as aggregated. That is why minimal
  // metadata writes an explicit null id for it, which the plain minimal case does not have.
  lower::Shape grouped = shape_of({Property::make("Name", EdmType::string())}, {});
  grouped.apply_rows = true;
  struct Case {
    std::string_view what;
    const lower::Shape* shape;
    Row row;
    Metadata metadata;
    bool short_names;
    std::string_view body;
  };
  // Member order is part of the expectation: context, type, id, ETag and edit link come before the
  // properties, a type annotation directly before its own property, and navigation links last.
  // Under full metadata only `Id` is annotated; the string and the null `At` are not. A reference
  // writes its id even with metadata none, while the null id of aggregated rows disappears there.
  const Case cases[] = {
      {"none", &s, row, Metadata::None, false, R"j({"Id":7,"Name":"n","At":null})j"},
      {"minimal", &s, row, Metadata::Minimal, false,
       R"j({"@odata.context":"r/$metadata#Things/$entity","@odata.etag":"W/\"7\"","Id":7,"Name":"n","At":null})j"},
      {"full", &s, row, Metadata::Full, false,
       R"j({"@odata.context":"r/$metadata#Things/$entity","@odata.type":"#Shop.Thing","@odata.id":"r/Things(7)",)j"
       R"j("@odata.etag":"W/\"7\"","@odata.editLink":"r/Things(7)","Id@odata.type":"#Int64","Id":7,"Name":"n",)j"
       R"j("At":null,"Lines@odata.navigationLink":"r/Things(7)/Lines"})j"},
      {"short names", &s, row, Metadata::Minimal, true,
       R"j({"@context":"r/$metadata#Things/$entity","@etag":"W/\"7\"","Id":7,"Name":"n","At":null})j"},
      {"reference", &ref, row, Metadata::None, false, R"j({"@odata.id":"r/Things(7)"})j"},
      {"aggregated",
       &grouped,
       {Value::string("a")},
       Metadata::Minimal,
       false,
       R"j({"@odata.context":"r/$metadata#Things/$entity","@odata.id":null,"Name":"a"})j"},
      {"aggregated, none", &grouped, {Value::string("a")}, Metadata::None, false, R"j({"Name":"a"})j"},
  };
  for (const Case& c : cases) {
    const Writer w{"r", c.metadata, false, c.short_names};
    std::string out;
    // The entity is written as a top-level one in each case, so a body without a context member
    // lacks it because of the metadata level or the reference form.
    ASSERT_TRUE(w.entity(out, *c.shape, c.row, true)) << c.what;
    EXPECT_EQ(out, c.body) << c.what;
  }
  // A reference read of rows without a key cannot write their ids.
  lower::Shape grouped_ref = grouped;
  // A reference consists of nothing but the id, so a shape without a key leaves nothing to write,
  // and the read must fail rather than send a null or an empty object.
  grouped_ref.target.kind = lower::ShapeTarget::Kind::Reference;
  std::string out;
  EXPECT_FALSE(Writer{"r"}.entity(out, grouped_ref, {Value::string("a")}, true));
  // A collection's control information is shortened too.
  Writer short_names{"r", Metadata::Minimal, true, true};
  // The count is quoted because this writer has IEEE754Compatible on. It is given to the head, so
  // the tail gets no count; passing it to both would ask for the member twice. Head and tail with
  // no rows between them close to an empty array.
  std::string body = short_names.collection_head(grouped, 2);
  short_names.collection_tail(body, std::nullopt, std::string("r/Things?$skip=2"));
  EXPECT_EQ(body, R"j({"@context":"r/$metadata#Things","@count":"2","value":[],"@nextLink":"r/Things?$skip=2"})j");
}

// Columns named by a path are written as nested objects in column order;
// a path through a name already written as a value is left out.
TEST(EntityBody, PathColumnsNestIntoObjects) {
  // `Address/Geo/Lat` comes after `Name` in the columns but belongs in the `Address` object, which
  // stands where its first column stood. `Name/Bad` would need `Name` to be an object when it is
  // already a string, so its cell "x" appears nowhere.
  const lower::Shape s = shape_of(
      {Property::make("Address/City", EdmType::string()), Property::make("Address/Street", EdmType::string()),
       Property::make("Name", EdmType::string()), Property::make("Address/Geo/Lat", EdmType::of(EdmType::Kind::Double)),
       Property::make("Name/Bad", EdmType::string())},
      {});
  const Row row = {Value::string("Oslo"), Value::null(), Value::string("n"), Value::dbl(59.9), Value::string("x")};
  std::string out;
  // The extra parentheses keep the commas inside the braces from splitting the macro's argument.
  ASSERT_TRUE((Writer{"r", Metadata::None}.entity(out, s, row, true)));
  EXPECT_EQ(out, R"j({"Address":{"City":"Oslo","Street":null,"Geo":{"Lat":59.9}},"Name":"n"})j");
  // Under full metadata a leaf carries its type as a flat one would.
  const lower::Shape typed = shape_of({Property::make("A/N", EdmType::int32())}, {});
  // `entity` appends to its buffer, so the first body has to be removed before the second is
  // compared.
  out.clear();
  // Not a top-level entity, and its shape has neither key nor type name, so even full metadata
  // adds only the leaf's annotation. That annotation uses the last path segment, `N`, inside the
  // nested object.
  ASSERT_TRUE((Writer{"r", Metadata::Full}.entity(out, typed, {Value::int64(3)}, false)));
  EXPECT_EQ(out, R"j({"A":{"N@odata.type":"#Int32","N":3}})j");
}

// Only flags that hold true are reported, in the shape's order; a row of
// the wrong length is refused rather than written short.
TEST(EntityBody, ReportsHiddenFieldsAndRefusesShortRows) {
  lower::Shape s = shape_of({Property::make("A", EdmType::string()), Property::make("B", EdmType::string())}, {});
  // The flag columns are pushed with false: they take up cells 2 and 3 of each row but are not
  // written as properties.
  s.cols.push_back({Property::make("$hidden.A", EdmType::of(EdmType::Kind::Boolean)), false});
  s.cols.push_back({Property::make("$hidden.B", EdmType::of(EdmType::Kind::Boolean)), false});
  // Each pair is the reported name and the cell of its flag, counted over all columns, unselected
  // ones included.
  s.hidden_flags = {{SharedStr("A"), 2}, {SharedStr("B"), 3}};
  const Writer w{"r", Metadata::Minimal, false};
  struct Case {
    Row row;
    std::string_view body;
  };
  // A false flag and a null flag both mean the field is not hidden, and with no true flag the
  // whole annotation is left out rather than written as an empty array. The value itself is still
  // written, as null in the hidden cases.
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
  // One cell for a shape of four columns. Cells are found by position, so a short row has to be
  // caught before it is written.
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
  // `shape` is a container holding the related entity's own shape, with its own columns and key.
  lines.shape.push_back(shape_of({Property::required("Id", EdmType::int64())}, {"Id"}));
  s.expands.push_back(lines);
  s.expand_nodes = 1;
  const Writer w{"r", Metadata::Minimal, false};
  // Returns the body, or nothing when the entity fails, so that one call serves both kinds of
  // check. Text already appended before a failure is dropped with `out`.
  const auto write = [&](const lower::Shape& shape, const Row& row) {
    std::string out;
    auto ok = w.entity(out, shape, row, false);
    return ok ? std::optional<std::string>(out) : std::nullopt;
  };
  EXPECT_EQ(write(s, {Value::int64(1), Value::rows({{Value::int64(5)}})}), R"j({"Id":1,"Lines":[{"Id":5}]})j");
  EXPECT_FALSE(write(s, {Value::int64(1), Value::int64(5)}));
  // Null is refused for a to-many navigation, whose empty result would be an empty set of rows.
  // For the to-one shape below, null is a proper value meaning no related entity.
  EXPECT_FALSE(write(s, {Value::int64(1), Value::null()}));
  lower::Shape one = s;
  one.expands[0].many = false;
  EXPECT_EQ(write(one, {Value::int64(1), Value::null()}), R"j({"Id":1,"Lines":null})j");
  // Even an empty set of rows is the wrong kind of cell for a to-one navigation; it is not read as
  // null.
  EXPECT_FALSE(write(one, {Value::int64(1), Value::rows({})}));
  // Counted by a cell of its own: a row whose first cell is the count.
  lower::Shape counted = s;
  // Without rows the navigation writes only its count member. The navigation's cell is then a row,
  // and `count_ordinal` picks the count's place in it, here 0. A negative count of -2 is written
  // as 0.
  counted.expands[0].has_rows = false;
  counted.expands[0].count_mode = 1;
  counted.expands[0].count_ordinal = 0;
  EXPECT_EQ(write(counted, {Value::int64(1), Value::row({Value::int64(-2)})}), R"j({"Id":1,"Lines@odata.count":0})j");
  // The empty row has no cell at position 0, and the next case holds a bare integer where a row is
  // expected. Neither may be taken for a count of zero or three.
  EXPECT_FALSE(write(counted, {Value::int64(1), Value::row({})}));
  EXPECT_FALSE(write(counted, {Value::int64(1), Value::int64(3)}));
  // Counted from rows it does not have.
  counted.expands[0].count_mode = 0;
  EXPECT_FALSE(write(counted, {Value::int64(1), Value::row({Value::int64(2)})}));
}

}  // namespace
}  // namespace velid_webdata_odata::json
