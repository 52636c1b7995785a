// The hierarchy walks of $apply through the whole engine against SQLite's
// WITH RECURSIVE on the same 1,000-node forest: the rows below or above a set
// of start nodes (with and without the start, within a distance), and a
// traversal's rows in preorder, siblings by key either way.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/runtime.h"
#include "velid-webdata/odata/testing/sqlite_rig.h"
#include "velid-webdata/residual/store.h"
#include "velid-webdata/rewrite/policy.h"

namespace velid_webdata_odata::engine::hierarchy_diff_test {
namespace {

namespace cat = velid_webdata_catalog::entity_set;
namespace ir = velid_webdata_ir;
namespace store = velid_webdata_residual::store;
using cat::EdmType;
using cat::EntitySet;
using cat::Property;
using ir::value::Value;

constexpr const char* kBackend = "mem";
constexpr int kNodes = 1000;

class HierarchyDiff : public sqlite_rig::SqliteRig {
 protected:
  void SetUp() override {
    SqliteRig::SetUp();
    exec("CREATE TABLE Nodes (Id INTEGER PRIMARY KEY, ParentId INTEGER, Name TEXT)");
    // A forest: every tenth node or so starts a tree of its own, the rest hang
    // below a random earlier node.
    std::mt19937 rng(159);
    static const char* const kNames[] = {"a", "b", "c", "d"};
    store::Rows rows;
    exec("BEGIN");
    for (int i = 1; i <= kNodes; ++i) {
      std::optional<std::int64_t> parent;
      if (i > 1 && rng() % 10 != 0) parent = static_cast<std::int64_t>(rng() % static_cast<unsigned>(i - 1)) + 1;
      const std::string name = kNames[rng() % 4];
      rows.push_back({Value::int64(i), parent ? Value::int64(*parent) : Value::null(), Value::string(name)});
      exec("INSERT INTO Nodes VALUES (" + std::to_string(i) + ", " + (parent ? std::to_string(*parent) : "NULL") +
           ", '" + name + "')");
    }
    exec("COMMIT");
    EntitySet nodes = EntitySet::make("Nodes", {kBackend});
    nodes.properties = {Property::required("Id", EdmType::int64()), Property::make("ParentId", EdmType::int64()),
                        Property::make("Name", EdmType::string())};
    nodes.key = {"Id"};
    nodes.hierarchies = {velid_webdata_catalog::facts::Hierarchy{"Tree", "Id", "ParentId", std::nullopt}};
    const ServiceCatalog catalog = ServiceCatalog{}.with(nodes);
    const ir::source::SourceRef ref{"Nodes", {kBackend}};
    velid_webdata_exec::BackendMap backends;
    backends.map.emplace(ir::source::BackendId{kBackend},
                         std::make_shared<store::MemStore>(store::MemStore::from_snapshot(store::Snapshot().with_table(
                             ref, store::Table::make(*catalog.source(ref)).with_rows(std::move(rows))))));
    ServiceConfig config = ServiceConfig::make("svc");
    config.page_size = std::nullopt;
    config.refuse_unbounded = false;
    auto e = Engine::try_new(config, catalog, std::move(backends));
    ASSERT_TRUE(e) << e.error().to_string();
    engine_ = *e;
  }

  std::vector<std::int64_t> sqlite_ids(const std::string& sql) {
    std::vector<std::int64_t> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db_);
    while (sqlite3_step(st) == SQLITE_ROW) out.push_back(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
    return out;
  }

  // The Ids of the rows the engine answers, in the order it answers them.
  std::vector<std::int64_t> engine_ids(const std::string& target) {
    const Response r = get(target);
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    std::vector<std::int64_t> out;
    if (r.status != 200) return out;
    const auto body = nlohmann::json::parse(r.body);
    for (const auto& row : body["value"]) {
      EXPECT_FALSE(row.contains("$rank") || row.contains("$distance")) << row.dump();
      out.push_back(row["Id"].get<std::int64_t>());
    }
    return out;
  }

  static std::vector<std::int64_t> sorted(std::vector<std::int64_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

// The walk from the start rows `starts` (a WHERE condition on Nodes), one
// level a step: below them for "down", above them otherwise. `d` holds each
// reached node with its distance.
std::string walk_sql(const std::string& starts, bool down, bool keep_start, std::optional<int> max_distance,
                     const std::string& rows_where) {
  const std::string step = down ? "n.ParentId = w.Id" : "n.Id = (SELECT ParentId FROM Nodes WHERE Id = w.Id)";
  std::string sql = "WITH RECURSIVE w(Id, d) AS (SELECT Id, 0 FROM Nodes WHERE " + starts +
                    " UNION SELECT n.Id, w.d + 1 FROM Nodes n JOIN w ON " + step;
  if (max_distance) sql += " WHERE w.d < " + std::to_string(*max_distance);
  sql += ") SELECT DISTINCT Id FROM w WHERE Id IN (SELECT Id FROM Nodes WHERE " + rows_where + ")";
  if (!keep_start) sql += " AND d > 0";
  return sql + " ORDER BY Id";
}

TEST_F(HierarchyDiff, AncestorsAndDescendantsAreTheRecursiveWalk) {
  struct Case {
    const char* apply;
    std::string sql;
  };
  const Case cases[] = {
      {"descendants($root/Nodes,Tree,Id,filter(Id%20eq%202))", walk_sql("Id = 2", true, false, {}, "1")},
      {"descendants($root/Nodes,Tree,Id,filter(Id%20eq%202),keep%20start)", walk_sql("Id = 2", true, true, {}, "1")},
      {"descendants($root/Nodes,Tree,Id,filter(Name%20eq%20'a'),2)", walk_sql("Name = 'a'", true, false, 2, "1")},
      {"ancestors($root/Nodes,Tree,Id,filter(Id%20ge%20990))", walk_sql("Id >= 990", false, false, {}, "1")},
      {"ancestors($root/Nodes,Tree,Id,filter(Id%20eq%20777),1,keep%20start)",
       walk_sql("Id = 777", false, true, 1, "1")},
      // A filter before the walk restricts the rows answered, not the walk.
      {"filter(Name%20eq%20'b')/ancestors($root/Nodes,Tree,Id,filter(Id%20ge%20900))",
       walk_sql("Id >= 900", false, false, {}, "Name = 'b'")},
  };
  for (const Case& c : cases) {
    const std::string target = std::string("/Nodes?$apply=") + c.apply;
    const std::vector<std::int64_t> want = sqlite_ids(c.sql);
    EXPECT_FALSE(want.empty()) << c.sql;
    EXPECT_EQ(sorted(engine_ids(target)), want) << target;
    // The count read walks the same way.
    const Response count = get(std::string("/Nodes/$count?$apply=") + c.apply);
    EXPECT_EQ(count.status, 200) << count.body;
    EXPECT_EQ(count.body, std::to_string(want.size())) << target;
  }
}

TEST_F(HierarchyDiff, TraverseAnswersInPreorder) {
  // Preorder: the order of each node's path of keys from its root, zero-padded
  // so text order is key order; descending siblings pad the key's complement.
  const auto preorder = [&](bool descending, const std::string& rows_where) {
    const auto padded = [&](const std::string& id) {
      return "printf('%06d', " + (descending ? "1000000 - " + id : id) + ")";
    };
    return sqlite_ids("WITH RECURSIVE t(Id, path) AS (SELECT Id, " + padded("Id") +
                      " FROM Nodes WHERE ParentId IS NULL UNION ALL SELECT n.Id, t.path || '/' || " + padded("n.Id") +
                      " FROM Nodes n JOIN t ON n.ParentId = t.Id) SELECT Id FROM t WHERE Id IN (SELECT Id FROM Nodes "
                      "WHERE " +
                      rows_where + ") ORDER BY path");
  };
  const std::vector<std::int64_t> by_key = preorder(false, "1");
  ASSERT_EQ(by_key.size(), static_cast<std::size_t>(kNodes));
  EXPECT_EQ(engine_ids("/Nodes?$apply=traverse($root/Nodes,Tree,Id,preorder)"), by_key);
  EXPECT_EQ(engine_ids("/Nodes?$apply=traverse($root/Nodes,Tree,Id,preorder,Id%20desc)"), preorder(true, "1"));
  // The rows of the input only, still in the walk's order; and a page of them.
  const std::vector<std::int64_t> named_c = preorder(false, "Name = 'c'");
  EXPECT_EQ(engine_ids("/Nodes?$apply=filter(Name%20eq%20'c')/traverse($root/Nodes,Tree,Id,preorder)"), named_c);
  EXPECT_EQ(engine_ids("/Nodes?$apply=traverse($root/Nodes,Tree,Id,preorder)/skip(10)/top(5)"),
            std::vector<std::int64_t>(by_key.begin() + 10, by_key.begin() + 15));
  EXPECT_EQ(engine_ids("/Nodes?$apply=traverse($root/Nodes,Tree,Id,preorder)&$top=3"),
            std::vector<std::int64_t>(by_key.begin(), by_key.begin() + 3));
}

// Walks under a row-level policy: the walk and its rows are the caller's
// own, and a locked field stays masked in the walked rows.
class SecuredWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    EntitySet nodes = EntitySet::make("Nodes", {kBackend});
    nodes.properties = {Property::required("Id", EdmType::int64()), Property::make("ParentId", EdmType::int64()),
                        Property::make("Owner", EdmType::string()), Property::make("Secret", EdmType::string())};
    nodes.key = {"Id"};
    nodes.hierarchies = {velid_webdata_catalog::facts::Hierarchy{"Tree", "Id", "ParentId", std::nullopt}};
    velid_webdata_rewrite::policy::EntityPolicy p;
    p.owners = {velid_webdata_rewrite::policy::Ownership{
        velid_webdata_rewrite::policy::SharedStr("Owner"), std::nullopt, {}, false, false}};
    velid_webdata_rewrite::policy::FieldPolicy locked;
    locked.read.locked = true;
    p.fields.emplace(velid_webdata_rewrite::policy::SharedStr("Secret"), locked);
    const ServiceCatalog catalog = ServiceCatalog{}.with(nodes).with_policy("Nodes", std::move(p));
    // 1 (u1) -> 2 (u2) -> 3 (u1) -> 4 (u1); 5 (u2) is a root of its own.
    auto row = [](std::int64_t id, std::optional<std::int64_t> parent, const char* owner) {
      return store::Row{Value::int64(id), parent ? Value::int64(*parent) : Value::null(), Value::string(owner),
                        Value::string("secret" + std::to_string(id))};
    };
    const ir::source::SourceRef ref{"Nodes", {kBackend}};
    velid_webdata_exec::BackendMap backends;
    backends.map.emplace(ir::source::BackendId{kBackend},
                         std::make_shared<store::MemStore>(store::MemStore::from_snapshot(store::Snapshot().with_table(
                             ref, store::Table::make(*catalog.source(ref))
                                      .with_rows({row(1, {}, "u1"), row(2, 1, "u2"), row(3, 2, "u1"), row(4, 3, "u1"),
                                                  row(5, {}, "u2")})))));
    auto e = Engine::try_new(ServiceConfig::make("svc"), catalog, std::move(backends));
    ASSERT_TRUE(e) << e.error().to_string();
    engine_ = *e;
  }

  Response get_as(std::string_view target, const char* subject) {
    Request r = Request::get(target);
    ir::exec::Principal p;
    p.subject = ir::shared_str::SharedStr(subject);
    r.principal = p;
    Response out;
    rt_.block_on([&]() -> platform::runtime::Task<void> {
      out = engine_->handle(r);
      co_return;
    }());
    return out;
  }

  platform::runtime::Runtime rt_ = platform::runtime::Runtime::virtual_time();
  std::shared_ptr<const Engine> engine_;
};

TEST_F(SecuredWalk, TheWalkedRowsAreTheCallersAndTheLockedFieldStaysMasked) {
  // The walk passes only through rows the caller may read: node 2 is u2's, so
  // nothing is below 1, 3 is a root, and 4's ancestors end at 3.
  struct Case {
    const char* target;
    std::vector<std::int64_t> ids;
  };
  const Case cases[] = {
      {"/Nodes?$apply=traverse($root/Nodes,Tree,Id,preorder)", {1, 3, 4}},
      {"/Nodes?$apply=descendants($root/Nodes,Tree,Id,filter(Id%20eq%201))", {}},
      {"/Nodes?$apply=descendants($root/Nodes,Tree,Id,filter(Id%20eq%203))", {4}},
      {"/Nodes?$apply=ancestors($root/Nodes,Tree,Id,filter(Id%20eq%204),keep%20start)", {3, 4}},
  };
  for (const Case& c : cases) {
    const Response r = get_as(c.target, "u1");
    ASSERT_EQ(r.status, 200) << c.target << " " << r.body;
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << c.target << " " << r.body;
    const auto body = nlohmann::json::parse(r.body);
    std::vector<std::int64_t> ids;
    for (const auto& row : body["value"]) {
      ids.push_back(row["Id"].get<std::int64_t>());
      EXPECT_EQ(row["Owner"], "u1") << c.target << " " << r.body;
      EXPECT_TRUE(row["Secret"].is_null()) << c.target << " " << r.body;
      EXPECT_EQ(row["@VelidData.Hidden"], nlohmann::json::array({"Secret"})) << c.target << " " << r.body;
      EXPECT_FALSE(row.contains("$rank") || row.contains("$distance")) << row.dump();
    }
    EXPECT_EQ(ids, c.ids) << c.target << " " << r.body;
  }
}
}  // namespace
}  // namespace velid_webdata_odata::engine::hierarchy_diff_test
