#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sqlite3.h>

#include <algorithm>
#include <barrier>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "velid-webdata/odata/testing/in_runtime.h"
#include "velid-webdata/odata/write/stored.h"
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
using platform::runtime::Runtime;
using platform::runtime::Task;
using velid_webdata_catalog::refusal::Method;

// A row condition: the row's Region is the given one.
struct InRegion final : policy::RowCondition {
  explicit InRegion(std::string r) : region(std::move(r)) {}
  std::expected<policy::BoundCondition, policy::PolicyError> bind(const policy::Context& /*context*/) const override {
    namespace ex = ir::expr;
    policy::BoundCondition out;
    const auto field = out.exprs.expr(ex::Expr(ex::Field{std::nullopt, {SharedStr("Region")}}));
    const auto value = out.exprs.expr(ex::Expr(ex::Literal{Value::string(region)}));
    const auto same =
        out.exprs.expr(ex::Expr(ex::Compare{ex::CompareOp::Eq, ir::collation::Collation::codepoint(), *field, *value}));
    out.root = *same;
    return out;
  }
  std::string region;
};

// Orders with owned Lines, Tagged (an ETag over Rev), Owned (rows belong
// to their OwnerId), Drops (writable, never readable) and Dupes (a key the
// store does not hold unique) and Kept (an update of a missing key
// creates the entity).
ServiceCatalog update_catalog() {
  EntitySet orders = EntitySet::make("Orders", {"mem"});
  orders.properties = {Property::required("Id", EdmType::int64()), Property::make("Note", EdmType::string()),
                       Property::make("Qty", EdmType::int64()), Property::make("Made", EdmType::string())};
  orders.key = {"Id"};
  cat::Navigation lines_nav;
  lines_nav.name = "Lines";
  lines_nav.target = "Lines";
  lines_nav.pairs = {{"Id", "OrderId"}};
  orders.navigations = {lines_nav};
  orders.writes.owned = {"Lines"};
  orders.writes.defaults = {{"Note", Value::string("n/a")}};
  orders.writes.computed = {"Made"};
  orders.writes.multi_update = true;
  orders.writes.multi_delete = true;
  // Bound: plain writes meet its default bindings: one per kind of write.
  EntitySet bound = EntitySet::make("Bound", {"mem"});
  bound.properties = {Property::required("Id", EdmType::int64()), Property::make("Text", EdmType::string())};
  bound.key = {"Id"};
  velid_webdata_catalog::binding::OperationBinding add;
  add.kind.kind = velid_webdata_catalog::binding::BindingKind::Kind::Add;
  add.fixed_values = {{"Text", Value::string("x")}};
  add.portable = true;
  velid_webdata_catalog::binding::OperationBinding change = add;
  change.kind.kind = velid_webdata_catalog::binding::BindingKind::Kind::Update;
  change.fixed_values.clear();
  change.filter = "Text eq 'a'";
  velid_webdata_catalog::binding::OperationBinding remove = change;
  remove.kind.kind = velid_webdata_catalog::binding::BindingKind::Kind::Remove;
  remove.portable = false;
  bound.default_bindings = {add, change, remove};
  EntitySet lines = EntitySet::make("Lines", {"mem"});
  lines.properties = {Property::required("OrderId", EdmType::int64()), Property::required("No", EdmType::int64()),
                      Property::make("Qty", EdmType::int64())};
  lines.key = {"OrderId", "No"};
  EntitySet tagged = EntitySet::make("Tagged", {"mem"});
  tagged.properties = {Property::required("Id", EdmType::int64()), Property::make("Rev", EdmType::int64()),
                       Property::make("Count", EdmType::int64())};
  tagged.key = {"Id"};
  tagged.etag = cat::EtagSource{cat::EtagSource::Kind::Columns, {"Rev"}, {}};
  EntitySet owned = EntitySet::make("Owned", {"mem"});
  owned.properties = {Property::required("Id", EdmType::int64()), Property::make("OwnerId", EdmType::int32()),
                      Property::make("Text", EdmType::string())};
  owned.key = {"Id"};
  EntitySet drops = EntitySet::make("Drops", {"mem"});
  drops.properties = {Property::required("Id", EdmType::int64()), Property::make("Text", EdmType::string())};
  drops.key = {"Id"};
  // Blind takes updates, Shed deletes, of rows its callers never read.
  EntitySet blind = EntitySet::make("Blind", {"mem"});
  blind.properties = {Property::required("Id", EdmType::int64()), Property::make("Text", EdmType::string())};
  blind.key = {"Id"};
  blind.writes.unreadable_updates = true;
  EntitySet shed = blind;
  shed.name = SharedStr("Shed");
  shed.writes.unreadable_updates = false;
  shed.writes.unreadable_deletes = true;
  EntitySet dupes = EntitySet::make("Dupes", {"mem"});
  dupes.properties = {Property::required("Id", EdmType::int64()), Property::make("Text", EdmType::string())};
  dupes.key = {"Id"};
  EntitySet kept = EntitySet::make("Kept", {"mem"});
  kept.properties = {Property::required("Id", EdmType::int64()), Property::make("Text", EdmType::string()),
                     Property::make("Qty", EdmType::int64())};
  kept.key = {"Id"};
  kept.writes.upsert = true;
  kept.writes.defaults = {{"Qty", Value::int64(1)}};
  // Secrets: Code is computed, and shown only on rows of the region EU.
  EntitySet secrets = EntitySet::make("Secrets", {"mem"});
  secrets.properties = {Property::required("Id", EdmType::int64()), Property::make("Code", EdmType::string()),
                        Property::make("Region", EdmType::string())};
  secrets.key = {"Id"};
  secrets.writes.computed = {"Code"};
  policy::EntityPolicy write_only;
  write_only.fetch.locked = true;
  policy::EntityPolicy mine;
  mine.owners = {policy::Ownership{"OwnerId", std::nullopt, {}, false, false}};
  return ServiceCatalog{}
      .with(std::move(orders))
      .with(std::move(lines))
      .with(std::move(tagged))
      .with(std::move(owned))
      .with(std::move(drops))
      .with(std::move(blind))
      .with(std::move(shed))
      .with(std::move(dupes))
      .with(std::move(kept))
      .with(std::move(secrets))
      .with_viewable("Secrets", {{SharedStr("Code"), SharedStr(""), std::make_shared<InRegion>("EU")}})
      .with(std::move(bound))
      .with_policy("Owned", std::move(mine))
      .with_policy("Drops", write_only)
      .with_policy("Blind", write_only)
      .with_policy("Shed", write_only);
}

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ServiceCatalog catalog = update_catalog();
    store::Snapshot snap;
    for (const char* s :
         {"Orders", "Lines", "Tagged", "Owned", "Drops", "Blind", "Shed", "Dupes", "Kept", "Secrets", "Bound"}) {
      const ir::source::SourceRef ref{s, {"mem"}};
      store::Table t = store::Table::make(*catalog.source(ref));
      if (std::string_view(s) == "Owned") {
        t = std::move(t).with_rows({{Value::int64(1), Value::int64(7), Value::string("theirs")},
                                    {Value::int64(2), Value::int64(42), Value::string("mine")}});
      } else if (std::string_view(s) == "Dupes") {
        t = std::move(t).with_rows({{Value::int64(1), Value::string("a")}, {Value::int64(1), Value::string("b")}});
      } else if (std::string_view(s) == "Secrets") {
        t = std::move(t).with_rows({{Value::int64(1), Value::string("a"), Value::string("EU")},
                                    {Value::int64(2), Value::string("b"), Value::string("US")}});
      } else if (std::string_view(s) == "Drops" || std::string_view(s) == "Blind" || std::string_view(s) == "Shed") {
        t = std::move(t).with_rows({{Value::int64(1), Value::string("kept")}});
      }
      snap = std::move(snap).with_table(ref, std::move(t));
    }
    mem_ = std::make_shared<store::MemStore>(store::MemStore::from_snapshot(std::move(snap)));
    velid_webdata_exec::BackendMap backends;
    backends.map.emplace(ir::source::BackendId{"mem"}, mem_);
    auto e = Engine::try_new(ServiceConfig::make("tavric"), update_catalog(), std::move(backends));
    ASSERT_TRUE(e) << e.error().to_string();
    engine_ = *e;
  }

  static Request request(Method method, std::string_view target, std::optional<std::string> body = std::nullopt) {
    return testing::json_request(method, target, std::move(body));
  }

  Response handle(const Request& r) const { return testing::run_request(*engine_, r); }
  Response send(Method m, std::string_view target, std::optional<std::string> body = std::nullopt) const {
    return handle(request(m, target, std::move(body)));
  }
  void seed(std::string_view set, std::string body) const {
    Request r = request(Method::Post, "/" + std::string(set), std::move(body));
    r.prefer = "return=minimal";
    const Response out = handle(r);
    ASSERT_EQ(out.status, 204) << out.body;
  }

  std::string table(const char* set) const { return testing::table_text(*mem_, set); }

  static nlohmann::json error_of(const Response& r) { return nlohmann::json::parse(r.body)["error"]; }

  std::shared_ptr<store::MemStore> mem_;
  std::shared_ptr<const Engine> engine_;
};

TEST_F(UpdateTest, PatchLeavesOmittedPropertiesAndPutResetsThem) {
  seed("Orders", R"j({"Id":1,"Note":"first","Qty":3})j");
  const Response patched = send(Method::Patch, "/Orders(1)", R"j({"Qty":5})j");
  ASSERT_EQ(patched.status, 204) << patched.body;
  EXPECT_EQ(patched.header("OData-EntityId"), "tavric/Orders(1)");
  EXPECT_EQ(table("Orders"), "1,'first',5,null,;");

  Request put = request(Method::Put, "/Orders(1)", R"j({"Qty":6})j");
  put.prefer = "return=representation";
  const Response replaced = handle(put);
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  const auto body = nlohmann::json::parse(replaced.body);
  EXPECT_EQ(body["Note"], "n/a");
  EXPECT_EQ(body["Qty"], 6);
  EXPECT_EQ(table("Orders"), "1,'n/a',6,null,;");

  // Nothing to assign still answers the entity as stored.
  EXPECT_EQ(send(Method::Patch, "/Orders(1)", "{}").status, 204);
  EXPECT_EQ(table("Orders"), "1,'n/a',6,null,;");
}

TEST_F(UpdateTest, AnUpsertingSetCreatesAMissingEntity) {
  Request guarded = request(Method::Patch, "/Kept(3)", R"j({"Text":"a"})j");
  guarded.if_match = "*";
  const Response refused = handle(guarded);
  EXPECT_EQ(refused.status, 412) << refused.body;
  EXPECT_EQ(error_of(refused)["message"], "If-Match: the entity does not exist");
  EXPECT_FALSE(refused.header("ETag").has_value());
  EXPECT_EQ(table("Kept"), "");

  // Without a return preference the created entity is answered.
  const Response created = send(Method::Patch, "/Kept(3)", R"j({"Text":"a"})j");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.header("Location"), "tavric/Kept(3)");
  EXPECT_EQ(nlohmann::json::parse(created.body)["Qty"], 1);
  Request minimal = request(Method::Put, "/Kept(4)", R"j({"Text":"b","Qty":9})j");
  minimal.prefer = "return=minimal";
  EXPECT_EQ(handle(minimal).status, 204);
  // A body key other than the URL's is refused, as on any create.
  EXPECT_EQ(send(Method::Patch, "/Kept(5)", R"j({"Id":6})j").status, 400);
  // An existing entity is updated as usual.
  EXPECT_EQ(send(Method::Patch, "/Kept(3)", R"j({"Qty":2})j").status, 204);
  EXPECT_EQ(table("Kept"), "3,'a',2,;4,'b',9,;");
}

TEST_F(UpdateTest, RefusedUpdatesLeaveTheRowAlone) {
  seed("Orders", R"j({"Id":1,"Note":"first","Qty":3})j");
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, read in request order
    Method method;
    const char* target;
    const char* body;
    std::uint16_t status;
    const char* message;
    const char* member;
  };
  const Case cases[] = {
      {Method::Patch, "/Orders(2)", R"j({"Qty":1})j", 404, "no entity of `Orders` has the requested key", nullptr},
      {Method::Delete, "/Orders(2)", nullptr, 404, "no entity of `Orders` has the requested key", nullptr},
      {Method::Patch, "/Orders(1)", R"j({"Id":2})j", 400, "Id cannot be written: key properties cannot be changed",
       nullptr},
      {Method::Patch, "/Orders(1)", R"j({"Made":"now"})j", 400,
       "Made cannot be written: its value is computed by the server", nullptr},
      {Method::Patch, "/Orders(1)", nullptr, 400, "an update needs an entity in its body", nullptr},
      {Method::Patch, "/Orders('x')", R"j({"Qty":1})j", 400, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const Response r = send(c.method, c.target, c.body != nullptr ? std::optional<std::string>(c.body) : std::nullopt);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    if (c.message != nullptr) EXPECT_EQ(error_of(r)["message"], c.message) << c.target;
    if (c.member != nullptr) EXPECT_EQ(error_of(r)["target"], c.member) << c.target;
  }
  // Sending the stored (null) computed value back is harmless; the same key too.
  EXPECT_EQ(send(Method::Patch, "/Orders(1)", R"j({"Id":1,"Made":null,"Qty":4})j").status, 204);
  EXPECT_EQ(table("Orders"), "1,'first',4,null,;");
}

// A changed key is one refused value among the others of the body, each
// with its own detail, as any read-only property is.
TEST_F(UpdateTest, AChangedKeyIsRefusedWithTheOtherRefusedValues) {
  seed("Orders", R"j({"Id":1,"Note":"first","Qty":3})j");
  const Response both = send(Method::Patch, "/Orders(1)", R"j({"Id":2,"Made":"now","Qty":5})j");
  ASSERT_EQ(both.status, 400) << both.body;
  const auto error = error_of(both);
  EXPECT_EQ(error["code"], "ValidationFailed");
  EXPECT_EQ(error["message"], "2 values were refused");
  ASSERT_EQ(error["details"].size(), 2U) << both.body;
  EXPECT_EQ(error["details"][0]["code"], "ReadOnly");
  EXPECT_EQ(error["details"][0]["message"], "Id cannot be written: key properties cannot be changed");
  EXPECT_EQ(error["details"][0]["target"], "Id");
  EXPECT_EQ(error["details"][1]["target"], "Made");
  // Read-first (a PUT) and keyed alike; the stored key sent back passes.
  EXPECT_EQ(send(Method::Put, "/Orders(1)", R"j({"Id":3})j").status, 400);
  EXPECT_EQ(table("Orders"), "1,'first',3,null,;");
  EXPECT_EQ(send(Method::Put, "/Orders(1)", R"j({"Id":1,"Qty":4})j").status, 204);
  EXPECT_EQ(table("Orders"), "1,'n/a',4,null,;");
}

// A delta entry without its key names its entity by `@id`: the service
// root (or none) and the path of one entity of the navigation's set.
TEST_F(UpdateTest, ADeltaEntryNamesItsEntityByItsId) {
  seed("Orders", R"j({"Id":1,"Lines":[{"No":1,"Qty":1},{"No":2,"Qty":2}]})j");
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, read in order
    const char* body;
    std::uint16_t status;
    const char* message;  // of the refusal
    const char* target;
    const char* lines;  // after the request
  };
  const Case cases[] = {
      {R"j({"Lines@delta":[{"No":2,"Qty":2},{"@id":"Orders(1)","@removed":{}}]})j", 400,
       "`Orders(1)` is not the id of an entity of `Lines`", "Lines[1]/@id", "1,1,1,;1,2,2,;"},
      {R"j({"Lines@delta":[{"@id":"Lines(OrderId=1,No=1)/Qty","Qty":4}]})j", 400,
       "`Lines(OrderId=1,No=1)/Qty` is not the id of an entity of `Lines`", "Lines[0]/@id", "1,1,1,;1,2,2,;"},
      {R"j({"Lines@delta":[{"@id":"Lines(OrderId=1,No=1)","Qty":7}]})j", 204, nullptr, nullptr, "1,1,7,;1,2,2,;"},
      {R"j({"Lines@delta":[{"@id":"tavric/Lines(OrderId=1,No=2)","@removed":{}}]})j", 204, nullptr, nullptr, "1,1,7,;"},
  };
  for (const auto& c : cases) {
    const Response out = send(Method::Patch, "/Orders(1)", c.body);
    EXPECT_EQ(out.status, c.status) << c.body << ": " << out.body;
    if (c.message != nullptr) {
      EXPECT_EQ(error_of(out)["message"], c.message) << c.body;
      EXPECT_EQ(error_of(out)["target"], c.target) << c.body;
    }
    EXPECT_EQ(table("Lines"), c.lines) << c.body;
  }
}

TEST_F(UpdateTest, PropertyWritesPatchTheirEntity) {
  seed("Orders", R"j({"Id":1,"Note":"first","Qty":3})j");
  EXPECT_EQ(send(Method::Put, "/Orders(1)/Qty", R"j({"value":8,"@odata.type":"#Int64"})j").status, 204);
  EXPECT_EQ(table("Orders"), "1,'first',8,null,;");
  Request raw = request(Method::Put, "/Orders(1)/Note/$value", " plain text ");
  raw.content_type = "text/plain";
  EXPECT_EQ(handle(raw).status, 204);
  Request number = request(Method::Put, "/Orders(1)/Qty/$value", " 12 ");
  number.content_type = "text/plain";
  EXPECT_EQ(handle(number).status, 204);
  EXPECT_EQ(table("Orders"), "1,' plain text ',12,null,;");
  EXPECT_EQ(send(Method::Delete, "/Orders(1)/Note").status, 204);
  EXPECT_EQ(table("Orders"), "1,null,12,null,;");

  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, read in request order
    Method method;
    const char* target;
    std::optional<std::string> body;
    std::uint16_t status;
    const char* message;
  };
  const Case cases[] = {
      {Method::Put, "/Orders(1)/Qty", std::nullopt, 400, "a property write needs `{\"value\": ...}` in its body"},
      {Method::Put, "/Orders(1)/Qty", R"j({"value":1,"other":2})j", 400,
       "a property is written as `{\"value\": ...}` (JSON format 4.01 section 9)"},
      {Method::Put, "/Orders(1)/Qty", R"j({"val":1})j", 400,
       "a property is written as `{\"value\": ...}` (JSON format 4.01 section 9)"},
      {Method::Put, "/Orders(1)/Qty", "{", 400, nullptr},
      {Method::Put, "/Orders(1)/Qty", R"j({"value":"x"})j", 400, nullptr},
      {Method::Put, "/Orders(1)/Id", R"j({"value":2})j", 400, "Id cannot be written: key properties cannot be changed"},
      {Method::Delete, "/Orders(1)/Id", std::nullopt, 400, nullptr},
      {Method::Put, "/Orders(5)/Qty", R"j({"value":1})j", 404, "no entity of `Orders` has the requested key"},
  };
  for (const auto& c : cases) {
    const Response r = send(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body.value_or("-") << " " << r.body;
    if (c.message != nullptr) EXPECT_EQ(error_of(r)["message"], c.message) << c.target;
  }
  EXPECT_EQ(table("Orders"), "1,null,12,null,;");
}

TEST_F(UpdateTest, DeleteRemovesTheEntityOnce) {
  seed("Orders", R"j({"Id":1})j");
  seed("Orders", R"j({"Id":2})j");
  const Response gone = send(Method::Delete, "/Orders(1)");
  EXPECT_EQ(gone.status, 204) << gone.body;
  EXPECT_TRUE(gone.body.empty());
  EXPECT_EQ(table("Orders"), "2,'n/a',null,null,;");
  EXPECT_EQ(send(Method::Delete, "/Orders(1)").status, 404);
}

TEST_F(UpdateTest, DeepUpdateReplacesChildrenAndDeltaKeepsThem) {
  seed("Orders", R"j({"Id":1,"Lines":[{"No":1,"Qty":1},{"No":2,"Qty":2}]})j");
  const Response replaced = send(Method::Patch, "/Orders(1)", R"j({"Lines":[{"No":1,"Qty":9},{"No":3,"Qty":3}]})j");
  ASSERT_EQ(replaced.status, 204) << replaced.body;
  EXPECT_EQ(table("Lines"), "1,1,9,;1,3,3,;");

  const Response delta = send(Method::Patch, "/Orders(1)",
                              R"j({"Lines@delta":[{"No":3,"Qty":4},{"No":4,"Qty":5},)j"
                              R"j({"@removed":{"reason":"deleted"},"No":1}]})j");
  ASSERT_EQ(delta.status, 204) << delta.body;
  EXPECT_EQ(table("Lines"), "1,3,4,;1,4,5,;");

  const Response missing =
      send(Method::Patch, "/Orders(1)", R"j({"Lines@delta":[{"@removed":{"reason":"deleted"},"No":8}]})j");
  EXPECT_EQ(missing.status, 404) << missing.body;
  EXPECT_EQ(error_of(missing)["message"], "`Lines` of this entity has no entity with that key");
  EXPECT_EQ(error_of(missing)["target"], "Lines[0]");
  // A refused child leaves the parent and every sibling as they were.
  const Response bad = send(Method::Patch, "/Orders(1)", R"j({"Qty":2,"Lines":[{"No":3,"Qty":"x"}]})j");
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(table("Lines"), "1,3,4,;1,4,5,;");
  EXPECT_EQ(table("Orders"), "1,'n/a',null,null,;");
}

// The order a deep update hangs its lines under is deleted after planning:
// the group fails on its one parent check, and no line is written.
TEST_F(UpdateTest, ANestedWriteUnderAParentDeletedSincePlanningIsNotFound) {
  seed("Orders", R"j({"Id":1,"Lines":[{"No":1,"Qty":1}]})j");
  seed("Orders", R"j({"Id":2})j");
  const Request r = request(Method::Patch, "/Orders(1)", R"j({"Lines":[{"No":1,"Qty":9},{"No":2,"Qty":2}]})j");
  WriteGroup group;
  std::optional<std::expected<PlannedWrite, ODataError>> planned;
  Runtime rt = Runtime::virtual_time();
  rt.block_on([&]() -> Task<void> {
    planned = plan_write_into(*engine_, r, group);
    co_return;
  }());
  ASSERT_TRUE(*planned);
  ASSERT_EQ(send(Method::Delete, "/Orders(1)").status, 204);
  ASSERT_EQ(table("Lines"), "");
  std::optional<std::expected<ir::group::GroupResult, ODataError>> result;
  rt.block_on([&]() -> Task<void> {
    result = run_group(*engine_, group, r);
    co_return;
  }());
  ASSERT_TRUE(*result);
  const Response out = write_response(*engine_, r, group, **planned, **result);
  EXPECT_EQ(out.status, 404) << out.body;
  EXPECT_EQ(error_of(out)["message"], "the entity this write nests under no longer exists");
  EXPECT_EQ(table("Lines"), "");
}

// A parent check that cannot be built (here a stored key of the wrong type)
// is an engine fault: the client sees the generic 500, the log says why,
// and the planned write is marked as checked so it is not tried twice.
TEST_F(UpdateTest, AParentCheckThatCannotBeBuiltIsAnEngineFault) {
  const Request r = request(Method::Patch, "/Orders(1)", "{}");
  WriteGroup group;
  PlannedWrite planned;
  Planning planning{{}, r, policy::Context::make(*r.principal), group, planned, false, Value::null(), std::nullopt};
  Stored parent;
  parent.values.emplace(SharedStr("Id"), Value::string("x"));
  auto recorder = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(recorder, platform::log::Filter(platform::log::Level::trace));
  const auto out = push_parent_exists(*engine_, planning, *engine_->catalog().set("Orders"), parent, "Lines");
  platform::log::testing::reset_global();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().status(), 500);
  EXPECT_TRUE(group.members.empty());
  bool logged = false;
  for (const auto& e : recorder->events()) {
    logged =
        logged || e.payload.find("building the parent check: a written value: `Id` is string") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  EXPECT_TRUE(push_parent_exists(*engine_, planning, *engine_->catalog().set("Orders"), parent, "Lines"));
  EXPECT_TRUE(group.members.empty());
}

// A read-only field sent back unchanged passes, unless the row hides it
// from the caller: then only null over null does, so a right guess of a
// hidden value is answered as a wrong one is.
TEST_F(UpdateTest, AFieldARowHidesCannotBeConfirmedByWritingIt) {
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, read in request order
    const char* target;
    const char* body;
    std::uint16_t status;
  };
  const Case cases[] = {
      {"/Secrets(1)", R"j({"Code":"a"})j", 204},  // shown, unchanged
      {"/Secrets(1)", R"j({"Code":"x"})j", 400},  // shown, changed
      {"/Secrets(2)", R"j({"Code":"b"})j", 400},  // hidden: the stored value
      {"/Secrets(2)", R"j({"Code":"x"})j", 400},  // hidden: another value
  };
  for (const auto& c : cases) {
    const Response r = send(Method::Patch, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body << " " << r.body;
    if (c.status == 400) EXPECT_EQ(error_of(r)["details"][0]["code"], "ReadOnly") << r.body;
  }
  EXPECT_EQ(table("Secrets"), "1,'a','EU',;2,'b','US',;");
}

TEST_F(UpdateTest, EntityTagConditions) {
  seed("Tagged", R"j({"Id":1,"Rev":1,"Count":0})j");
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, read in request order
    const char* if_match;
    const char* if_none_match;
    std::uint16_t status;
    const char* message;
  };
  const Case cases[] = {
      {nullptr, nullptr, 428, "`Tagged` has an ETag: send If-Match with the entity's ETag (or `*`)"},
      {"W/\"2\"", nullptr, 412, "If-Match: the entity has changed since its ETag was read"},
      {"W/\"9\", \"2\"", nullptr, 412, "If-Match: the entity has changed since its ETag was read"},
      {"W/\"1", nullptr, 400, "malformed If-Match"},
      {"*", "*", 412, "If-None-Match: the entity exists"},
      {"*", "W/\"1\"", 412, "If-None-Match: the entity exists"},
      {"*", "W/\"5\"", 204, nullptr},
      {"*", nullptr, 204, nullptr},
      {"W/\"9\", W/\"1\"", nullptr, 204, nullptr},
      {"\"1\"", nullptr, 204, nullptr},
  };
  for (const auto& c : cases) {
    Request r = request(Method::Patch, "/Tagged(1)", R"j({"Count":1})j");
    if (c.if_match != nullptr) r.if_match = c.if_match;
    if (c.if_none_match != nullptr) r.if_none_match = c.if_none_match;
    const Response out = handle(r);
    ASSERT_EQ(out.status, c.status) << (c.if_match ? c.if_match : "-") << " " << out.body;
    if (c.message != nullptr) EXPECT_EQ(error_of(out)["message"], c.message);
    if (c.status == 412) EXPECT_EQ(out.header("ETag"), "W/\"1\"");
    if (c.status == 428) EXPECT_EQ(error_of(out)["target"], "If-Match");
    if (c.status == 204) EXPECT_EQ(out.header("ETag"), "W/\"1\"");
  }
  EXPECT_EQ(table("Tagged"), "1,1,1,;");
  Request stale = request(Method::Delete, "/Tagged(1)");
  stale.if_match = "W/\"0\"";
  EXPECT_EQ(handle(stale).status, 412);
  Request fresh = request(Method::Delete, "/Tagged(1)");
  fresh.if_match = "W/\"1\"";
  EXPECT_EQ(handle(fresh).status, 204);
  EXPECT_EQ(table("Tagged"), "");
}

TEST_F(UpdateTest, AnEntityChangedBetweenItsReadAndTheRunIsAnsweredWithItsCurrentETag) {
  struct Case {
    Method method;
    std::optional<std::string> body;
  };
  const Case cases[] = {{Method::Patch, R"j({"Count":5})j"}, {Method::Delete, std::nullopt}};
  std::int64_t rev = 1;
  seed("Tagged", R"j({"Id":1,"Rev":1,"Count":0})j");
  for (const auto& c : cases) {
    Request r = request(c.method, "/Tagged(1)", c.body);
    r.if_match = "W/\"" + std::to_string(rev) + "\"";
    WriteGroup group;
    std::expected<PlannedWrite, ODataError> planned = std::unexpected(ODataError::bug("not planned"));
    velid_webdata_odata::testing::in_runtime([&] { planned = plan_write_into(*engine_, r, group, true); });
    ASSERT_TRUE(planned) << planned.error().message();
    // Another writer changes the entity after it was read.
    Request other = request(Method::Patch, "/Tagged(1)", R"j({"Rev":)j" + std::to_string(++rev) + "}");
    other.if_match = "*";
    ASSERT_EQ(handle(other).status, 204);
    Response out;
    velid_webdata_odata::testing::in_runtime([&] {
      auto result = run_group(*engine_, group, r);
      ASSERT_TRUE(result) << result.error().message();
      out = write_response(*engine_, r, group, *planned, *result);
    });
    EXPECT_EQ(out.status, 412) << out.body;
    EXPECT_EQ(error_of(out)["message"], "If-Match: the entity has changed since its ETag was read");
    EXPECT_EQ(out.header("ETag"), "W/\"" + std::to_string(rev) + "\"");
  }
  EXPECT_EQ(table("Tagged"), "1,3,0,;");
}

TEST_F(UpdateTest, ConcurrentWritersWithTheSameETagOneWinsPerRound) {
  seed("Tagged", R"j({"Id":1,"Rev":0,"Count":0})j");
  constexpr int kThreads = 8;
  constexpr int kRounds = 6;
  std::barrier sync(kThreads);
  std::vector<std::vector<int>> wins(kRounds, std::vector<int>(kThreads, 0));
  std::vector<std::vector<int>> stale(kRounds, std::vector<int>(kThreads, 0));
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // Everyone reads the same version, then all race to advance it.
        sync.arrive_and_wait();
        const auto rows = mem_->rows({"Tagged", {"mem"}});
        const std::int64_t rev = rows.front()[1].as_int64();
        const std::int64_t count = rows.front()[2].as_int64();
        sync.arrive_and_wait();
        Request r =
            request(Method::Patch, "/Tagged(1)",
                    R"j({"Rev":)j" + std::to_string(rev + 1) + R"j(,"Count":)j" + std::to_string(count + 1) + "}");
        r.if_match = "W/\"" + std::to_string(rev) + "\"";
        const Response out = handle(r);
        if (out.status == 204) wins[round][t] = 1;
        if (out.status == 412) stale[round][t] = 1;
        if (out.status != 204 && out.status != 412) ADD_FAILURE() << out.status << " " << out.body;
        sync.arrive_and_wait();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int round = 0; round < kRounds; ++round) {
    int won = 0;
    int lost = 0;
    for (int t = 0; t < kThreads; ++t) {
      won += wins[round][t];
      lost += stale[round][t];
    }
    EXPECT_EQ(won, 1) << "round " << round;
    EXPECT_EQ(lost, kThreads - 1) << "round " << round;
  }
  EXPECT_EQ(table("Tagged"), "1," + std::to_string(kRounds) + "," + std::to_string(kRounds) + ",;");
}

TEST_F(UpdateTest, WritesHeldToTheCallersRights) {
  // Another caller's row is not found for this caller, and stays as it was.
  const Response theirs = send(Method::Patch, "/Owned(1)", R"j({"Text":"taken"})j");
  EXPECT_EQ(theirs.status, 404) << theirs.body;
  EXPECT_EQ(send(Method::Delete, "/Owned(1)").status, 404);
  EXPECT_EQ(send(Method::Patch, "/Owned(2)", R"j({"Text":"still mine"})j").status, 204);
  EXPECT_EQ(table("Owned"), "1,7,'theirs',;2,42,'still mine',;");
  // The owner field takes only the caller's own id: sent back it passes,
  // another is refused outright.
  EXPECT_EQ(send(Method::Patch, "/Owned(2)", R"j({"OwnerId":42})j").status, 204);
  const Response given_away = send(Method::Patch, "/Owned(2)", R"j({"OwnerId":7,"Text":"x"})j");
  EXPECT_EQ(given_away.status, 403) << given_away.body;
  EXPECT_EQ(error_of(given_away)["message"], "OwnerId cannot be written: it names the row's owner");
  EXPECT_EQ(error_of(given_away)["target"], "OwnerId");
  EXPECT_EQ(table("Owned"), "1,7,'theirs',;2,42,'still mine',;");

  const Response blind = send(Method::Patch, "/Drops(1)", R"j({"Text":"x"})j");
  EXPECT_EQ(blind.status, 403) << blind.body;
  EXPECT_EQ(error_of(blind)["message"],
            "the caller may not read `Drops`, and the set does not accept updates of entities the caller cannot read");
  EXPECT_EQ(send(Method::Delete, "/Drops(1)").status, 403);
  EXPECT_EQ(table("Drops"), "1,'kept',;");
}

// A set may take writes of rows its caller cannot read, per kind of write,
// and then only under `If-Match: *`: the caller has no ETag to send, and a
// listed one would only be a guess.
TEST_F(UpdateTest, AWriteOfAnUnreadableEntityIsTakenOnlyWhereTheSetSaysAndUnderAnyTag) {
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, read in order
    Method method;
    const char* target;
    const char* if_match;  // none: no header
    std::uint16_t status;
    const char* message;  // of the refusal
    const char* target_of;
    const char* blind;  // Blind and Shed after the request
  };
  const char* kNoTarget = nullptr;
  const Case cases[] = {
      {Method::Patch, "/Blind(1)", nullptr, 428, "the caller may not read `Blind`: a update sends `If-Match: *`",
       "If-Match", "1,'kept',;1,'kept',;"},
      {Method::Patch, "/Blind(1)", "W/\"1\"", 428, "the caller may not read `Blind`: a update sends `If-Match: *`",
       "If-Match", "1,'kept',;1,'kept',;"},
      {Method::Patch, "/Blind(1)", "1", 400, "malformed If-Match", "If-Match", "1,'kept',;1,'kept',;"},
      {Method::Delete, "/Blind(1)", "*", 403,
       "the caller may not read `Blind`, and the set does not accept deletes of entities the caller cannot read",
       kNoTarget, "1,'kept',;1,'kept',;"},
      {Method::Patch, "/Shed(1)", "*", 403,
       "the caller may not read `Shed`, and the set does not accept updates of entities the caller cannot read",
       kNoTarget, "1,'kept',;1,'kept',;"},
      {Method::Delete, "/Shed(1)", nullptr, 428, "the caller may not read `Shed`: a delete sends `If-Match: *`",
       "If-Match", "1,'kept',;1,'kept',;"},
      {Method::Patch, "/Blind(1)", "*", 204, nullptr, kNoTarget, "1,'x',;1,'kept',;"},
      {Method::Delete, "/Shed(1)", "*", 204, nullptr, kNoTarget, "1,'x',;"},
  };
  for (const auto& c : cases) {
    Request r =
        request(c.method, c.target, c.method == Method::Patch ? R"j({"Text":"x"})j" : std::optional<std::string>());
    if (c.if_match != nullptr) r.if_match = c.if_match;
    const Response out = handle(r);
    const std::string what = std::string(c.target) + " If-Match " + (c.if_match ? c.if_match : "(none)");
    EXPECT_EQ(out.status, c.status) << what << ": " << out.body;
    if (c.message != nullptr) {
      EXPECT_EQ(error_of(out)["message"], c.message) << what;
      if (c.target_of != nullptr) {
        EXPECT_EQ(error_of(out)["target"], c.target_of) << what;
      } else {
        EXPECT_FALSE(error_of(out).contains("target")) << what;
      }
    }
    EXPECT_EQ(table("Blind") + table("Shed"), c.blind) << what;
  }
}

// A field the caller may neither read nor write: sending back its stored
// value passes only for null over null, so no guess of it is confirmed.
TEST(HiddenFieldTest, OnlyNullOverNullPassesForAFieldTheCallerCannotRead) {
  EntitySet secrets = EntitySet::make("Secrets", {"mem"});
  secrets.properties = {Property::required("Id", EdmType::int64()), Property::make("Pin", EdmType::string()),
                        Property::make("Note", EdmType::string())};
  secrets.key = {"Id"};
  policy::EntityPolicy pin;
  policy::FieldPolicy locked;
  locked.read.locked = true;
  locked.add.locked = true;
  locked.update.locked = true;
  pin.fields.emplace(SharedStr("Pin"), locked);
  const auto catalog = [&] { return ServiceCatalog{}.with(EntitySet(secrets)).with_policy("Secrets", pin); };
  const ir::source::SourceRef ref{"Secrets", {"mem"}};
  const ServiceCatalog c = catalog();
  auto mem = std::make_shared<store::MemStore>(store::MemStore::from_snapshot(store::Snapshot().with_table(
      ref, store::Table::make(*c.source(ref))
               .with_rows({{Value::int64(1), Value::string("1234"), Value::null()},
                           {Value::int64(2), Value::null(), Value::null()}}))));
  velid_webdata_exec::BackendMap backends;
  backends.map.emplace(ir::source::BackendId{"mem"}, mem);
  auto engine = Engine::try_new(ServiceConfig::make("tavric"), catalog(), std::move(backends));
  ASSERT_TRUE(engine) << engine.error().to_string();
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, read in order
    Method method;
    const char* target;
    const char* body;
    std::uint16_t status;
  };
  const Case cases[] = {
      {Method::Patch, "/Secrets(1)", R"j({"Pin":"1234","Note":"a"})j", 400},  // the right guess is refused too
      {Method::Patch, "/Secrets(1)", R"j({"Pin":"0000","Note":"a"})j", 400},
      {Method::Patch, "/Secrets(1)", R"j({"Pin":null,"Note":"a"})j", 400},
      {Method::Patch, "/Secrets(2)", R"j({"Pin":null,"Note":"b"})j", 204},
      {Method::Post, "/Secrets", R"j({"Id":3,"Pin":null})j", 204},
      {Method::Post, "/Secrets", R"j({"Id":4,"Pin":"1234"})j", 400},
  };
  for (const auto& c : cases) {
    Request r = Request::get(c.target);
    r.method = c.method;
    r.body = c.body;
    r.content_type = "application/json";
    r.prefer = "return=minimal";
    const Response out = testing::run_request(**engine, r);
    EXPECT_EQ(out.status, c.status) << c.target << " " << c.body << ": " << out.body;
  }
  EXPECT_EQ(testing::table_text(*mem, "Secrets"), "1,'1234',null,;2,null,'b',;3,null,null,;");
}

// On insert the value a refused field would take is its declared default,
// which the caller knows: sending it passes, also for a field the caller
// cannot read; any other value is refused.
TEST(HiddenFieldTest, AnInsertMaySendAHiddenFieldsDeclaredDefault) {
  EntitySet secrets = EntitySet::make("Secrets", {"mem"});
  secrets.properties = {Property::required("Id", EdmType::int64()), Property::make("Pin", EdmType::string())};
  secrets.key = {"Id"};
  secrets.writes.defaults = {{"Pin", Value::string("0000")}};
  policy::EntityPolicy pin;
  policy::FieldPolicy locked;
  locked.read.locked = true;
  locked.add.locked = true;
  pin.fields.emplace(SharedStr("Pin"), locked);
  const auto catalog = [&] { return ServiceCatalog{}.with(EntitySet(secrets)).with_policy("Secrets", pin); };
  const ir::source::SourceRef ref{"Secrets", {"mem"}};
  const ServiceCatalog c = catalog();
  auto mem = std::make_shared<store::MemStore>(
      store::MemStore::from_snapshot(store::Snapshot().with_table(ref, store::Table::make(*c.source(ref)))));
  velid_webdata_exec::BackendMap backends;
  backends.map.emplace(ir::source::BackendId{"mem"}, mem);
  auto engine = Engine::try_new(ServiceConfig::make("tavric"), catalog(), std::move(backends));
  ASSERT_TRUE(engine) << engine.error().to_string();
  const std::pair<const char*, std::uint16_t> cases[] = {
      {R"j({"Id":1,"Pin":"0000"})j", 204}, {R"j({"Id":2,"Pin":"1234"})j", 400}, {R"j({"Id":3})j", 204}};
  for (const auto& [body, status] : cases) {
    Request r = Request::get("/Secrets");
    r.method = Method::Post;
    r.body = body;
    r.content_type = "application/json";
    r.prefer = "return=minimal";
    const Response out = testing::run_request(**engine, r);
    EXPECT_EQ(out.status, status) << body << ": " << out.body;
  }
  EXPECT_EQ(testing::table_text(*mem, "Secrets"), "1,'0000',;3,'0000',;");
}

TEST_F(UpdateTest, AnEntityDeletedBetweenItsReadAndTheRunIsNotWrittenAsASuccess) {
  struct Case {
    const char* name;
    Method method;
    std::optional<std::string> body;
    const char* message;
  };
  // The update's member must find its row; the delete's finds none and fails nothing.
  const Case cases[] = {{"update", Method::Patch, R"j({"Qty":5})j", "no entity has the requested key"},
                        {"delete", Method::Delete, std::nullopt, "the entity no longer exists"}};
  for (const auto& c : cases) {
    seed("Orders", R"j({"Id":1,"Note":"first","Qty":3})j");
    const Request r = request(c.method, "/Orders(1)", c.body);
    WriteGroup group;
    std::expected<PlannedWrite, ODataError> planned = std::unexpected(ODataError::bug("not planned"));
    velid_webdata_odata::testing::in_runtime([&] { planned = plan_write_into(*engine_, r, group, true); });
    ASSERT_TRUE(planned) << c.name << ": " << planned.error().message();
    // Another writer removes the entity after it was read.
    ASSERT_EQ(send(Method::Delete, "/Orders(1)").status, 204) << c.name;
    Response out;
    velid_webdata_odata::testing::in_runtime([&] {
      auto result = run_group(*engine_, group, r);
      ASSERT_TRUE(result) << result.error().message();
      out = write_response(*engine_, r, group, *planned, *result);
    });
    EXPECT_EQ(out.status, 404) << c.name << ": " << out.body;
    EXPECT_EQ(error_of(out)["message"], c.message) << c.name;
    EXPECT_EQ(table("Orders"), "") << c.name;
  }
}

// A plain write meets its set's default binding of its kind: the add
// binding's Text replaces the body's, the update binding's criteria leave
// the row out, and a binding only the server's configuration applies is
// refused.
TEST_F(UpdateTest, APlainWriteRunsThroughTheBindingOfItsKind) {
  const char* outside = "no entity of `Bound` with the requested key meets the criteria of its update binding";
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, read in request order
    Method method;
    const char* target;
    std::optional<std::string> body;
    std::uint16_t status;
    const char* message;
  };
  const Case cases[] = {
      {Method::Post, "/Bound", R"j({"Id":1,"Text":"a"})j", 201, nullptr},
      {Method::Patch, "/Bound(1)", R"j({"Text":"b"})j", 404, outside},
      {Method::Put, "/Bound(1)/Text", R"j({"value":"b"})j", 404, outside},
      {Method::Delete, "/Bound(1)", std::nullopt, 501,
       "the remove operation binding (no operationId) of DataSource `Bound` has criteria or values only the "
       "server's own configuration can apply; the request is refused rather than run without it"},
  };
  for (const auto& c : cases) {
    const Response out = send(c.method, c.target, c.body);
    EXPECT_EQ(out.status, c.status) << c.target << ": " << out.body;
    if (c.message != nullptr) EXPECT_EQ(error_of(out)["message"], c.message) << c.target;
  }
  EXPECT_EQ(table("Bound"), "1,'x',;");
  // An entity created earlier in the atomicity group cannot be held to the
  // update binding's criteria before the group runs: nothing lands.
  engine::AtomicAnswer answer;
  platform::runtime::Runtime rt = platform::runtime::Runtime::virtual_time();
  rt.block_on([&]() -> platform::runtime::Task<void> {
    answer = engine_->handle_atomic(
        {request(Method::Post, "/Bound", R"j({"Id":2})j"), request(Method::Patch, "$1", R"j({"Text":"b"})j")});
    co_return;
  }());
  EXPECT_FALSE(answer.committed);
  ASSERT_EQ(answer.failed, std::optional<std::size_t>(1));
  ASSERT_EQ(answer.responses.size(), 2U);
  EXPECT_EQ(answer.responses.back().status, 501) << answer.responses.back().body;
  EXPECT_EQ(error_of(answer.responses.back())["message"],
            "`Bound` has an operation binding with criteria, which an entity created in the same atomicity group "
            "cannot be tested against before the group runs");
  EXPECT_EQ(table("Bound"), "1,'x',;");
}

TEST_F(UpdateTest, AKeyMatchingTwoRowsIsAFault) {
  const Response r = send(Method::Patch, "/Dupes(1)", R"j({"Text":"c"})j");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(error_of(r)["message"], "a key addressed more than one entity");
  EXPECT_EQ(table("Dupes"), "1,'a',;1,'b',;");
}

// SQLite's rows of a table as the store's are printed, one row per ";", sorted.
std::vector<std::string> sqlite_rows(sqlite3* db, const char* sql) {
  std::vector<std::string> out;
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK);
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      switch (sqlite3_column_type(st, i)) {
        case SQLITE_NULL: row += "null,"; break;
        case SQLITE_INTEGER: row += std::to_string(sqlite3_column_int64(st, i)) + ","; break;
        default: row += "'" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i))) + "',"; break;
      }
    }
    out.push_back(row);
  }
  sqlite3_finalize(st);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> split_rows(const std::string& table) {
  std::vector<std::string> out;
  for (std::size_t start = 0; start < table.size();) {
    const std::size_t end = table.find(';', start);
    out.push_back(table.substr(start, end - start));
    start = end + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string text(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const std::string_view p : parts) out += p;
  return out;
}

TEST_F(UpdateTest, RandomUpdatesAndDeletesMatchSqlite) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  const auto exec = [&](const std::string& sql) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << sql << (err ? err : "");
    sqlite3_free(err);
  };
  exec("CREATE TABLE Orders(Id INTEGER PRIMARY KEY, Note TEXT, Qty INTEGER, Made TEXT)");
  // An order owns its lines: deleting it deletes them.
  exec("PRAGMA foreign_keys = ON");
  exec(
      "CREATE TABLE Lines(OrderId INTEGER REFERENCES Orders(Id) ON DELETE CASCADE, No INTEGER, Qty INTEGER, "
      "PRIMARY KEY(OrderId, No))");
  std::mt19937 rng(20261230);
  const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int step = 0; step < 300; ++step) {
    const std::string id = std::to_string(pick(1, 5));
    const std::string q = std::to_string(pick(0, 99));
    const std::string at = "/Orders(" + id + ")";
    Response r;
    switch (pick(0, 7)) {
      case 0: {
        r = send(Method::Post, "/Orders",
                 text({R"j({"Id":)j", id, R"j(,"Note":"n)j", q, R"j(","Lines":[{"No":1,"Qty":)j", q, "}]}"}));
        if (r.status == 201) {
          exec(text({"INSERT INTO Orders VALUES(", id, ",'n", q, "',NULL,NULL)"}));
          exec(text({"INSERT INTO Lines VALUES(", id, ",1,", q, ")"}));
        }
        break;
      }
      case 1:
        r = send(Method::Patch, at, text({R"j({"Qty":)j", q, "}"}));
        if (r.status == 204) exec(text({"UPDATE Orders SET Qty=", q, " WHERE Id=", id}));
        break;
      case 2:
        r = send(Method::Put, at, text({R"j({"Note":"p)j", q, R"j("})j"}));
        if (r.status == 204) exec(text({"UPDATE Orders SET Note='p", q, "',Qty=NULL WHERE Id=", id}));
        break;
      case 3: {
        const std::string a = std::to_string(pick(1, 3));
        const std::string b = std::to_string(pick(4, 5));
        r = send(Method::Patch, at,
                 text({R"j({"Lines":[{"No":)j", a, R"j(,"Qty":)j", q, R"j(},{"No":)j", b, R"j(,"Qty":1}]})j"}));
        if (r.status == 204) {
          exec(text({"DELETE FROM Lines WHERE OrderId=", id, " AND No NOT IN (", a, ",", b, ")"}));
          exec(text({"INSERT INTO Lines VALUES(", id, ",", a, ",", q, ") ON CONFLICT DO UPDATE SET Qty=excluded.Qty"}));
          exec(text({"INSERT INTO Lines VALUES(", id, ",", b, ",1) ON CONFLICT DO UPDATE SET Qty=excluded.Qty"}));
        }
        break;
      }
      case 4:
        // A refused value changes nothing.
        r = send(Method::Patch, at, R"j({"Qty":"many","Lines":[]})j");
        EXPECT_NE(r.status, 204);
        break;
      case 5:
        r = send(Method::Patch, "/Orders/$filter(Qty%20lt%20" + q + ")/$each", text({R"j({"Note":"e)j", q, "\"}"}));
        ASSERT_EQ(r.status, 200) << r.body;
        exec(text({"UPDATE Orders SET Note='e", q, "' WHERE Qty < ", q}));
        break;
      case 6:
        // Deleting orders by a filter would leave their lines: refused.
        r = send(Method::Delete, "/Orders/$filter(Qty%20lt%20" + q + ")/$each");
        ASSERT_EQ(r.status, 501) << r.body;
        r.status = 400;  // refused as asked: no fault of the server
        break;
      default:
        r = send(Method::Delete, at);
        if (r.status == 204) exec("DELETE FROM Orders WHERE Id=" + id);
        break;
    }
    ASSERT_LT(r.status, 500) << step << " " << r.body;
    ASSERT_EQ(split_rows(table("Orders")), sqlite_rows(db, "SELECT * FROM Orders")) << "step " << step;
    ASSERT_EQ(split_rows(table("Lines")), sqlite_rows(db, "SELECT * FROM Lines")) << "step " << step;
  }
  sqlite3_close(db);
}

TEST_F(UpdateTest, RandomRequestsThatFailChangeNothing) {
  seed("Orders", R"j({"Id":1,"Note":"a","Lines":[{"No":1,"Qty":1}]})j");
  seed("Tagged", R"j({"Id":1,"Rev":1,"Count":0})j");
  const char* const targets[] = {"/Orders(1)", "/Orders(2)", "/Tagged(1)", "/Orders(x)", "/Tagged(1)?$select=Rev",
                                 "/Owned(1)",  "/Drops(1)"};
  const char* const bodies[] = {R"j({"Qty":2})j",
                                R"j({"Qty":"2"})j",
                                R"j({"Id":9})j",
                                R"j({"Rev":2,"Count":1})j",
                                R"j({"Lines":[{"No":1,"Qty":"x"},{"No":2,"Qty":2}]})j",
                                R"j({"Lines@delta":[{"@removed":{"reason":"deleted"}}]})j",
                                R"j({"Nope":1})j",
                                R"j({"Qty":)j",
                                R"j([1,2])j",
                                R"j({"Made":"now","Qty":3})j",
                                ""};
  const char* const tags[] = {nullptr, "*", "W/\"1\"", "W/\"2\"", "\"1", "W/\"1\", W/\"2\"", ","};
  const Method methods[] = {Method::Patch, Method::Put, Method::Delete};
  std::mt19937 rng(7);
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  for (int i = 0; i < 400; ++i) {
    Request r =
        request(methods[pick(3)], targets[pick(std::size(targets))], std::string(bodies[pick(std::size(bodies))]));
    if (const char* t = tags[pick(std::size(tags))]) r.if_match = t;
    if (pick(4) == 0) r.if_none_match = tags[1 + pick(std::size(tags) - 1)];
    const std::string before = table("Orders") + table("Lines") + table("Tagged") + table("Owned") + table("Drops");
    const Response out = handle(r);
    ASSERT_NE(out.status, 500) << r.target << " " << out.body;
    if (out.status >= 400) {
      EXPECT_EQ(table("Orders") + table("Lines") + table("Tagged") + table("Owned") + table("Drops"), before)
          << r.target << " " << out.status << " " << out.body;
    }
    if (table("Orders").empty()) seed("Orders", R"j({"Id":1,"Note":"a"})j");
    if (table("Tagged").empty()) seed("Tagged", R"j({"Id":1,"Rev":1,"Count":0})j");
  }
}

TEST(EntityTags, ParsedAndNormalised) {
  EXPECT_TRUE(std::holds_alternative<AnyTag>(*parse_condition(" * ")));
  const auto two = parse_condition(R"(W/"a~b" , "c")");
  ASSERT_TRUE(two);
  EXPECT_EQ(std::get<std::vector<std::string>>(*two), (std::vector<std::string>{"a~b", "c"}));
  for (const char* bad : {"", "a", "\"a", "\"a\" \"b\"", "\"a\",", "W/", "\"a b\""}) {
    EXPECT_FALSE(parse_condition(bad)) << bad;
  }
  EXPECT_EQ(opaque_tag("W/\"1~2\""), "1~2");
  EXPECT_EQ(opaque_tag("\"x\""), "x");
}

}  // namespace
}  // namespace velid_webdata_odata::write
