// The update tests' catalog and fixture: orders with owned lines, a set
// tagged by a revision, rows owned by their caller, sets that take writes
// they never show, a key the store does not hold unique, an upserting set,
// a row-rule set and a bound set, on one memory store, with requests run
// to their answers.
//
//   TEST_F(UpdateTest, Example) {
//     EXPECT_EQ(send(Method::Patch, "/Orders(1)", R"({"Qty":2})").status, 204);
//     EXPECT_EQ(table("Orders"), "...");
//   }
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "velid-webdata/odata/write/testing/write_rig.h"
#include "velid-webdata/residual/store.h"

namespace velid_webdata_odata::write::testing {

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
  // The region is fixed when the condition is made, so a catalog can hold several conditions that
  // differ in nothing else.
  explicit InRegion(std::string r) : region(std::move(r)) {}
  // The caller's context is ignored, so the same rule holds for every caller. The tree is built in
  // the arena of a fresh BoundCondition, leaves first, since the comparison takes their ids.
  std::expected<policy::BoundCondition, policy::PolicyError> bind(const policy::Context& /*context*/) const override {
    namespace ex = ir::expr;
    policy::BoundCondition out;
    const auto field = out.exprs.expr(ex::Expr(ex::Field{std::nullopt, {SharedStr("Region")}}));
    const auto value = out.exprs.expr(ex::Expr(ex::Literal{Value::string(region)}));
    // Codepoint collation compares exactly, so a row whose Region is `eu` does not match `EU`.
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
inline ServiceCatalog update_catalog() {
  EntitySet orders = EntitySet::make("Orders", {"mem"});
  // The order here is the order of a row's cells. Rows seeded by position and the text from
  // table() follow it, so moving a property means changing both.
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
  // Without this the update would carry over Text `x` from the add it was copied from. Portable
  // stays true, as copied.
  change.fixed_values.clear();
  change.filter = "Text eq 'a'";
  // Copied from the update rather than the add, so it keeps the filter on Text and the empty fixed
  // values; its kind and portable are then changed.
  velid_webdata_catalog::binding::OperationBinding remove = change;
  remove.kind.kind = velid_webdata_catalog::binding::BindingKind::Kind::Remove;
  remove.portable = false;
  bound.default_bindings = {add, change, remove};
  EntitySet lines = EntitySet::make("Lines", {"mem"});
  lines.properties = {Property::required("OrderId", EdmType::int64()), Property::required("No", EdmType::int64()),
                      Property::make("Qty", EdmType::int64())};
  // Both columns form the key, so a line number need be unique just within its order: (1, 1) and
  // (2, 1) are two lines.
  lines.key = {"OrderId", "No"};
  EntitySet tagged = EntitySet::make("Tagged", {"mem"});
  tagged.properties = {Property::required("Id", EdmType::int64()), Property::make("Rev", EdmType::int64()),
                       Property::make("Count", EdmType::int64())};
  tagged.key = {"Id"};
  // Rev is the tag's one source column: a write that changes Count and leaves Rev alone leaves the
  // tag's source unchanged.
  tagged.etag = cat::EtagSource{cat::EtagSource::Kind::Columns, {"Rev"}, {}};
  EntitySet owned = EntitySet::make("Owned", {"mem"});
  // SetUp seeds OwnerId with Int64 values, the kind scalar_of gives every integer type, while the
  // caller's subject is the text `42`.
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
  // Copied before the catalog takes blind by move below. The name must be replaced and the update
  // flag switched off, or Shed would take updates as well.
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

// googletest makes a new fixture object for each test, so writes of one test do not reach the
// next. The engine and table() work on the same store.
class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Used for the table schemas alone; the engine gets a second catalog from the same function. A
    // set added there also needs its name in the list below to have a table.
    const ServiceCatalog catalog = update_catalog();
    store::Snapshot snap;
    for (const char* s :
         {"Orders", "Lines", "Tagged", "Owned", "Drops", "Blind", "Shed", "Dupes", "Kept", "Secrets", "Bound"}) {
      const ir::source::SourceRef ref{s, {"mem"}};
      store::Table t = store::Table::make(*catalog.source(ref));
      if (std::string_view(s) == "Owned") {
        // Row 2 belongs to the caller json_request sets, subject 42, and row 1 to someone else, so
        // a test can try both sides of the ownership rule.
        t = std::move(t).with_rows({{Value::int64(1), Value::int64(7), Value::string("theirs")},
                                    {Value::int64(2), Value::int64(42), Value::string("mine")}});
      } else if (std::string_view(s) == "Dupes") {
        // Two rows under one key, put in the snapshot directly, so a write to Id 1 meets more than
        // one match.
        t = std::move(t).with_rows({{Value::int64(1), Value::string("a")}, {Value::int64(1), Value::string("b")}});
      } else if (std::string_view(s) == "Secrets") {
        t = std::move(t).with_rows({{Value::int64(1), Value::string("a"), Value::string("EU")},
                                    {Value::int64(2), Value::string("b"), Value::string("US")}});
      } else if (std::string_view(s) == "Drops" || std::string_view(s) == "Blind" || std::string_view(s) == "Shed") {
        // Callers cannot read these sets, so a known row is placed here for tests to look up
        // through table(). Sets with no branch start empty.
        t = std::move(t).with_rows({{Value::int64(1), Value::string("kept")}});
      }
      snap = std::move(snap).with_table(ref, std::move(t));
    }
    mem_ = std::make_shared<store::MemStore>(store::MemStore::from_snapshot(std::move(snap)));
    velid_webdata_exec::BackendMap backends;
    backends.map.emplace(ir::source::BackendId{"mem"}, mem_);
    auto e = Engine::try_new(ServiceConfig::make("tavric"), update_catalog(), std::move(backends));
    // A failed assertion returns from SetUp here, before the empty result is read; googletest then
    // skips the test body, so no test runs with a null engine_.
    ASSERT_TRUE(e) << e.error().to_string();
    engine_ = *e;
  }

  static Request request(Method method, std::string_view target, std::optional<std::string> body = std::nullopt) {
    return json_request(method, target, std::move(body));
  }

  Response handle(const Request& r) const { return run_request(*engine_, r); }
  Response send(Method m, std::string_view target, std::optional<std::string> body = std::nullopt) const {
    return handle(request(m, target, std::move(body)));
  }
  // Goes through a POST as the usual caller, so the row passes the same checks as a test's own
  // creates. return=minimal goes with the expected 204. A failed assertion ends just this
  // function; the calling test goes on unless it checks for fatal failures.
  void seed(std::string_view set, std::string body) const {
    Request r = request(Method::Post, "/" + std::string(set), std::move(body));
    r.prefer = "return=minimal";
    const Response out = handle(r);
    ASSERT_EQ(out.status, 204) << out.body;
  }

  // Reads the store, not the engine, so no policy applies and even the unreadable sets show. Dupes
  // starts out as `1,a,;1,b,;`.
  std::string table(const char* set) const { return table_text(*mem_, set); }

  // An empty or non-JSON body, as after a 204, makes the parse throw. An object without `error`
  // gives a JSON null. The result is a copy because the parsed document ends with this call.
  static nlohmann::json error_of(const Response& r) { return nlohmann::json::parse(r.body)["error"]; }

  std::shared_ptr<store::MemStore> mem_;
  std::shared_ptr<const Engine> engine_;
};

}  // namespace velid_webdata_odata::write::testing
