// Expanded reads through the engine over an in-memory store: the related
// entities nested in each entity of the body, paged, ordered and counted per
// parent, checked against SQLite's ROW_NUMBER() OVER (PARTITION BY ...).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "velid-webdata/odata/engine.h"
#include "velid-webdata/residual/store.h"
#include "velid-webdata/residual/testing/sqlite_twin.h"

namespace velid_webdata_odata::engine::expanded_read {
namespace {

namespace cat = velid_webdata_catalog::entity_set;
namespace ir = velid_webdata_ir;
namespace store = velid_webdata_residual::store;
using cat::EdmType;
using cat::EntitySet;
using cat::Property;
using ir::value::Value;
using platform::runtime::Runtime;
using platform::runtime::Task;
using Rows = std::vector<std::vector<Value>>;

constexpr const char* kBackend = "mem";

// Orders (Id, Ref) with their Lines (Id, OrderId, Qty); each line leads back
// to its order.
ServiceCatalog orders_catalog() {
  EntitySet orders = EntitySet::make("Orders", {kBackend});
  orders.properties = {Property::required("Id", EdmType::int64()), Property::make("Ref", EdmType::string())};
  orders.key = {"Id"};
  // The pair reads own property, then target property: an order's Id matches a line's OrderId. The
  // true marks a collection, which is why Lines appears as an array in the bodies.
  orders.navigations = {cat::Navigation{"Lines", "Lines", {{"Id", "OrderId"}}, cat::kUnresolved, true, std::nullopt}};
  EntitySet lines = EntitySet::make("Lines", {kBackend});
  // OrderId and Qty are not required, since the tests store null in both.
  lines.properties = {Property::required("Id", EdmType::int64()), Property::make("OrderId", EdmType::int64()),
                      Property::make("Qty", EdmType::int64())};
  lines.key = {"Id"};
  // The same link with the pair turned round. With false it leads to a single entity, so the body
  // holds one object, or null when no order matches.
  lines.navigations = {cat::Navigation{"Order", "Orders", {{"OrderId", "Id"}}, cat::kUnresolved, false, std::nullopt}};
  return ServiceCatalog{}.with(std::move(orders)).with(std::move(lines));
}

Value opt(std::optional<std::int64_t> v) { return v ? Value::int64(*v) : Value::null(); }

class EngineExpandTest : public ::testing::Test {
 protected:
  // Each test calls this before its first get, because engine_ is null until then. The values of a
  // row follow the order of the properties in orders_catalog().
  void load(const Rows& orders, const Rows& lines) {
    const ServiceCatalog catalog = orders_catalog();
    const ir::source::SourceRef o{"Orders", {kBackend}};
    const ir::source::SourceRef l{"Lines", {kBackend}};
    auto snapshot = store::Snapshot()
                        .with_table(o, store::Table::make(*catalog.source(o)).with_rows(orders))
                        .with_table(l, store::Table::make(*catalog.source(l)).with_rows(lines));
    velid_webdata_exec::BackendMap backends;
    backends.map.emplace(ir::source::BackendId{kBackend},
                         std::make_shared<store::MemStore>(store::MemStore::from_snapshot(std::move(snapshot))));
    auto e = Engine::try_new(ServiceConfig::make("tavric"), orders_catalog(), std::move(backends));
    ASSERT_TRUE(e) << e.error().to_string();
    engine_ = *e;
  }

  Response get(std::string_view target) {
    Response out;
    // block_on finishes the task before this statement ends, so the temporary closure and the
    // locals it refers to outlive their use.
    rt_.block_on([&]() -> Task<void> {
      out = engine_->get(target);
      co_return;
    }());
    return out;
  }

  // The body of a read that must succeed, parsed.
  nlohmann::json read(std::string_view target) {
    const Response r = get(target);
    // An ASSERT cannot stand here, as it needs a function that returns void; the parse below
    // therefore also runs on a failed response.
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    // The false turns off parse exceptions: malformed text gives a discarded value instead of a
    // throw.
    return nlohmann::json::parse(r.body, nullptr, false);
  }

  Runtime rt_ = Runtime::virtual_time();
  std::shared_ptr<const Engine> engine_;
};

TEST_F(EngineExpandTest, RelatedEntitiesAreNestedInTheBody) {
  load({{Value::int64(1), Value::string("a")}, {Value::int64(2), Value::null()}},
       {{Value::int64(10), Value::int64(1), Value::int64(5)},
        {Value::int64(11), Value::int64(1), Value::int64(7)},
        {Value::int64(12), Value::int64(1), Value::int64(6)},
        {Value::int64(13), Value::null(), Value::int64(1)}});
  // A $select names the key as well (as at the top level).
  struct Case {
    std::string_view target;
    std::string_view body;
  };
  const Case cases[] = {
      {"/Orders(1)?$expand=Lines($top=2;$orderby=Qty%20desc;$select=Id)",
       R"j({"@odata.context":"tavric/$metadata#Orders(Lines(Id))/$entity","Id":1,"Ref":"a","Lines":[{"Id":11},{"Id":12}]})j"},
      {"/Orders(2)?$expand=Lines($count=true)",
       R"j({"@odata.context":"tavric/$metadata#Orders(Lines())/$entity","Id":2,"Ref":null,"Lines@odata.count":0,"Lines":[]})j"},
      {"/Orders(1)?$select=Id&$expand=Lines($count=true;$top=1;$orderby=Id;$select=Qty)",
       R"j({"@odata.context":"tavric/$metadata#Orders(Id,Lines(Qty,Id))/$entity","Id":1,"Lines@odata.count":3,"Lines":[{"Qty":5,"Id":10}]})j"},
      {"/Orders(1)?$select=Id&$expand=Lines/$count",
       R"j({"@odata.context":"tavric/$metadata#Orders(Id,Lines())/$entity","Id":1,"Lines@odata.count":3})j"},
      {"/Lines?$filter=Id%20ge%2012&$select=Id&$expand=Order($select=Ref)",
       R"j({"@odata.context":"tavric/$metadata#Lines(Id,Order(Ref,Id))","value":[{"Id":12,"Order":{"Ref":"a","Id":1}},{"Id":13,"Order":null}]})j"},
  };
  for (const Case& c : cases) {
    const Response r = get(c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_TRUE(nlohmann::json::accept(r.body)) << c.target;
  }
}

// Random orders and lines (lines of no order, of a missing order, null
// quantities and ties among them): each order's first two lines by quantity,
// and each order's line count, are SQLite's.
TEST_F(EngineExpandTest, PerParentPagesAndCountsAreSqlitesPartitions) {
  // The fixed seed keeps runs repeatable. No expected value depends on the numbers drawn, because
  // SQLite works out the answers from the same rows.
  std::mt19937 rng(150);
  Rows orders;
  Rows lines;
  for (std::int64_t id = 1; id <= 40; ++id)
    orders.push_back({Value::int64(id), Value::string("r" + std::to_string(id))});
  // 0 becomes a null OrderId, 1 to 40 name real orders, and 41 to 44 name orders that do not
  // exist.
  std::uniform_int_distribution<int> order_of(0, 44);
  // 6 becomes null, which leaves the quantities 0 to 5. With 300 lines over so few values, ties
  // are certain.
  std::uniform_int_distribution<int> qty(0, 6);
  for (std::int64_t id = 1; id <= 300; ++id) {
    const int o = order_of(rng);
    const int q = qty(rng);
    lines.push_back({Value::int64(id), opt(o == 0 ? std::nullopt : std::optional<std::int64_t>(o)),
                     opt(q == 6 ? std::nullopt : std::optional<std::int64_t>(q))});
  }
  load(orders, lines);
  velid_webdata_residual::testing::Sqlite twin;
  twin.load("Orders", {"Id INTEGER", "Ref TEXT"}, orders);
  twin.load("Lines", {"Id INTEGER", "OrderId INTEGER", "Qty INTEGER"}, lines);

  using Shown = std::map<std::int64_t, std::vector<std::string>>;
  Shown want_top;
  // Ties in Qty are broken by ascending Id, so the engine must fall back to the key in the same
  // way. SQLite sorts NULL lowest, which puts null quantities last under DESC. The outer ORDER BY
  // matters too, because push_back keeps the order in which rows arrive.
  for (const auto& row : twin.query("SELECT o.Id, l.Id FROM Orders o JOIN (SELECT Id, OrderId, ROW_NUMBER() OVER "
                                    "(PARTITION BY OrderId ORDER BY Qty DESC, Id) AS rn FROM Lines) l "
                                    "ON l.OrderId = o.Id WHERE l.rn <= 2 ORDER BY o.Id, l.rn")) {
    want_top[std::stoll(row[0])].push_back(row[1]);
  }
  Shown want_count;
  // The LEFT JOIN keeps orders without lines, and COUNT(l.Id) skips the null row it makes for
  // them, giving 0 where COUNT(*) would give 1.
  for (const auto& row : twin.query("SELECT o.Id, COUNT(l.Id) FROM Orders o LEFT JOIN Lines l ON l.OrderId = o.Id "
                                    "GROUP BY o.Id")) {
    want_count[std::stoll(row[0])].push_back(row[1]);
  }

  // Brings a body into the same map as the SQLite results: per order, either its one count or its
  // line ids in body order. Numbers become strings because the twin returns its columns as text.
  const auto shown = [](const nlohmann::json& body, bool counts) {
    Shown out;
    for (const auto& o : body.at("value")) {
      auto& at = out[o.at("Id").get<std::int64_t>()];
      if (counts) {
        at.push_back(std::to_string(o.at("Lines@odata.count").get<std::uint64_t>()));
        continue;
      }
      for (const auto& l : o.at("Lines")) at.push_back(std::to_string(l.at("Id").get<std::int64_t>()));
    }
    // The lookup above makes an entry even for an order with no lines, but the inner join behind
    // want_top yields none, so empty entries go before the comparison. With counts, no entry is
    // empty.
    std::erase_if(out, [](const auto& p) { return p.second.empty(); });
    return out;
  };
  const nlohmann::json paged = read("/Orders?$expand=Lines($top=2;$orderby=Qty%20desc)");
  // Checked on its own because shown drops orders without lines, so comparing the maps would not
  // notice if such an order were missing from the body.
  EXPECT_EQ(paged.at("value").size(), orders.size());
  EXPECT_EQ(shown(paged, false), want_top);
  EXPECT_EQ(shown(read("/Orders?$expand=Lines($count=true)"), true), want_count);
  // The same counts are expected with $top=2 as without it: they cover all the lines of an order,
  // not just the page shown.
  EXPECT_EQ(shown(read("/Orders?$expand=Lines($count=true;$top=2;$orderby=Qty%20desc)"), true), want_count);
  EXPECT_EQ(shown(read("/Orders?$expand=Lines($count=true;$top=2;$orderby=Qty%20desc)"), false), want_top);
}

}  // namespace
}  // namespace velid_webdata_odata::engine::expanded_read
