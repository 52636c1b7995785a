/*
 * Checks entity tags from single items up to whole requests. The item and condition tests call the
 * etag functions directly; the ConditionalRead tests build an engine over a small in-memory table
 * and follow the tag through response headers, JSON bodies and If-None-Match. Both halves use the
 * same set layout, with Stamp and Tag as token columns in that order, so a tag such as `42~x`
 * means the same throughout.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/runtime.h"
#include "velid-webdata/ir/decimal.h"
#include "velid-webdata/odata/engine.h"
#include "velid-webdata/odata/etag.h"
#include "velid-webdata/residual/store.h"

namespace velid_webdata_odata::etag {
namespace {

namespace cat = velid_webdata_catalog::entity_set;
namespace ir = velid_webdata_ir;
namespace store = velid_webdata_residual::store;
using engine::Engine;
using engine::Request;
using engine::Response;
using engine::ServiceCatalog;
using engine::ServiceConfig;
using platform::runtime::Runtime;
using platform::runtime::Task;

// Covers the forms in which two values could collide: null against the string `!`, a separator
// inside a string, and decimals that differ only in trailing zeros.
TEST(ETagItems, EscapesNullsAndTrimmedDecimals) {
  struct Case {
    Value value;
    std::string_view item;
  };
  const std::vector<Case> cases = {
      {Value::string("a~b,c"), "a%7Eb%2Cc"},
      {Value::string("\xC3\xA4"), "%C3%A4"},
      {Value::null(), "!"},
      {Value::decimal(*ir::decimal::Decimal::from_str("10.500")), "10.5"},
      {Value::decimal(*ir::decimal::Decimal::from_str("7.000")), "7"},
      {Value::decimal(*ir::decimal::Decimal::from_str("100")), "100"},
      {Value::string("!"), "%21"},
  };
  for (const Case& c : cases) {
    std::string out;
    item(out, c.value);
    EXPECT_EQ(out, c.item);
  }
  // The number in each pair is the cell index; `encode` does not look at the name. Cell 0 is 42
  // and cell 1 is `x`, joined by `~`.
  const std::vector<std::pair<SharedStr, std::size_t>> cols = {{SharedStr("N"), 0}, {SharedStr("S"), 1}};
  EXPECT_EQ(encode(cols, std::vector<Value>{Value::int64(42), Value::string("x")}), R"(W/"42~x")");
}

// Items unescape only as `escape` writes them, into valid UTF-8.
TEST(ETagItems, UnescapeTakesExactlyWhatEscapeWrites) {
  struct Case {
    std::string_view item;
    std::optional<std::string_view> text;
  };
  // `%7e` shows that lower-case digits are read too. `%7` is cut short, `%zz` has no hexadecimal
  // digits, `%FF` decodes but is no valid UTF-8, and `~`, a space and `!` are bytes that must come
  // escaped. An empty item is valid and stands for the empty string.
  const Case cases[] = {
      {"%7e", "~"},          {"a%7Eb%2Cc", "a~b,c"}, {"%C3%A4", "\xC3\xA4"}, {"", ""},
      {"%7", std::nullopt},  {"~", std::nullopt},    {" ", std::nullopt},    {"%FF", std::nullopt},
      {"%zz", std::nullopt}, {"!", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(unescape(c.item), c.text) << c.item;
  // Every value's item reads back as that value.
  for (const std::string_view text : {"a~b,c", "!", "\xC3\xA4 x", "%", ""}) {
    std::string out;
    escape(out, text);
    EXPECT_EQ(unescape(out), text) << out;
  }
}

// The text here is already unescaped, as `decode` hands it over.
TEST(ETagItems, ReadAsTakesEachTypesText) {
  using SK = ir::types::ScalarType::Kind;
  const auto of = [](SK k) { return ir::types::ScalarType::of(k); };
  struct Case {
    std::string_view what;
    ir::types::ScalarType ty;
    std::string_view text;
    std::optional<Value> value;
  };
  const auto bytes = [](std::basic_string<unsigned char> b) { return Value::binary(std::move(b)); };
  const ir::types::ScalarType color = ir::types::ScalarType::enumeration(SharedStr("Color"));
  // The decimal type allows one fractional digit, yet 10.525 comes back whole: facets are not
  // applied, so a tag compares with the exact value. The enum overflow case is one above the
  // largest signed 64-bit number. `AQID` is a full group of four characters and gives three bytes;
  // `_w` is a group of two and gives one.
  const Case cases[] = {
      {"int", of(SK::Int64), "-42", Value::int64(-42)},
      {"not an int", of(SK::Int64), "4x", std::nullopt},
      {"decimal", ir::types::ScalarType::decimal(4, 1), "10.525",
       Value::decimal(*ir::decimal::Decimal::from_str("10.525"))},
      {"string", of(SK::String), "a b", Value::string("a b")},
      {"empty binary", of(SK::Binary), "", bytes({})},
      {"binary", of(SK::Binary), "_w", bytes({0xFF})},
      {"binary, three bytes", of(SK::Binary), "AQID", bytes({1, 2, 3})},
      {"binary, one char left", of(SK::Binary), "AQIDB", std::nullopt},
      {"padded binary", of(SK::Binary), "_w==", std::nullopt},
      {"enum", color, "-3", Value::enumeration({SharedStr("Color"), -3})},
      {"enum with +", color, "+3", Value::enumeration({SharedStr("Color"), 3})},
      {"lone sign", color, "-", std::nullopt},
      {"enum overflow", color, "9223372036854775808", std::nullopt},
      {"date", of(SK::Date), "2024-05-01", Value::date(*ir::value::Date::from_ymd(2024, 5, 1))},
      {"bad date", of(SK::Date), "2024-13-01", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(read_as(c.ty, c.text), c.value) << c.what;
}

// A Docs-like set: ETag from the Int64 Stamp and the String Tag.
cat::EntitySet stamped() {
  cat::EntitySet docs = cat::EntitySet::make("Docs", {"mem"});
  docs.properties = {cat::Property::required("Id", cat::EdmType::int64()),
                     cat::Property::make("Stamp", cat::EdmType::int64()),
                     cat::Property::make("Tag", cat::EdmType::string())};
  docs.key = {"Id"};
  docs.etag = cat::EtagSource{cat::EtagSource::Kind::Columns, {"Stamp", "Tag"}, {}};
  return docs;
}

TEST(ETagConditions, HeadersParseIntoTagsOrAny) {
  struct Case {
    std::string_view header;
    std::optional<Condition> condition;
  };
  // Blanks around tags and one trailing comma are tolerated, and `""` is a tag with empty text.
  // Bare text, a lone comma, a star mixed with tags, a missing comma and an unclosed quote each
  // make the whole header malformed; the good tags in it are not kept.
  const Case cases[] = {
      {"*", Condition{true, {}}},
      {" * ", Condition{true, {}}},
      {R"(W/"a", "b")", Condition{false, {"a", "b"}}},
      {R"("a",)", Condition{false, {"a"}}},
      {R"("a" ,  )", Condition{false, {"a"}}},
      {R"("")", Condition{false, {""}}},
      {"a", std::nullopt},
      {"W/", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {",", std::nullopt},
      {R"(*, "a")", std::nullopt},
      {R"("a" "b")", std::nullopt},
      {R"("a)", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(Condition::parse(c.header), c.condition) << c.header;
  const Condition a{false, {"a"}};
  // Comparison is weak: the stored tag matches with or without the `W/` prefix.
  EXPECT_TRUE(a.matches(R"(W/"a")"));
  EXPECT_TRUE(a.matches(R"("a")"));
  EXPECT_FALSE(a.matches(R"(W/"b")"));
  EXPECT_TRUE((Condition{true, {}}.matches(R"(W/"z")")));
}

TEST(ETagConditions, TagsDecodeIntoTheirTokenValues) {
  const cat::EntitySet docs = stamped();
  // Two of the six decode. `42` has one item and `42~x~y` three, where the set has two token
  // columns; `4x` is no integer, and `%7` is a broken escape. The bad ones are passed over without
  // failing the rest.
  const Condition c{false, {"42~x", "!~a%7Eb%2Cc", "42", "42~x~y", "4x~x", "42~%7"}};
  const std::vector<std::vector<Value>> tokens = c.tokens(docs);
  ASSERT_EQ(tokens.size(), 2U);
  EXPECT_EQ(tokens[0], (std::vector<Value>{Value::int64(42), Value::string("x")}));
  EXPECT_EQ(tokens[1], (std::vector<Value>{Value::null(), Value::string("a~b,c")}));
  // A set without token properties decodes no tag.
  cat::EntitySet plain = docs;
  plain.etag.reset();
  EXPECT_TRUE(c.tokens(plain).empty());
  // A name that is no token property fails the whole decode.
  const std::pair<std::string_view, std::string_view> unknown[] = {{"Stamp", "1"}, {"Nope", "x"}};
  // Unlike `tokens`, `decode` gives no partial result: Stamp alone would read, but the unknown
  // name spoils the list.
  EXPECT_EQ(decode(docs, unknown), std::nullopt);
}

// Docs: key Id, ETag from Stamp and Tag.
class ConditionalRead : public ::testing::Test {
 protected:
  void SetUp() override {
    cat::EntitySet docs = cat::EntitySet::make("Docs", {"mem"});
    docs.properties = {cat::Property::required("Id", cat::EdmType::int64()),
                       cat::Property::make("Stamp", cat::EdmType::int64()),
                       cat::Property::make("Tag", cat::EdmType::string())};
    docs.key = {"Id"};
    docs.etag = cat::EtagSource{cat::EtagSource::Kind::Columns, {"Stamp", "Tag"}, {}};
    ServiceCatalog catalog = ServiceCatalog{}.with(std::move(docs));
    const ir::source::SourceRef ref{"Docs", {"mem"}};
    // Cells follow the order of the properties: Id, Stamp, Tag. The rows therefore have the tags
    // `42~x` and `!~a%7Eb%2Cc`.
    std::vector<store::Row> rows = {{Value::int64(1), Value::int64(42), Value::string("x")},
                                    {Value::int64(2), Value::null(), Value::string("a~b,c")}};
    velid_webdata_exec::BackendMap backends;
    // The table takes its layout from the catalog's source, so this has to run before the catalog
    // is moved into the engine below.
    backends.map.emplace(ir::source::BackendId{"mem"},
                         std::make_shared<store::MemStore>(store::MemStore::from_snapshot(store::Snapshot().with_table(
                             ref, store::Table::make(*catalog.source(ref)).with_rows(std::move(rows))))));
    auto e = Engine::try_new(ServiceConfig::make("tavric"), std::move(catalog), std::move(backends));
    // A fatal failure in SetUp keeps the test body from running, so the tests may use `engine_`
    // without a null check.
    ASSERT_TRUE(e) << e.error().to_string();
    engine_ = *e;
  }

  // Leaving out the second argument sends no If-None-Match at all, which is not the same as
  // sending an empty one.
  Response get(std::string_view target, std::optional<std::string> if_none_match = std::nullopt) {
    Request request = Request::get(target);
    request.if_none_match = std::move(if_none_match);
    Response out;
    // The coroutine refers to `request` and `out` through the lambda's captures. That holds
    // because `block_on` runs it to its end before the statement, and with it the lambda, is over.
    rt_.block_on([&]() -> Task<void> {
      out = engine_->handle(request);
      co_return;
    }());
    return out;
  }

  Runtime rt_ = Runtime::virtual_time();
  std::shared_ptr<const Engine> engine_;
};

TEST_F(ConditionalRead, TheBodysETagIsTheHeader) {
  // The third request selects Id alone, yet expects the full tag: the token columns must be read
  // for the ETag even when the client did not ask for them.
  for (const auto& [target, tag] : std::vector<std::pair<std::string, std::string>>{
           {"/Docs(1)", R"(W/"42~x")"}, {"/Docs(2)", R"(W/"!~a%7Eb%2Cc")"}, {"/Docs(1)?$select=Id", R"(W/"42~x")"}}) {
    const Response r = get(target);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("ETag"), tag) << target;
    EXPECT_EQ(nlohmann::json::parse(r.body)["@odata.etag"], tag) << r.body;
  }
  // Each entity of a collection carries its own.
  const auto all = nlohmann::json::parse(get("/Docs?$orderby=Id").body);
  EXPECT_EQ(all["value"][0]["@odata.etag"], R"(W/"42~x")");
  EXPECT_EQ(all["value"][1]["@odata.etag"], R"(W/"!~a%7Eb%2Cc")");
}

// Asked for full metadata, an entity read also names its id, edit link and
// the types of its integer values.
TEST_F(ConditionalRead, FullMetadataAddsTheIdEditLinkAndValueTypes) {
  // Built by hand because `get` has no way to set the Accept header.
  Request request = Request::get("/Docs(1)");
  request.accept = "application/json;odata.metadata=full";
  Response r;
  rt_.block_on([&]() -> Task<void> {
    r = engine_->handle(request);
    co_return;
  }());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json;odata.metadata=full");
  // Compared as text, so member order matters: each type annotation comes right before its value.
  // The string Tag gets none, and the quotes of the ETag are escaped by JSON alone, as its items
  // need no further escaping.
  EXPECT_EQ(r.body,
            R"j({"@odata.context":"tavric/$metadata#Docs/$entity","@odata.id":"tavric/Docs(1)",)j"
            R"j("@odata.etag":"W/\"42~x\"","@odata.editLink":"tavric/Docs(1)","Id@odata.type":"#Int64","Id":1,)j"
            R"j("Stamp@odata.type":"#Int64","Stamp":42,"Tag":"x"})j");
}

TEST_F(ConditionalRead, IfNoneMatchAnswersNotModified) {
  struct Case {
    std::string header;
    std::uint16_t status;
  };
  // A malformed header is ignored and the entity is returned with 200, not a 400: this covers the
  // unquoted tag, the empty header and the star mixed with a tag. A strong form of the weak tag
  // still matches, and one match in a list is enough.
  for (const Case& c : std::vector<Case>{{R"(W/"42~x")", 304},
                                         {R"("42~x")", 304},
                                         {R"("other", W/"42~x")", 304},
                                         {"*", 304},
                                         {R"("other")", 200},
                                         {"42~x", 200},
                                         {"", 200},
                                         {R"(*, "42~x")", 200},
                                         {R"("42~x" , )", 304}}) {
    const Response r = get("/Docs(1)", c.header);
    EXPECT_EQ(r.status, c.status) << c.header;
    if (c.status == 304) {
      EXPECT_TRUE(r.body.empty()) << c.header;
      // A 304 has no body and just these two headers, so no Content-Type either. The count comes
      // before the lookups and would reveal an extra header.
      ASSERT_EQ(r.headers.size(), 2U) << c.header;
      EXPECT_EQ(r.header("ETag"), R"(W/"42~x")");
      EXPECT_EQ(r.header("OData-Version"), "4.01");
    } else {
      EXPECT_EQ(nlohmann::json::parse(r.body)["Id"], 1) << c.header;
    }
  }
  // A collection has no ETag of its own to match.
  EXPECT_EQ(get("/Docs", "*").status, 200);
}

// A property read carries the ETag of the entity it belongs to, after the
// Content-Type; a null property's 204 keeps it, and If-None-Match on it
// answers 304 as the entity would.
TEST_F(ConditionalRead, APropertyReadCarriesItsEntitysETag) {
  struct Case {
    std::string target;
    std::uint16_t status;
    std::vector<std::string_view> headers;  // names in order
    std::string tag;
  };
  // The second target reads the raw value and must carry the same headers as the JSON form. The
  // third reads a null, where 204 comes without a Content-Type but still with the tag of row 2.
  for (const Case& c : std::vector<Case>{
           {"/Docs(1)/Tag", 200, {"Content-Type", "ETag", "OData-Version"}, R"(W/"42~x")"},
           {"/Docs(1)/Tag/$value", 200, {"Content-Type", "ETag", "OData-Version"}, R"(W/"42~x")"},
           {"/Docs(2)/Stamp", 204, {"ETag", "OData-Version"}, R"(W/"!~a%7Eb%2Cc")"},
       }) {
    const Response r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    // The names are views into the headers of `r`, which lives as long as they do. Comparing whole
    // lists checks the order and also rules out extra headers.
    std::vector<std::string_view> names;
    names.reserve(r.headers.size());
    for (const auto& h : r.headers) names.push_back(h.first);
    EXPECT_EQ(names, c.headers) << c.target;
    EXPECT_EQ(r.header("ETag"), c.tag) << c.target;
  }
  // The condition is tested against the entity's tag, not the property's own value. With 41 in
  // place of 42 the tag no longer matches and the value is sent, although Tag itself is still `x`.
  const Response unchanged = get("/Docs(1)/Tag", R"(W/"42~x")");
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_TRUE(unchanged.body.empty());
  EXPECT_EQ(get("/Docs(1)/Tag", R"(W/"41~x")").status, 200);
}

}  // namespace
}  // namespace velid_webdata_odata::etag
