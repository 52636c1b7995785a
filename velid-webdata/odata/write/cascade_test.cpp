#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/runtime.h"
#include "velid-webdata/odata/write/cascade.h"
#include "velid-webdata/odata/write/testing/write_rig.h"
#include "velid-webdata/residual/store.h"

namespace velid_webdata_odata::write {
namespace {

namespace cat = velid_webdata_catalog::entity_set;
namespace store = velid_webdata_residual::store;
namespace policy = velid_webdata_rewrite::policy;
using cat::Property;
using engine::ServiceCatalog;
using engine::ServiceConfig;
using velid_webdata_catalog::refusal::Method;

constexpr int kChain = 18;  // C0 .. C17: 17 owned steps below C0

cat::Navigation nav(const char* name, std::string target, std::string parent, std::string child) {
  cat::Navigation n;
  n.name = name;
  n.target = std::move(target);
  n.pairs = {{std::move(parent), std::move(child)}};
  return n;
}

EntitySet keyed(const char* name, std::vector<Property> properties) {
  EntitySet s = EntitySet::make(name, {"mem"});
  s.properties = std::move(properties);
  s.key = {s.properties.front().name.str()};
  return s;
}

// Orders own Lines, Lines own Parts and reach Tags over a link table;
// Notes hang off an order without being owned. Lines the caller does not
// own (OwnerId other than 42) cannot be deleted by it. Locked owns Pins,
// a set that refuses deletes. C0 .. C17 own one another in a chain.
ServiceCatalog cascade_catalog() {
  const auto i64 = EdmType::int64();
  EntitySet orders = keyed("Orders", {Property::required("Id", i64)});
  orders.navigations = {nav("Lines", "Lines", "Id", "OrderId"), nav("Notes", "Notes", "Id", "OrderId")};
  orders.writes.owned = {"Lines"};
  EntitySet lines = keyed(
      "Lines", {Property::required("LineId", i64), Property::make("OrderId", i64), Property::make("OwnerId", i64)});
  cat::Navigation tags = nav("Tags", "Tags", "LineId", "LineId");
  tags.link = cat::LinkVia{{{"LineId", "LineId"}}, {{"TagId", "TagId"}}, "LineTags"};
  lines.navigations = {nav("Parts", "Parts", "LineId", "LineId"), tags};
  lines.writes.owned = {"Parts"};
  EntitySet parts = keyed("Parts", {Property::required("PartId", i64), Property::make("LineId", i64)});
  EntitySet notes = keyed("Notes", {Property::required("NoteId", i64), Property::make("OrderId", i64)});
  EntitySet tag_set = keyed("Tags", {Property::required("TagId", i64)});
  EntitySet line_tags = EntitySet::make("LineTags", {"mem"});
  line_tags.properties = {Property::required("LineId", i64), Property::required("TagId", i64)};
  line_tags.key = {"LineId", "TagId"};
  line_tags.hidden = true;
  EntitySet locked = keyed("Locked", {Property::required("Id", i64)});
  locked.navigations = {nav("Pins", "Pins", "Id", "LockedId")};
  locked.writes.owned = {"Pins"};
  EntitySet pins = keyed("Pins", {Property::required("PinId", i64), Property::make("LockedId", i64)});
  pins.read_only = "pins are kept";
  policy::EntityPolicy mine;
  mine.owners = {policy::Ownership{"OwnerId", std::nullopt, {}, false, false}};
  ServiceCatalog c = ServiceCatalog{}
                         .with(std::move(orders))
                         .with(std::move(lines))
                         .with(std::move(parts))
                         .with(std::move(notes))
                         .with(std::move(tag_set))
                         .with(std::move(line_tags))
                         .with(std::move(locked))
                         .with(std::move(pins))
                         .with_policy("Lines", std::move(mine));
  for (int i = 0; i < kChain; ++i) {
    const std::string name = "C" + std::to_string(i);
    EntitySet s = keyed(name.c_str(), {Property::required("Id", i64), Property::make("Up", i64)});
    if (i + 1 < kChain) {
      s.navigations = {nav("Next", "C" + std::to_string(i + 1), "Id", "Up")};
      s.writes.owned = {"Next"};
    }
    c = std::move(c).with(std::move(s));
  }
  return c;
}

using Rows = std::vector<std::vector<Value>>;

class CascadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ServiceCatalog catalog = cascade_catalog();
    std::vector<std::string> names = {"Orders", "Lines", "Parts", "Notes", "Tags", "LineTags", "Locked", "Pins"};
    for (int i = 0; i < kChain; ++i) names.push_back("C" + std::to_string(i));
    store::Snapshot snap;
    for (const auto& s : names) {
      const ir::source::SourceRef ref{s, {"mem"}};
      snap = std::move(snap).with_table(ref, store::Table::make(*catalog.source(ref)).with_rows(seed(s)));
    }
    mem_ = std::make_shared<store::MemStore>(store::MemStore::from_snapshot(std::move(snap)));
    counted_ = std::make_shared<testing::CountingStore>(mem_);
    velid_webdata_exec::BackendMap backends;
    backends.map.emplace(ir::source::BackendId{"mem"}, counted_);
    auto e = Engine::try_new(ServiceConfig::make("tavric"), cascade_catalog(), std::move(backends));
    ASSERT_TRUE(e) << e.error().to_string();
    engine_ = *e;
  }

  static Value n(std::int64_t v) { return Value::int64(v); }

  // Order 1: 3 lines of 2 parts each, a tag link per line, a note. Order 2:
  // one line and part. Order 3: a line owned by another caller. Locked 1 with
  // a pin. C0..C16 each one row under the one before; C17 holds none.
  static Rows seed(const std::string& set) {
    if (set == "Orders") return {{n(1)}, {n(2)}, {n(3)}};
    if (set == "Lines") {
      return {
          {n(11), n(1), n(42)}, {n(12), n(1), n(42)}, {n(13), n(1), n(42)}, {n(21), n(2), n(42)}, {n(31), n(3), n(7)}};
    }
    if (set == "Parts") {
      return {{n(111), n(11)}, {n(112), n(11)}, {n(121), n(12)}, {n(122), n(12)},
              {n(131), n(13)}, {n(132), n(13)}, {n(211), n(21)}};
    }
    if (set == "Notes") return {{n(1), n(1)}};
    if (set == "Tags") return {{n(5)}};
    if (set == "LineTags") return {{n(11), n(5)}, {n(12), n(5)}, {n(21), n(5)}};
    if (set == "Locked") return {{n(1)}};
    if (set == "Pins") return {{n(1), n(1)}};
    if (set.starts_with("C") && set != "C17") return {{n(1), n(1)}};
    return {};
  }

  Response del(std::string_view target, std::optional<std::string> prefer = std::nullopt) const {
    Request r = Request::get(target);
    r.method = Method::Delete;
    r.prefer = std::move(prefer);
    ir::exec::Principal p;
    p.subject = "42";
    r.principal = p;
    return testing::run_request(*engine_, r);
  }

  std::size_t rows(const std::string& set) const { return mem_->rows({set, {"mem"}}).size(); }
  std::string counts() const {
    std::string out;
    for (const char* s : {"Orders", "Lines", "Parts", "Notes", "LineTags", "Locked", "Pins"}) {
      out += std::string(s) + "=" + std::to_string(rows(s)) + " ";
    }
    return out;
  }
  static std::string message(const Response& r) { return nlohmann::json::parse(r.body)["error"]["message"]; }

  std::shared_ptr<store::MemStore> mem_;
  std::shared_ptr<testing::CountingStore> counted_;
  std::shared_ptr<const Engine> engine_;
};

TEST_F(CascadeTest, AnOrderGoesWithEveryRowItOwns) {
  const Response r = del("/Orders(1)");
  ASSERT_EQ(r.status, 204) << r.body;
  // Lines 11-13, their six parts and their tag links go; the note, which is
  // not owned, and order 2's rows stay.
  EXPECT_EQ(counts(), "Orders=2 Lines=2 Parts=1 Notes=1 LineTags=1 Locked=1 Pins=1 ");
  EXPECT_EQ(rows("Tags"), 1U);
}

// Parts go first, then the lines with their tag links, the order last: a
// refusal of any layer, the last one included, leaves every row.
TEST_F(CascadeTest, AFailingLayerLeavesTheWholeOrder) {
  const std::string before = counts();
  for (const char* set : {"Parts", "LineTags", "Lines", "Orders"}) {
    counted_->fail_deletes_of = set;
    const Response r = del("/Orders(1)");
    EXPECT_GE(r.status, 400) << set << ": " << r.body;
    EXPECT_EQ(counts(), before) << set;
  }
  counted_->fail_deletes_of.reset();
  EXPECT_EQ(del("/Orders(1)").status, 204);
  EXPECT_EQ(counts(), "Orders=2 Lines=2 Parts=1 Notes=1 LineTags=1 Locked=1 Pins=1 ");
}

// A cascade refused by a conflict or a constraint (rows may have changed since
// it was planned) is planned and run once more; any other failure is answered
// at once.
TEST_F(CascadeTest, AConstraintFailureIsPlannedOnceMore) {
  using ir::fragment::BackendError;
  using Kind = ir::failure::DbFailure::Kind;
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table
    BackendError refusal;
    int groups;  // groups run, each refused at the order's delete
  };
  const Case cases[] = {{BackendError::other("refused"), 1},
                        {BackendError::text(BackendError::Kind::Conflict, "refused"), 2},
                        {BackendError::db(ir::failure::DbFailure::make(Kind::ForeignKey, "refused")), 2},
                        {BackendError::db(ir::failure::DbFailure::make(Kind::UniqueViolation, "refused")), 2},
                        {BackendError::db(ir::failure::DbFailure::make(Kind::PermissionDenied, "refused")), 1}};
  const std::string before = counts();
  counted_->fail_deletes_of = "Orders";
  for (const Case& c : cases) {
    counted_->refusal = c.refusal;
    const int refused = counted_->refused;
    const Response r = del("/Orders(1)");
    EXPECT_GE(r.status, 400) << r.body;
    EXPECT_EQ(counted_->refused - refused, c.groups) << r.body;
    EXPECT_EQ(counts(), before);
  }
  counted_->fail_deletes_of.reset();
  EXPECT_EQ(del("/Orders(1)").status, 204);
  EXPECT_EQ(counts(), "Orders=2 Lines=2 Parts=1 Notes=1 LineTags=1 Locked=1 Pins=1 ");
}

TEST_F(CascadeTest, RefusedCascadesDeleteNothing) {
  const std::string before = counts();
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table
    const char* target;
    std::optional<std::string> prefer;
    std::uint16_t status;
    const char* message;
  };
  const Case cases[] = {
      // Order 3 owns a line another caller owns; how many and where stays unsaid.
      {"/Orders(3)", std::nullopt, 403, "the delete would also remove rows the caller cannot see"},
      {"/Locked(1)", std::nullopt, 409, "pins are kept"},
      // Order 1 reaches 1 + 3 + 6 rows.
      {"/Orders(1)", "velid.max-affected=9", 409,
       "deleting this `Orders` now reaches more rows than velid.max-affected=9 allows; nothing was deleted, preview "
       "the delete again"},
      {"/Orders(1)", "velid.max-affected=many", 400, "velid.max-affected=many: expected a whole number of rows"},
      {"/C0(1)", std::nullopt, 501, "the cascade from `C0` follows owned navigations more than 16 deep"},
  };
  for (const auto& c : cases) {
    const Response r = del(c.target, c.prefer);
    EXPECT_EQ(r.status, c.status) << c.target << ": " << r.body;
    EXPECT_EQ(message(r), c.message) << c.target;
    EXPECT_EQ(counts(), before) << c.target;
  }
  EXPECT_EQ(rows("C0"), 1U);
  // Seventeen steps are refused while planning, before any member is pushed.
  {
    Request r = Request::get("/C0(1)");
    r.method = Method::Delete;
    WriteGroup group;
    std::optional<std::expected<PlannedWrite, ODataError>> planned;
    platform::runtime::Runtime rt = platform::runtime::Runtime::virtual_time();
    rt.block_on([&]() -> platform::runtime::Task<void> {
      planned = plan_write_into(*engine_, r, group);
      co_return;
    }());
    ASSERT_FALSE(*planned);
    EXPECT_EQ((*planned).error().status(), 501);
    EXPECT_TRUE(group.members.empty());
  }
  // The refusal names neither the set nor a count of the rows it cannot see,
  // from a delete and from its preview alike.
  const std::pair<const char*, Method> asked[] = {{"/Orders(3)", Method::Delete},
                                                  {"/Orders(3)/DeletePreview()", Method::Get}};
  for (const auto& [target, method] : asked) {
    Request r = Request::get(target);
    r.method = method;
    ir::exec::Principal p;
    p.subject = "42";
    r.principal = p;
    const Response hidden = testing::run_request(*engine_, r);
    ASSERT_EQ(hidden.status, 403) << target << ": " << hidden.body;
    const auto error = nlohmann::json::parse(hidden.body)["error"];
    EXPECT_EQ(error["message"], "the delete would also remove rows the caller cannot see") << target;
    EXPECT_FALSE(error.contains("target")) << hidden.body;
    EXPECT_TRUE(!error.contains("details") || error["details"].empty()) << hidden.body;
    EXPECT_EQ(hidden.body.find("Lines"), std::string::npos) << hidden.body;
  }
  const Response code = del("/Orders(1)", "velid.max-affected=9");
  EXPECT_EQ(nlohmann::json::parse(code.body)["error"]["code"], "PreviewStale");
}

TEST_F(CascadeTest, ABoundThatHoldsIsEchoedAndTheChainOfSixteenStepsGoes) {
  const Response bounded = del("/Orders(1)", "return=minimal, velid.max-affected=10");
  ASSERT_EQ(bounded.status, 204) << bounded.body;
  EXPECT_EQ(bounded.header("Preference-Applied"), "velid.max-affected=10");
  EXPECT_EQ(rows("Parts"), 1U);
  // A set that cascades nothing still counts its own row against the bound.
  EXPECT_EQ(del("/Notes(1)", "velid.max-affected=0").status, 409);
  EXPECT_EQ(del("/Notes(1)", "velid.max-affected=1").status, 204);

  const Response deep = del("/C1(1)");
  ASSERT_EQ(deep.status, 204) << deep.body;
  for (int i = 1; i < kChain; ++i) EXPECT_EQ(rows("C" + std::to_string(i)), 0U) << i;
  EXPECT_EQ(rows("C0"), 1U);
}

TEST_F(CascadeTest, ThePreviewListsWhatADeleteWouldTakeAndDeletesNothing) {
  const std::string before = counts();
  const auto preview = [&](std::string_view target) {
    Request r = Request::get(target);
    ir::exec::Principal p;
    p.subject = "42";
    r.principal = p;
    return testing::run_request(*engine_, r);
  };
  const Response order = preview("/Orders(1)/DeletePreview()");
  ASSERT_EQ(order.status, 200) << order.body;
  const auto body = nlohmann::json::parse(order.body);
  EXPECT_EQ(body["@odata.context"], "tavric/$metadata#Collection(Velid.Data.V1.DeletePreviewSet)");
  EXPECT_EQ(
      body["value"].dump(),
      R"([{"Count":1,"Keys":[{"Id":1}],"Refused":null,"Set":"Orders","Truncated":false},)"
      R"({"Count":3,"Keys":[{"LineId":11},{"LineId":12},{"LineId":13}],"Refused":null,"Set":"Lines","Truncated":false},)"
      R"({"Count":6,"Keys":[{"PartId":111},{"PartId":112},{"PartId":121},{"PartId":122},{"PartId":131},)"
      R"({"PartId":132}],"Refused":null,"Set":"Parts","Truncated":false}])");
  const Response locked = preview("/Locked(1)/Velid.Data.V1.DeletePreview");
  ASSERT_EQ(locked.status, 200) << locked.body;
  EXPECT_EQ(nlohmann::json::parse(locked.body)["value"][1]["Refused"], "pins are kept");
  struct Case {
    const char* target;
    std::uint16_t status;
  };
  const Case refused[] = {{"/Orders(3)/DeletePreview()", 403},
                          {"/Orders(9)/DeletePreview()", 404},
                          {"/C0(1)/DeletePreview()", 501},
                          {"/Orders(1)/DeletePreview(x=1)", 400},
                          {"/Orders(1)/Validate", 405}};
  for (const auto& c : refused) EXPECT_EQ(preview(c.target).status, c.status) << c.target;
  EXPECT_EQ(counts(), before);
}

// Bin 1 holds 2,500 items: the preview counts them all and lists 1,000.
TEST(DeletePreviewTest, ALargeLayerIsCountedWholeAndListedInPart) {
  const auto i64 = EdmType::int64();
  EntitySet bins = keyed("Bins", {Property::required("Id", i64)});
  bins.navigations = {nav("Items", "Items", "Id", "BinId")};
  bins.writes.owned = {"Items"};
  EntitySet items = keyed("Items", {Property::required("ItemId", i64), Property::make("BinId", i64)});
  const auto catalog = [&] { return ServiceCatalog{}.with(EntitySet(bins)).with(EntitySet(items)); };
  Rows stored;
  for (std::int64_t k = 2500; k >= 1; --k) stored.push_back({Value::int64(k), Value::int64(1)});
  const ServiceCatalog c = catalog();
  const ir::source::SourceRef bin_ref{"Bins", {"mem"}};
  const ir::source::SourceRef item_ref{"Items", {"mem"}};
  auto mem = std::make_shared<store::MemStore>(store::MemStore::from_snapshot(
      store::Snapshot()
          .with_table(bin_ref, store::Table::make(*c.source(bin_ref)).with_rows({{Value::int64(1)}}))
          .with_table(item_ref, store::Table::make(*c.source(item_ref)).with_rows(stored))));
  velid_webdata_exec::BackendMap backends;
  backends.map.emplace(ir::source::BackendId{"mem"}, mem);
  auto engine = Engine::try_new(ServiceConfig::make("tavric"), catalog(), std::move(backends));
  ASSERT_TRUE(engine) << engine.error().to_string();
  Request r = Request::get("/Bins(1)/DeletePreview()");
  r.accept = "application/json;IEEE754Compatible=true";
  const Response out = testing::run_request(**engine, r);
  ASSERT_EQ(out.status, 200) << out.body;
  const auto entry = nlohmann::json::parse(out.body)["value"][1];
  EXPECT_EQ(entry["Set"], "Items");
  EXPECT_EQ(entry["Count"], "2500");  // Int64 as text under IEEE 754 compatibility
  EXPECT_EQ(entry["Truncated"], true);
  ASSERT_EQ(entry["Keys"].size(), 1000U);
  EXPECT_EQ(entry["Keys"][0].dump(), R"({"ItemId":"1"})");
  EXPECT_EQ(entry["Keys"][999].dump(), R"({"ItemId":"1000"})");
  EXPECT_EQ(mem->rows(item_ref).size(), 2500U);
}

TEST(CascadeShapeTest, OnlyOwnedCollectionsCascade) {
  EntitySet s = EntitySet::make("S", {"mem"});
  cat::Navigation one = nav("One", "T", "Id", "SId");
  one.many = false;
  s.navigations = {one, nav("Many", "T", "Id", "SId")};
  EXPECT_FALSE(cascade::cascades(s));
  s.writes.owned = {"One"};
  EXPECT_FALSE(cascade::cascades(s));
  s.writes.owned = {"One", "Many"};
  EXPECT_TRUE(cascade::cascades(s));
}

}  // namespace
}  // namespace velid_webdata_odata::write
