#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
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
  const std::vector<std::pair<SharedStr, std::size_t>> cols = {{SharedStr("N"), 0}, {SharedStr("S"), 1}};
  EXPECT_EQ(encode(cols, std::vector<Value>{Value::int64(42), Value::string("x")}), R"(W/"42~x")");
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
    std::vector<store::Row> rows = {{Value::int64(1), Value::int64(42), Value::string("x")},
                                    {Value::int64(2), Value::null(), Value::string("a~b,c")}};
    velid_webdata_exec::BackendMap backends;
    backends.map.emplace(ir::source::BackendId{"mem"},
                         std::make_shared<store::MemStore>(store::MemStore::from_snapshot(store::Snapshot().with_table(
                             ref, store::Table::make(*catalog.source(ref)).with_rows(std::move(rows))))));
    auto e = Engine::try_new(ServiceConfig::make("tavric"), std::move(catalog), std::move(backends));
    ASSERT_TRUE(e) << e.error().to_string();
    engine_ = *e;
  }

  Response get(std::string_view target, std::optional<std::string> if_none_match = std::nullopt) {
    Request request = Request::get(target);
    request.if_none_match = std::move(if_none_match);
    Response out;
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

TEST_F(ConditionalRead, IfNoneMatchAnswersNotModified) {
  struct Case {
    std::string header;
    std::uint16_t status;
  };
  for (const Case& c : std::vector<Case>{{R"(W/"42~x")", 304},
                                         {R"("42~x")", 304},
                                         {R"("other", W/"42~x")", 304},
                                         {"*", 304},
                                         {R"("other")", 200},
                                         {"42~x", 200},
                                         {"", 200},
                                         {R"(*, "42~x")", 200}}) {
    const Response r = get("/Docs(1)", c.header);
    EXPECT_EQ(r.status, c.status) << c.header;
    if (c.status == 304) {
      EXPECT_TRUE(r.body.empty()) << c.header;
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
  for (const Case& c : std::vector<Case>{
           {"/Docs(1)/Tag", 200, {"Content-Type", "ETag", "OData-Version"}, R"(W/"42~x")"},
           {"/Docs(1)/Tag/$value", 200, {"Content-Type", "ETag", "OData-Version"}, R"(W/"42~x")"},
           {"/Docs(2)/Stamp", 204, {"ETag", "OData-Version"}, R"(W/"!~a%7Eb%2Cc")"},
       }) {
    const Response r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    std::vector<std::string_view> names;
    names.reserve(r.headers.size());
    for (const auto& h : r.headers) names.push_back(h.first);
    EXPECT_EQ(names, c.headers) << c.target;
    EXPECT_EQ(r.header("ETag"), c.tag) << c.target;
  }
  const Response unchanged = get("/Docs(1)/Tag", R"(W/"42~x")");
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_TRUE(unchanged.body.empty());
  EXPECT_EQ(get("/Docs(1)/Tag", R"(W/"41~x")").status, 200);
}

}  // namespace
}  // namespace velid_webdata_odata::etag
