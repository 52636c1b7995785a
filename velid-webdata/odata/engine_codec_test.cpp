// Encoded properties through the read pipeline: clients see and send the
// codec's external text (in JSON, in keys, in $filter literals); the backend
// holds and is asked for the stored integer.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/runtime/runtime.h"
#include "velid-webdata/odata/engine.h"
#include "velid-webdata/odata/json.h"
#include "velid-webdata/odata/testing/error_shape.h"
#include "velid-webdata/residual/store.h"

namespace velid_webdata_odata::engine::codec_test {
namespace {

namespace cat = velid_webdata_catalog;
namespace ir = velid_webdata_ir;
namespace store = velid_webdata_residual::store;
using cat::codec::Codec;
using cat::codec::Stored;
using cat::entity_set::EdmType;
using cat::entity_set::EntitySet;
using cat::entity_set::Property;
using ir::value::Value;

// The catalog sets, the SourceRefs in SetUp and the key of the BackendMap all use this one name,
// so change it here and nowhere else.
constexpr const char* kBackend = "virtual";

// Tickets: key Id stored as an Int64 and published as six zero-filled digits.
// Pairs: key Id (encoded) and Line (Int32).
ServiceCatalog codec_catalog() {
  EntitySet tickets = EntitySet::make("Tickets", {kBackend});
  // The codec's name in error messages is Int64Padded6. The sign stands outside the six digits: 42
  // is written as 000042 and -3 as -000003.
  tickets.properties = {Property::required("Id", EdmType::encoded(Codec::padded(Stored::Int64, 6))),
                        Property::make("Title", EdmType::string())};
  tickets.key = {"Id"};
  EntitySet pairs = EntitySet::make("Pairs", {kBackend});
  pairs.properties = {Property::required("Id", EdmType::encoded(Codec::padded(Stored::Int64, 6))),
                      Property::required("Line", EdmType::int32())};
  // The order counts for keys given as path segments: /Pairs/000042/1 is read as Id, then Line.
  // Named keys may come in another order, as in Pairs(Line=2,Id='000042').
  pairs.key = {"Id", "Line"};
  return ServiceCatalog{}.with(std::move(tickets)).with(std::move(pairs));
}

class EngineCodecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Used only to look up the sources that shape the tables; the engine gets its own catalog from
    // a second call to codec_catalog().
    const ServiceCatalog catalog = codec_catalog();
    const ir::source::SourceRef tickets{"Tickets", {kBackend}};
    const ir::source::SourceRef pairs{"Pairs", {kBackend}};
    // Rows list their values in the order of the set's properties, and Id is the plain integer,
    // not its text. The tickets are stored as 42, 7, -3, so the order -3, 7, 42 expected from a
    // read cannot come from insertion order.
    store::Snapshot snapshot =
        store::Snapshot()
            .with_table(tickets, store::Table::make(*catalog.source(tickets))
                                     .with_rows({{Value::int64(42), Value::string("a")},
                                                 {Value::int64(7), Value::string("b")},
                                                 {Value::int64(-3), Value::string("c")}}))
            .with_table(pairs,
                        store::Table::make(*catalog.source(pairs))
                            .with_rows({{Value::int64(42), Value::int64(1)}, {Value::int64(42), Value::int64(2)}}));
    velid_webdata_exec::BackendMap backends;
    backends.map.emplace(ir::source::BackendId{kBackend},
                         std::make_shared<store::MemStore>(store::MemStore::from_snapshot(std::move(snapshot))));
    auto e = Engine::try_new(ServiceConfig::make("tavric"), codec_catalog(), std::move(backends));
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null
    // engine_.
    ASSERT_TRUE(e) << e.error().to_string();
    engine_ = *e;
  }

  Response get(std::string_view target) {
    Response out;
    // The lambda captures by reference and its closure is a temporary that lives until the end of
    // this statement. That is enough because block_on drives the task to its end first; keeping
    // the task to run later would leave it with dangling captures.
    rt_.block_on([&]() -> platform::runtime::Task<void> {
      out = engine_->get(target);
      co_return;
    }());
    return out;
  }

  // Members are destroyed in reverse order, so the engine reference is dropped before the runtime
  // goes away.
  platform::runtime::Runtime rt_ = platform::runtime::Runtime::virtual_time();
  std::shared_ptr<const Engine> engine_;
};

TEST_F(EngineCodecTest, ValuesAreWrittenInTheirExternalForm) {
  const Response r = get("/Tickets?$select=Id");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"j({"@odata.context":"tavric/$metadata#Tickets(Id)","value":[{"Id":"-000003"},)j"
                    R"j({"Id":"000007"},{"Id":"000042"}]})j");
}

TEST_F(EngineCodecTest, KeysAndFilterLiteralsAreDecoded) {
  struct Case {
    const char* target;
    int status;
    const char* body;  // the whole body for 200, a part of the message otherwise
  };
  // The two kinds of failure differ: '000043' is valid text for 43, which no row has, so it gives
  // 404, while '42' is no valid text at all and gives 400. '-000000' has its six digits but is
  // still refused, since zero has one spelling only. Selecting Title alone still returns Id,
  // because the key is added to the selection.
  const Case cases[] = {
      {"/Tickets('000042')", 200,
       R"j({"@odata.context":"tavric/$metadata#Tickets/$entity","Id":"000042","Title":"a"})j"},
      {"/Tickets/000042", 200, R"j({"@odata.context":"tavric/$metadata#Tickets/$entity","Id":"000042","Title":"a"})j"},
      {"/Tickets/-000003", 200,
       R"j({"@odata.context":"tavric/$metadata#Tickets/$entity","Id":"-000003","Title":"c"})j"},
      {"/Pairs(Line=2,Id='000042')", 200,
       R"j({"@odata.context":"tavric/$metadata#Pairs/$entity","Id":"000042","Line":2})j"},
      {"/Pairs/000042/1", 200, R"j({"@odata.context":"tavric/$metadata#Pairs/$entity","Id":"000042","Line":1})j"},
      {"/Tickets?$filter=Id%20eq%20'000007'&$select=Title", 200,
       R"j({"@odata.context":"tavric/$metadata#Tickets(Title,Id)","value":[{"Title":"b","Id":"000007"}]})j"},
      {"/Tickets?$filter='000042'%20eq%20Id%20or%20Id%20in%20('000007')&$select=Title", 200,
       R"j({"@odata.context":"tavric/$metadata#Tickets(Title,Id)","value":[{"Title":"b","Id":"000007"},)j"
       R"j({"Title":"a","Id":"000042"}]})j"},
      {"/Tickets('000043')", 404, "no entity of `Tickets` has the requested key"},
      {"/Tickets('42')", 400, "`Id` (Int64Padded6): `42` is not exactly 6 digits"},
      {"/Tickets/42", 400, "`Id` (Int64Padded6): `42` is not exactly 6 digits"},
      // The stored integer is not an external form: a client cannot step around the codec.
      {"/Tickets(42)", 400, "`Id` (Int64Padded6): `42` is not exactly 6 digits"},
      {"/Tickets?$filter=Id%20eq%2042", 400,
       "`Id` is encoded as Int64Padded6 on the wire: compare it with a string literal"},
      {"/Tickets?$filter=Id%20in%20('000007',7)", 400, "`Id` is encoded as Int64Padded6 on the wire"},
      {"/Tickets?$filter=Id%20eq%20'-000000'", 400, "zero in canonical form (zero has no sign)"},
  };
  for (const Case& c : cases) {
    const Response r = get(c.target);
    // EXPECT rather than ASSERT, so one failing case does not hide the ones after it.
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body) << c.target;
    } else {
      EXPECT_NE(r.body.find(c.body), std::string::npos) << c.target << " " << r.body;
      EXPECT_TRUE(testing::has_error_shape(r.body)) << r.body;
    }
  }
}

// A source that hands back a value its codec cannot write fails the body
// (an internal error in the codec's words) instead of sending an altered value.
TEST(EncodedWriter, AStoredValueOfTheWrongTypeFailsTheBody) {
  const json::Writer w{"tavric", json::Metadata::Minimal, false};
  const auto ty = EdmType::encoded(Codec::padded(Stored::Int64, 6));
  std::string out;
  // Null passes the encoded type without an error and is written as a bare JSON null, not as
  // padded text.
  ASSERT_TRUE(w.value(out, Value::null(), ty));
  EXPECT_EQ(out, "null");
  // The text 42 looks like a number, but the value is a string and the codec is declared over
  // Int64, so it is refused rather than converted.
  auto bad = w.value(out, Value::string("42"), ty);
  // Must be fatal: the lines below read the error, which exists only when the write failed.
  ASSERT_FALSE(bad);
  // The status is 500 and not 400 because the bad value comes from the stored data, not from the
  // request.
  EXPECT_EQ(bad.error().status(), 500);
  EXPECT_EQ(bad.error().to_json(), R"({"error":{"code":"InternalError","message":"a Int64 field holds string"}})");
}

}  // namespace
}  // namespace velid_webdata_odata::engine::codec_test
