// Reads through navigations, run by the whole engine against SQLite's
// in-memory engine on the same generated rows: paths such as
// /Customers(3)/Orders, any, all and $count over a navigation (also through
// a link table) and the null test of a single-valued navigation must select
// the rows SQLite's EXISTS, NOT EXISTS and correlated COUNT(*) select.
// Orders have null and dangling customers and null amounts.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "velid-webdata/odata/testing/error_shape.h"
#include "velid-webdata/odata/testing/sqlite_rig.h"
#include "velid-webdata/residual/store.h"

namespace velid_webdata_odata::engine::lambda_diff_test {
namespace {

namespace cat = velid_webdata_catalog::entity_set;
namespace ir = velid_webdata_ir;
namespace store = velid_webdata_residual::store;
using cat::EdmType;
using cat::EntitySet;
using cat::Property;
using ir::value::Value;

// The same name appears in the entity sets, the snapshot's table references and the backend map,
// which is how the engine finds the rows.
constexpr const char* kBackend = "mem";
// Orders draw their customer from 1 to kCustomers - 3, so customers 10 to 12 have none. They
// exercise empty collections: any() is false, all() is true and $count is 0.
constexpr int kCustomers = 12;
constexpr int kOrders = 60;
constexpr int kProducts = 8;

// The parts one after another.
std::string joined(std::initializer_list<std::string_view> parts) {
  // Takes views, so literals and strings can be mixed in one call.
  std::string out;
  for (const std::string_view p : parts) out += p;
  return out;
}

// These two render the same optional value, one for the engine's rows and one for SQLite's INSERT
// text, so a null goes into both stores alike.
Value maybe(std::optional<std::int64_t> v) { return v ? Value::int64(*v) : Value::null(); }
std::string sql_of(std::optional<std::int64_t> v) { return v ? std::to_string(*v) : "NULL"; }

// The first name of each pair is a property of the set that owns the navigation, the second one of
// the target.
cat::Navigation nav(const char* name, const char* target, cat::Pairs pairs, bool many) {
  cat::Navigation n;
  n.name = name;
  n.target = target;
  n.pairs = std::move(pairs);
  n.many = many;
  return n;
}

// Customers -Orders-> Orders -Customer-> Customers; Orders -Products-> Products
// through OrderProducts; Customers -Best-> Orders is single-valued.
ServiceCatalog shop_catalog() {
  EntitySet customers = EntitySet::make("Customers", {kBackend});
  customers.properties = {Property::required("Id", EdmType::int64()), Property::make("Name", EdmType::string()),
                          Property::make("BestId", EdmType::int64())};
  customers.key = {"Id"};
  // Both navigations end at Orders but match on different columns: Orders goes from the customer's
  // Id to CustId, while Best goes from BestId to the order's own Id and so reaches at most one
  // row.
  customers.navigations = {nav("Orders", "Orders", {{"Id", "CustId"}}, true),
                           nav("Best", "Orders", {{"BestId", "Id"}}, false)};
  EntitySet orders = EntitySet::make("Orders", {kBackend});
  orders.properties = {Property::required("Id", EdmType::int64()), Property::make("CustId", EdmType::int64()),
                       Property::make("Amount", EdmType::int64())};
  orders.key = {"Id"};
  // The pairs stay empty here because the link table carries them: the first list leads from the
  // order to the link row, the second from the link row to the product.
  cat::Navigation products = nav("Products", "Products", {}, true);
  products.link = cat::LinkVia{{{"Id", "OrderId"}}, {{"ProductId", "Id"}}, "OrderProducts"};
  orders.navigations = {nav("Customer", "Customers", {{"CustId", "Id"}}, false), products};
  EntitySet product_set = EntitySet::make("Products", {kBackend});
  product_set.properties = {Property::required("Id", EdmType::int64()), Property::make("Label", EdmType::string())};
  product_set.key = {"Id"};
  // The link table is an entity set of its own in the catalog. Its key covers both columns, so an
  // order is linked to a product at most once and counting link rows is the same as counting
  // products.
  EntitySet links = EntitySet::make("OrderProducts", {kBackend});
  links.properties = {Property::required("OrderId", EdmType::int64()),
                      Property::required("ProductId", EdmType::int64())};
  links.key = {"OrderId", "ProductId"};
  return ServiceCatalog{}.with(customers).with(orders).with(product_set).with(links);
}

// Holds the same generated rows in SQLite and in an in-memory store behind the engine, and offers
// one reader for each that returns sorted ids, so a test only has to compare two lists.
class LambdaDiff : public sqlite_rig::SqliteRig {
 protected:
  void SetUp() override {
    SqliteRig::SetUp();
    exec("CREATE TABLE Customers (Id INTEGER PRIMARY KEY, Name TEXT, BestId INTEGER)");
    exec("CREATE TABLE Orders (Id INTEGER PRIMARY KEY, CustId INTEGER, Amount INTEGER)");
    exec("CREATE TABLE Products (Id INTEGER PRIMARY KEY, Label TEXT)");
    exec("CREATE TABLE OrderProducts (OrderId INTEGER, ProductId INTEGER, PRIMARY KEY (OrderId, ProductId))");
    // The seed is fixed and the standard defines this generator's output, so the rows are the same
    // on each run. Plain remainders are used because the library's distributions may differ
    // between implementations. Adding, removing or reordering a draw changes the data that follows
    // it.
    std::mt19937 rng(148);
    store::Rows customers;
    store::Rows orders;
    store::Rows products;
    store::Rows links;
    for (int c = 1; c <= kCustomers; ++c) {
      // About a third of the customers have no best order. The others get an id from 1 to 65, and
      // 61 to 65 lie past the last order, so a few may dangle.
      const std::optional<std::int64_t> best =
          rng() % 3 == 0 ? std::nullopt : std::optional<std::int64_t>(1 + rng() % (kOrders + 5));
      customers.push_back({Value::int64(c), Value::string("c" + std::to_string(c)), maybe(best)});
      exec("INSERT INTO Customers VALUES (" + std::to_string(c) + ", 'c" + std::to_string(c) + "', " + sql_of(best) +
           ")");
    }
    for (int o = 1; o <= kOrders; ++o) {
      // Customer 99 does not exist; some customers get no orders at all.
      std::optional<std::int64_t> cust = static_cast<std::int64_t>(1 + rng() % (kCustomers - 3));
      // Both draws are made for each order, and the second wins: an order picked by both ends up
      // with customer 99, not null.
      if (rng() % 7 == 0) cust = std::nullopt;
      if (rng() % 11 == 0) cust = 99;
      // Amounts run from 0 to 9, on both sides of the 5 used in the filters, and about one in five
      // is then replaced by null.
      std::optional<std::int64_t> amount = static_cast<std::int64_t>(rng() % 10);
      if (rng() % 5 == 0) amount = std::nullopt;
      orders.push_back({Value::int64(o), maybe(cust), maybe(amount)});
      exec("INSERT INTO Orders VALUES (" + std::to_string(o) + ", " + sql_of(cust) + ", " + sql_of(amount) + ")");
      for (int p = 1; p <= kProducts; ++p) {
        // Each product is linked with a chance of one in four, about two per order, so orders
        // without products and orders with three or more can both occur.
        if (rng() % 4 != 0) continue;
        links.push_back({Value::int64(o), Value::int64(p)});
        exec("INSERT INTO OrderProducts VALUES (" + std::to_string(o) + ", " + std::to_string(p) + ")");
      }
    }
    for (int p = 1; p <= kProducts; ++p) {
      // Products 3 and 6 are red and the other six blue. No label is null.
      const std::string label = p % 3 == 0 ? "red" : "blue";
      products.push_back({Value::int64(p), Value::string(label)});
      exec("INSERT INTO Products VALUES (" + std::to_string(p) + ", '" + label + "')");
    }
    const ServiceCatalog catalog = shop_catalog();
    store::Snapshot snapshot;
    // Each call consumes the snapshot and stores the extended one back. The table's shape comes
    // from the catalog, so the name must be that of a set declared in shop_catalog.
    auto table = [&](const char* name, store::Rows rows) {
      const ir::source::SourceRef ref{name, {kBackend}};
      snapshot =
          std::move(snapshot).with_table(ref, store::Table::make(*catalog.source(ref)).with_rows(std::move(rows)));
    };
    table("Customers", std::move(customers));
    table("Orders", std::move(orders));
    table("Products", std::move(products));
    table("OrderProducts", std::move(links));
    velid_webdata_exec::BackendMap backends;
    backends.map.emplace(ir::source::BackendId{kBackend},
                         std::make_shared<store::MemStore>(store::MemStore::from_snapshot(std::move(snapshot))));
    ServiceConfig config = ServiceConfig::make("svc");
    // With no page size, the answer is not cut into pages, which matters because `ids` reads a
    // single response. The next setting lets requests without a limit through.
    config.page_size = std::nullopt;
    config.refuse_unbounded = false;
    auto e = Engine::try_new(config, catalog, std::move(backends));
    // A fatal failure returns from SetUp, so the engine is not taken from a failed result.
    ASSERT_TRUE(e) << e.error().to_string();
    engine_ = *e;
  }
  // Returns the first column of each row, sorted because the queries have no ORDER BY. If the
  // statement does not compile, the expectation fails, `st` stays null, the step call reports
  // misuse instead of a row, and the result is empty.
  std::vector<std::int64_t> sqlite_ids(const std::string& sql) {
    std::vector<std::int64_t> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(st) == SQLITE_ROW) out.push_back(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
    std::sort(out.begin(), out.end());
    return out;
  }

  // The ids the engine answers, sorted.
  std::vector<std::int64_t> ids(const std::string& target) {
    // Accepts both shapes of answer: a collection with its rows under `value`, or a single entity
    // with its Id at the top. A status other than 200 fails the expectation and returns before the
    // body is parsed.
    const Response r = get(target);
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    std::vector<std::int64_t> out;
    if (r.status != 200) return out;
    const auto body = nlohmann::json::parse(r.body);
    if (body.contains("value")) {
      for (const auto& row : body["value"]) out.push_back(row["Id"].get<std::int64_t>());
    } else if (body.contains("Id")) {
      out.push_back(body["Id"].get<std::int64_t>());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Covers each form a path can take: a collection, its count, a key on the last step, a step
// through the link table and a single-valued navigation at the end.
TEST_F(LambdaDiff, PathsThroughNavigationsReadTheRelatedRows) {
  for (int k = 1; k <= kCustomers; ++k) {
    const std::string c = std::to_string(k);
    EXPECT_EQ(ids("/Customers(" + c + ")/Orders?$select=Id"), sqlite_ids("SELECT Id FROM Orders WHERE CustId = " + c));
    // The count comes back as bare text, so it is compared with the number of ids as a string.
    const Response count = get("/Customers(" + c + ")/Orders/$count");
    EXPECT_EQ(count.status, 200) << count.body;
    EXPECT_EQ(count.body, std::to_string(sqlite_ids("SELECT Id FROM Orders WHERE CustId = " + c).size())) << c;
    // A key on the last step narrows it; no such related entity is not found.
    const std::string o = std::to_string(k * 4);
    const std::vector<std::int64_t> own =
        sqlite_ids(joined({"SELECT Id FROM Orders WHERE CustId = ", c, " AND Id = ", o}));
    const std::string entity = joined({"/Customers(", c, ")/Orders(", o, ")"});
    if (own.empty()) {
      EXPECT_EQ(get(entity).status, 404) << entity;
    } else {
      EXPECT_EQ(ids(entity), own);
    }
  }
  // Two deep, the second step through the link table.
  for (int o = 1; o <= kOrders; ++o) {
    const std::string id = std::to_string(o);
    // For most of these combinations the order belongs to another customer. The path ends at a
    // collection, so the expected answer is then 200 with no rows, not 404.
    for (const std::string_view c : {"1", "2", "3"}) {
      EXPECT_EQ(ids(joined({"/Customers(", c, ")/Orders(", id, ")/Products"})),
                sqlite_ids(joined({"SELECT l.ProductId FROM OrderProducts l JOIN Orders o ON o.Id = l.OrderId WHERE "
                                   "o.Id = ",
                                   id, " AND o.CustId = ", c})));
    }
  }
  // Every seventh order, from 1 to 57, is enough for the one-step paths.
  for (int o = 1; o <= kOrders; o += 7) {
    const std::string id = std::to_string(o);
    EXPECT_EQ(ids("/Orders(" + id + ")/Products"),
              sqlite_ids("SELECT ProductId FROM OrderProducts WHERE OrderId = " + id));
    // The join finds no owner for a null customer or for customer 99. The path then ends at a
    // single-valued navigation without a related entity, which is answered with 204, unlike the
    // 404 for a missing key above.
    const std::vector<std::int64_t> owner =
        sqlite_ids("SELECT c.Id FROM Customers c JOIN Orders o ON o.CustId = c.Id WHERE o.Id = " + id);
    const Response r = get("/Orders(" + id + ")/Customer");
    if (owner.empty()) {
      EXPECT_EQ(r.status, 204) << id << " " << r.body;
    } else {
      EXPECT_EQ(ids("/Orders(" + id + ")/Customer"), owner);
    }
  }
}

// Runs each filter against the engine and a hand-written WHERE clause against SQLite; the two must
// select the same outer ids.
TEST_F(LambdaDiff, LambdasOverNavigationsSelectWhatSQLiteSelects) {
  struct Case {
    const char* set;
    // Already percent-encoded, since it is pasted into the request target as it stands.
    const char* filter;
    const char* where;  // over the outer row `t`
  };
  // The `all` case on amounts needs COALESCE, because in SQL NOT of a null comparison is null and
  // would hide the row that breaks the condition. The one on labels can use <> directly, as labels
  // are never null. Other cases put two rewritten parts, or one and a plain comparison, in a
  // single filter, and one nests a lambda that goes through the link table.
  const Case cases[] = {
      {"Customers", "Orders/any()", "EXISTS (SELECT 1 FROM Orders o WHERE o.CustId = t.Id)"},
      {"Customers", "Orders/any(o:o/Amount%20gt%205)",
       "EXISTS (SELECT 1 FROM Orders o WHERE o.CustId = t.Id AND o.Amount > 5)"},
      // True when there are none; a null amount is not greater than 5.
      {"Customers", "Orders/all(o:o/Amount%20gt%205)",
       "NOT EXISTS (SELECT 1 FROM Orders o WHERE o.CustId = t.Id AND NOT COALESCE(o.Amount > 5, 0))"},
      {"Customers", "not%20Orders/any(o:o/Amount%20eq%20null)",
       "NOT EXISTS (SELECT 1 FROM Orders o WHERE o.CustId = t.Id AND o.Amount IS NULL)"},
      {"Customers", "Orders/$count%20gt%202", "(SELECT COUNT(*) FROM Orders o WHERE o.CustId = t.Id) > 2"},
      {"Customers", "Orders/$count%20eq%200%20or%20Id%20eq%201",
       "(SELECT COUNT(*) FROM Orders o WHERE o.CustId = t.Id) = 0 OR t.Id = 1"},
      {"Customers", "Orders/any(o:o/Products/any(p:p/Label%20eq%20'red'))",
       "EXISTS (SELECT 1 FROM Orders o JOIN OrderProducts l ON l.OrderId = o.Id JOIN Products p ON p.Id = "
       "l.ProductId WHERE o.CustId = t.Id AND p.Label = 'red')"},
      {"Orders", "Products/any(p:p/Id%20gt%206)",
       "EXISTS (SELECT 1 FROM OrderProducts l WHERE l.OrderId = t.Id AND l.ProductId > 6)"},
      {"Orders", "Products/all(p:p/Label%20eq%20'blue')",
       "NOT EXISTS (SELECT 1 FROM OrderProducts l JOIN Products p ON p.Id = l.ProductId WHERE l.OrderId = t.Id AND "
       "p.Label <> 'blue')"},
      {"Orders", "Products/$count%20ge%203", "(SELECT COUNT(*) FROM OrderProducts l WHERE l.OrderId = t.Id) >= 3"},
      // The null test of a single-valued navigation: no related row, a dangling key included.
      {"Orders", "Customer%20eq%20null", "NOT EXISTS (SELECT 1 FROM Customers c WHERE c.Id = t.CustId)"},
      {"Orders", "Customer%20ne%20null", "EXISTS (SELECT 1 FROM Customers c WHERE c.Id = t.CustId)"},
      {"Customers", "Best%20eq%20null%20and%20Orders/any()",
       "NOT EXISTS (SELECT 1 FROM Orders o WHERE o.Id = t.BestId) AND EXISTS (SELECT 1 FROM Orders o WHERE "
       "o.CustId = t.Id)"},
  };
  for (const Case& c : cases) {
    // Only Id is selected, the one field `ids` reads.
    const std::string target = std::string("/") + c.set + "?$select=Id&$filter=" + c.filter;
    EXPECT_EQ(ids(target), sqlite_ids(std::string("SELECT t.Id FROM ") + c.set + " t WHERE " + c.where)) << target;
  }
}

// Pins status and wording. A collection operator on a single-valued navigation is a mistake in the
// query and gets 400; a body that looks outside its own lambda is understood but not supported and
// gets 501.
TEST_F(LambdaDiff, LambdasTheyCannotLowerAreRefusedInWords) {
  struct Case {
    const char* target;
    std::uint16_t status;
    const char* body;
  };
  // In the third case Id has no variable, so it means the customer's Id. In the last, the outer
  // lambda over Orders is accepted, and the error names Products because it is the inner body that
  // uses o, a variable it does not bind.
  const Case cases[] = {
      {"/Orders?$filter=Customer/any()", 400,
       R"j({"error":{"code":"InvalidQuery","message":"$filter: `Customer` is single-valued; any, all and $count apply to collections","target":"Customer"}})j"},
      {"/Customers?$filter=Best/$count%20gt%201", 400,
       R"j({"error":{"code":"InvalidQuery","message":"$filter: `Best` is single-valued; any, all and $count apply to collections","target":"Best"}})j"},
      {"/Customers?$filter=Orders/any(o:o/Amount%20gt%20Id)", 501,
       R"j({"error":{"code":"NotImplemented","message":"$filter: the lambda over `Orders` refers to the entity outside it ($it or an enclosing lambda variable); only its own variable is supported","target":"Orders"}})j"},
      {"/Customers?$filter=Orders/any(o:o/Products/any(p:p/Id%20eq%20o/Amount))", 501,
       R"j({"error":{"code":"NotImplemented","message":"$filter: the lambda over `Products` refers to the entity outside it ($it or an enclosing lambda variable); only its own variable is supported","target":"Products"}})j"},
  };
  for (const Case& c : cases) {
    const Response r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    // The body is compared as a whole string, so a change to the wording, the order of the fields
    // or the target breaks the test.
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_TRUE(testing::has_error_shape(r.body)) << c.target;
  }
}

}  // namespace
}  // namespace velid_webdata_odata::engine::lambda_diff_test
