/*
 * Table-driven checks of the helpers that operation calls share: cutting a path segment, finding
 * the operation it names, the wrong-method refusal and splitting argument text. The last two tests
 * cover helpers from `unit`, which turn a URL value into JSON and an inner response into an error.
 * Most tests walk a table of cases and print the input of the one that failed. In the tables for
 * cutting, resolving and splitting, an empty optional means that the input must be refused.
 * Nothing here runs an engine; the resolve test needs only a catalog with one set.
 */
#include "velid-webdata/odata/ops/call.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velid-webdata/odata/unit.h"

namespace velid_webdata_odata::ops {
namespace {

namespace cat = velid_webdata_catalog;
using cat::json_doc::Json;
using Kind = cat::ops::OpKind::Kind;

// The name starts after the last dot before the parenthesis, so "A.B.C(x=1,y=(2))" gives namespace
// "A.B" and name "C". The arguments run to the final ")", so inner parentheses stay in the text.
// "NS.Fn" and "NS.Fn()" must differ: no argument text against an empty one.
TEST(SplitCall, CutsNamespaceNameAndArguments) {
  struct Case {
    std::string_view segment;
    std::optional<SplitCall> split;
  };
  const Case cases[] = {
      {"NS.Fn", SplitCall{"NS", "Fn", std::nullopt}},
      {"NS.Fn()", SplitCall{"NS", "Fn", ""}},
      {"A.B.C(x=1,y=(2))", SplitCall{"A.B", "C", "x=1,y=(2)"}},
      {"Ns2.\xc3\xa9t\xc3\xa9_1", SplitCall{"Ns2", "\xc3\xa9t\xc3\xa9_1", std::nullopt}},  // Unicode letters
      {"1a.2b", SplitCall{"1a", "2b", std::nullopt}},
      {"Fn()", std::nullopt},
      {"A..B", std::nullopt},
      {".B", std::nullopt},
      {"A.", std::nullopt},
      {"A.B(x", std::nullopt},
      {"A.B(x)y", std::nullopt},
      {"A-b.C", std::nullopt},
      {"", std::nullopt},
  };
  // Whole optionals are compared, so a wrongly accepted segment fails just as a wrongly cut one
  // does.
  for (const Case& c : cases) EXPECT_EQ(split_call(c.segment), c.split) << c.segment;
}

// Items offers the built-in DeletePreview in the service namespace and a
// function binding of the same name, which is called through any other one.
cat::service_catalog::ServiceCatalog items_catalog() {
  auto items = cat::entity_set::EntitySet::make("Items", {"mem"});
  items.properties = {cat::entity_set::Property::required("Id", cat::entity_set::EdmType::int64())};
  items.key = {"Id"};
  // The binding shares its name with the engine's own operation, so only the namespace of the call
  // can tell the two apart.
  cat::binding::OperationBinding own;
  own.name = "DeletePreview";
  own.kind = cat::binding::BindingKind::custom(false);
  cat::binding::DeclaredOp op;
  op.function = true;
  // Bound to one entity, like the built-in DeletePreview; a lookup on the collection must
  // therefore miss both.
  op.entity = true;
  own.declaration = std::move(op);
  items.bindings = {own};
  return cat::service_catalog::ServiceCatalog{}.with(std::move(items));
}

// The same name gives a different kind depending on the namespace: "VelidData.DeletePreview" is
// the built-in, "Other.DeletePreview(a=1)" the set's binding with "a=1" as its text. "Velid.Data"
// lacks the "V1" part and so counts as any other namespace.
TEST(Resolve, TheServiceNamespaceFindsOnlyTheEnginesOwnOperations) {
  const auto catalog = items_catalog();
  const auto& set = *catalog.set("Items");
  struct Case {
    std::string_view segment;
    // A row without a kind covers both a segment that cannot be cut, such as
    // "Velid..Data.V1.DeletePreview", and a well-formed one that matches no operation, such as
    // "VelidData.Nothing".
    std::optional<Kind> kind;  // none: nothing resolves
    std::optional<std::string> args;
  };
  const Case cases[] = {
      {"Velid.Data.V1.DeletePreview()", Kind::DeletePreview, ""},
      {"VelidData.DeletePreview", Kind::DeletePreview, std::nullopt},
      {"Other.DeletePreview(a=1)", Kind::Binding, "a=1"},
      {"Velid.Data.DeletePreview", Kind::Binding, std::nullopt},  // not a service namespace
      {"Velid..Data.V1.DeletePreview", std::nullopt, std::nullopt},
      {"DeletePreview", std::nullopt, std::nullopt},
      {"VelidData.DeletePreview(", std::nullopt, std::nullopt},
      {"VelidData.Nothing", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto r = resolve(catalog, set, c.segment, true);
    // Both sides must agree on whether there is a result; past this check and the `continue`, `r`
    // and `c.kind` both hold a value and can be dereferenced.
    ASSERT_EQ(r.has_value(), c.kind.has_value()) << c.segment;
    if (!r) continue;
    EXPECT_EQ(r->op.kind.kind, *c.kind) << c.segment;
    EXPECT_EQ(r->args, c.args) << c.segment;
  }
  // Bound to the collection, neither DeletePreview is offered.
  EXPECT_FALSE(resolve(catalog, set, "VelidData.DeletePreview", false));
  EXPECT_FALSE(resolve(catalog, set, "Other.DeletePreview", false));
  // The collection's Validate is the engine's own.
  const auto validate = resolve(catalog, set, "VelidData.Validate", false);
  ASSERT_TRUE(validate);
  EXPECT_EQ(validate->op.kind.kind, Kind::Validate);
}

// The action leaves `function` at its default, and the POST message expected for it relies on that
// default being false.
TEST(WrongMethod, NamesTheMethodTheOperationTakes) {
  cat::ops::Op function;
  function.name = "Price";
  function.function = true;
  cat::ops::Op action;
  action.name = "Tidy";
  struct Case {
    const cat::ops::Op* op;
    std::string message;
    std::string allow;
  };
  const Case cases[] = {{&function, "`Price` is a function: call it with GET", "GET, OPTIONS"},
                        {&action, "`Tidy` is an action: call it with POST", "POST, OPTIONS"}};
  for (const Case& c : cases) {
    const error::ODataError e = wrong_method(*c.op);
    EXPECT_EQ(e.status(), 405);
    EXPECT_EQ(e.code(), "MethodNotAllowed");
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.target(), c.op->name);
    // Headers are a list of pairs, so the name is searched for, with its exact spelling; the
    // iterator is checked against the end before it is read.
    const auto allow = std::find_if(e.headers().begin(), e.headers().end(),
                                    [](const auto& h) { return h.first == std::string_view("Allow"); });
    ASSERT_NE(allow, e.headers().end()) << c.message;
    EXPECT_EQ(allow->second, c.allow);
  }
}

// A comma inside quotes, brackets or braces belongs to the value, and a doubled quote does not end
// the quoted text: 'it''s,' stays one value. Blank text holds no pairs, but "a=1," is refused
// because a comma promises another piece. An empty value ("a=") is allowed, an empty name ("=1")
// is not.
TEST(SplitArgs, SplitsAtTopLevelCommasOnly) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string_view text;
    std::optional<Pairs> pairs;  // none: refused
  };
  const Case cases[] = {
      {"", Pairs{}},
      {"  ", Pairs{}},
      {"a=1", Pairs{{"a", "1"}}},
      {" a = 1 , b='x,y'", Pairs{{"a", "1"}, {"b", "'x,y'"}}},
      {"a=[1,2],b={\"c\":\",\"},d='it''s,'", Pairs{{"a", "[1,2]"}, {"b", "{\"c\":\",\"}"}, {"d", "'it''s,'"}}},
      {"a=@p", Pairs{{"a", "@p"}}},
      {"a=", Pairs{{"a", ""}}},
      {"=1", std::nullopt},
      {"a", std::nullopt},
      {"a=1,", std::nullopt},
      {"a='x", std::nullopt},
      {"a=[1,2", std::nullopt},
      {"a=1]", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto r = split_args(c.text);
    ASSERT_EQ(r.has_value(), c.pairs.has_value()) << c.text;
    if (r) {
      EXPECT_EQ(*r, *c.pairs) << c.text;
    } else {
      EXPECT_EQ(r.error().status(), 400) << c.text;
    }
  }
}

// Quoted text loses its quotes and has doubled ones halved, JSON text becomes its JSON value, and
// the rest is kept as a string. A single "'" has no closing quote, so it stays a string of one
// character.
TEST(UrlLiteral, ReadsQuotedTextJsonOrTheTextItself) {
  struct Case {
    std::string_view text;
    Json::Kind kind;
    std::string value;  // the text of a string or number
  };
  const Case cases[] = {
      {"'O''Neil'", Json::Kind::String, "O'Neil"},
      {" 12 ", Json::Kind::Number, "12"},
      {"abc", Json::Kind::String, "abc"},
      {"\"x\"", Json::Kind::String, "x"},
      {"''", Json::Kind::String, ""},
      {"'", Json::Kind::String, "'"},
      {"true", Json::Kind::Bool, ""},
      {"null", Json::Kind::Null, ""},
      {"[1,2]", Json::Kind::Array, ""},
  };
  for (const Case& c : cases) {
    const Json j = unit::url_literal(c.text);
    EXPECT_EQ(j.kind, c.kind) << c.text;
    // Only strings and numbers are compared by text; for the other kinds the kind alone is
    // checked. A number keeps its digits as text: " 12 " becomes "12".
    if (c.kind == Json::Kind::String || c.kind == Json::Kind::Number) EXPECT_EQ(j.text, c.value) << c.text;
  }
}

// A body that is not JSON gives no code or message to take over, so generic ones stand in and
// "gateway down" does not reach the error. The status survives, and the "etag" header comes out
// spelled "ETag" with its value unchanged.
TEST(ErrorOf, AnInnerErrorWithoutAJsonBodyKeepsItsStatus) {
  engine::request::Response r;
  r.status = 502;
  r.body = "gateway down";
  r.headers.emplace_back("etag", "W/\"7\"");
  const error::ODataError e = unit::error_of(r);
  EXPECT_EQ(e.status(), 502);
  EXPECT_EQ(e.code(), "InternalError");
  EXPECT_EQ(e.message(), "the call failed");
  ASSERT_EQ(e.headers().size(), 1U);
  EXPECT_EQ(e.headers()[0].first, "ETag");
  EXPECT_EQ(e.headers()[0].second, "W/\"7\"");
}

}  // namespace
}  // namespace velid_webdata_odata::ops
