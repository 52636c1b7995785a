/*
 * Runs GET /$all against an in-memory store and checks the order of rows, paging, refused options,
 * locked sets and counts. The fixture fills the store and a SQLite database with the same rows of
 * A and B, so that SQL can supply the expected window and counts. A test calls build first, which
 * installs the engine, and then compares the Names in the JSON answer. Names are unique across the
 * sets, so a list of them shows both which rows came and in what order.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nlohmann/json.hpp"
#include "velid-webdata/odata/engine.h"
#include "velid-webdata/odata/testing/sqlite_rig.h"
#include "velid-webdata/residual/store.h"

namespace velid_webdata_odata::engine {
namespace {

namespace cat = velid_webdata_catalog::entity_set;
namespace ir = velid_webdata_ir;
namespace store = velid_webdata_residual::store;
using ir::value::Value;
using nlohmann::json;

// Sets A and B (Id, Name) and Locked, which no caller may read; the same
// rows of A and B in SQLite.
class AllTest : public sqlite_rig::SqliteRig {
 protected:
  // Builds the catalog, then the rows, then the engine, and moves each finished part into the
  // next. It returns void because ASSERT_TRUE can only be used in such a function.
  void build(std::int64_t a_rows, std::int64_t b_rows, std::optional<std::uint64_t> page_size,
             std::map<std::string, std::string> type_names = {}) {
    velid_webdata_catalog::service_catalog::ServiceCatalog catalog;
    store::Snapshot snap;
    std::vector<std::pair<std::string, std::int64_t>> sets = {{"A", a_rows}, {"B", b_rows}, {"Locked", 2}};
    for (const auto& [name, rows] : sets) catalog = std::move(catalog).with(set(name));
    velid_webdata_rewrite::policy::EntityPolicy locked;
    // Locks reads of this set for all callers, which the tests see as a 403 on /Locked.
    locked.fetch.locked = true;
    catalog = std::move(catalog).with_policy("Locked", std::move(locked));
    for (const auto& [name, n] : sets) {
      // Locked gets rows in the store but no SQLite table, so the SQL totals leave it out as the
      // answer should.
      if (name != "Locked") exec("CREATE TABLE " + name + " (Id INTEGER, Name TEXT)");
      std::vector<store::Row> rows;
      for (std::int64_t i = 1; i <= n; ++i) {
        // Set name and row number together, as in A1 or B1, tell which set a value came from.
        const std::string text = name + std::to_string(i);
        rows.push_back({Value::int64(i), Value::string(text)});
        if (name != "Locked") {
          std::string insert = "INSERT INTO ";
          insert += name;
          insert += " VALUES (" + std::to_string(i) + ", '";
          insert += text;
          insert += "')";
          exec(insert);
        }
      }
      // The table is made from the catalog's own source, so the sets must be in the catalog before
      // this loop runs.
      const ir::source::SourceRef ref{name, {"mem"}};
      snap = std::move(snap).with_table(ref, store::Table::make(*catalog.source(ref)).with_rows(std::move(rows)));
    }
    velid_webdata_exec::BackendMap backends;
    backends.map.emplace(ir::source::BackendId{"mem"},
                         std::make_shared<store::MemStore>(store::MemStore::from_snapshot(std::move(snap))));
    auto config = ServiceConfig::make("tavric");
    config.page_size = page_size;
    config.type_names = std::move(type_names);
    auto e = Engine::try_new(std::move(config), std::move(catalog), std::move(backends));
    ASSERT_TRUE(e) << e.error().to_string();
    engine_ = *e;
  }

  static cat::EntitySet set(const std::string& name) {
    cat::EntitySet s = cat::EntitySet::make(name, {"mem"});
    s.properties = {cat::Property::required("Id", cat::EdmType::int64()),
                    cat::Property::make("Name", cat::EdmType::string())};
    s.key = {"Id"};
    return s;
  }

  // The Names of the answer's values.
  static std::vector<std::string> names(const json& body) {
    std::vector<std::string> out;
    for (const auto& v : body["value"]) out.push_back(v["Name"]);
    return out;
  }

  std::vector<std::string> sqlite_names(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    // EXPECT_EQ and not ASSERT_EQ, since this function returns a value. If the statement does not
    // compile, st is null, the loop reads no row and the list stays empty.
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    return out;
  }
};

// The window spans two sets and two requests: A has three rows, B has one and a page holds two.
TEST_F(AllTest, AServerPageEndsInALinkThatReadsTheRest) {
  build(3, 1, 2, {{"B", "NS.Bee"}});
  const Response first = get("/$all");
  ASSERT_EQ(first.status, 200) << first.body;
  const json page = json::parse(first.body);
  // The limit is 0 + 2 + 1 = 3, so A3 is collected as well. It is not answered, but its presence
  // brings the link.
  EXPECT_EQ(names(page), (std::vector<std::string>{"A1", "A2"}));
  EXPECT_EQ(page["@odata.context"], "tavric/$metadata#Collection(Edm.EntityType)");
  ASSERT_TRUE(page.contains("@odata.nextLink")) << first.body;
  const std::string link = page["@odata.nextLink"];
  EXPECT_EQ(link, "tavric/$all?$skip=2");
  // Only B has a configured type name, so rows of A carry no type.
  EXPECT_FALSE(page["value"][0].contains("@odata.type"));

  // The link starts with the service root, which is removed to get a target for the next request.
  const Response rest = get(link.substr(std::string("tavric").size()));
  ASSERT_EQ(rest.status, 200) << rest.body;
  const json last = json::parse(rest.body);
  EXPECT_EQ(names(last), (std::vector<std::string>{"A3", "B1"}));
  // Skipping 2 of 4 rows leaves 2, which is no more than the take of 2, so the paging ends here.
  EXPECT_FALSE(last.contains("@odata.nextLink")) << rest.body;
  EXPECT_EQ(last["value"][1]["@odata.type"], "#NS.Bee");

  // With $top there is no server page, so no link.
  const json topped = json::parse(get("/$all?$top=1").body);
  EXPECT_EQ(names(topped), (std::vector<std::string>{"A1"}));
  EXPECT_FALSE(topped.contains("@odata.nextLink"));
}

// Each pair holds a query and the option that the error must name. The last query sends two
// refused options and expects the one that is tested first.
TEST_F(AllTest, OptionsBeyondTopSkipAndCountAnswer501) {
  build(1, 1, std::nullopt);
  const char* const options[][2] = {{"$filter=Id%20eq%201", "$filter"},
                                    {"$orderby=Id", "$orderby"},
                                    {"$select=Id", "$select"},
                                    {"$apply=aggregate(Id)", "$apply"},
                                    {"$filter=Id%20eq%201&$select=Id", "$filter"}};
  for (const auto& [query, option] : options) {
    const Response r = get(std::string("/$all?") + query);
    ASSERT_EQ(r.status, 501) << query << ": " << r.body;
    const json error = json::parse(r.body)["error"];
    EXPECT_EQ(error["target"], option) << query;
    EXPECT_EQ(error["message"], std::string(option) + " on $all is not supported: only $top, $skip and $count are");
  }
}

TEST_F(AllTest, ASetTheCallerMayNotReadAddsNeitherRowsNorCount) {
  build(2, 1, std::nullopt);
  // Makes sure the set is really refused when read directly; otherwise the checks below would
  // prove nothing about refusals.
  ASSERT_EQ(get("/Locked").status, 403);
  const Response r = get("/$all?$count=true");
  ASSERT_EQ(r.status, 200) << r.body;
  const json body = json::parse(r.body);
  EXPECT_EQ(names(body), (std::vector<std::string>{"A1", "A2", "B1"}));
  // Two rows of A and one of B; the two stored rows of Locked are missing from the sum.
  EXPECT_EQ(body["@odata.count"], 3);
}

TEST_F(AllTest, TopSkipAndCountMatchSqliteUnionAll) {
  // The page size of 1000 lies above the $top used here, so $top alone sets the take.
  build(4, 3, 1000);
  const Response r = get("/$all?$top=5&$skip=2&$count=true");
  ASSERT_EQ(r.status, 200) << r.body;
  const json body = json::parse(r.body);
  // Dropping A1 and A2 and taking five leaves A3, A4, B1, B2 and B3, so the window crosses from
  // one set into the next.
  EXPECT_EQ(
      names(body),
      sqlite_names("SELECT Name FROM (SELECT Id, Name FROM A UNION ALL SELECT Id, Name FROM B) LIMIT 5 OFFSET 2"));
  // Confirms that SQLite holds 4 and 3 rows, which backs the total of 7 expected below.
  const auto counts = sqlite_names("SELECT (SELECT count(*) FROM A) || ',' || (SELECT count(*) FROM B)");
  ASSERT_EQ(counts.size(), 1U);
  EXPECT_EQ(counts[0], "4,3");
  EXPECT_EQ(body["@odata.count"], 7);
  EXPECT_FALSE(body.contains("@odata.nextLink"));
  // A window that A alone fills still counts B, whose rows are not read.
  const json first = json::parse(get("/$all?$top=1&$count=true").body);
  // The limit is 0 + 1 + 1 = 2, which A's four rows fill, so B is asked for its count and not for
  // rows.
  EXPECT_EQ(names(first), (std::vector<std::string>{"A1"}));
  EXPECT_EQ(first["@odata.count"], 7);
  // A window past every row answers no values but still every count.
  const json past = json::parse(get("/$all?$skip=50&$count=true").body);
  // The limit is 50 + 1000 + 1, so all seven rows are collected and then skipped.
  EXPECT_TRUE(past["value"].empty());
  EXPECT_EQ(past["@odata.count"], 7);
}

}  // namespace
}  // namespace velid_webdata_odata::engine
