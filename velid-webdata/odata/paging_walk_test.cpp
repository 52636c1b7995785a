// Walks by next links through the whole engine, beside SQLite's in-memory
// engine asked the same page by page. A keyset or cursor walk continues after
// the last row it sent however rows are inserted and deleted between pages,
// so each page is SQLite's "after the cursor" query on the rows as they are
// then; an offset walk over rows that stay gives SQLite's order, every row
// once, ties and filtered rows included.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "velid-webdata/odata/paging.h"
#include "velid-webdata/odata/testing/sqlite_rig.h"
#include "velid-webdata/residual/store.h"

namespace velid_webdata_odata::engine::paging_walk_test {
namespace {

namespace cat = velid_webdata_catalog::entity_set;
namespace ir = velid_webdata_ir;
namespace store = velid_webdata_residual::store;
using ir::value::Value;

constexpr const char* kBackend = "mem";
constexpr std::size_t kPage = 7;

// Two sets of one shape: "Seqs" pages by its keyset property Seq, "Items"
// (key Seq) by offset and cursor tokens.
ServiceCatalog walk_catalog() {
  ServiceCatalog catalog;
  for (const char* name : {"Seqs", "Items"}) {
    auto s = cat::EntitySet::make(name, {kBackend});
    s.properties = {cat::Property::required("Seq", cat::EdmType::int64()),
                    cat::Property::make("Label", cat::EdmType::string())};
    s.key = {"Seq"};
    if (std::string(name) == "Seqs") s.reads.keyset = "Seq";
    catalog = std::move(catalog).with(s);
  }
  return catalog;
}

class PagingWalk : public sqlite_rig::SqliteRig {
 protected:
  void SetUp() override {
    SqliteRig::SetUp();
    const ServiceCatalog catalog = walk_catalog();
    store::Snapshot snapshot;
    for (const char* name : {"Seqs", "Items"}) {
      exec(std::string("CREATE TABLE ") + name + " (Seq INTEGER PRIMARY KEY, Label TEXT)");
      store::Rows rows;
      // Stored out of order, labels with ties and nulls.
      for (std::int64_t i = 59; i >= 0; --i) {
        const std::int64_t seq = (i * 37) % 60 * 3;
        const std::optional<std::string> label = seq % 11 == 0 ? std::nullopt : std::optional(label_of(seq));
        rows.push_back({Value::int64(seq), label ? Value::string(*label) : Value::null()});
        exec(std::string("INSERT INTO ") + name + " VALUES (" + std::to_string(seq) + ", " +
             (label ? "'" + *label + "'" : std::string("NULL")) + ")");
      }
      const ir::source::SourceRef ref{name, {kBackend}};
      snapshot =
          std::move(snapshot).with_table(ref, store::Table::make(*catalog.source(ref)).with_rows(std::move(rows)));
    }
    store_ = store::MemStore::from_snapshot(std::move(snapshot));
    velid_webdata_exec::BackendMap backends;
    backends.map.emplace(ir::source::BackendId{kBackend}, std::make_shared<store::MemStore>(store_));
    ServiceConfig config = ServiceConfig::make("svc");
    config.page_size = kPage;
    auto e = Engine::try_new(config, catalog, std::move(backends));
    ASSERT_TRUE(e) << e.error().to_string();
    engine_ = *e;
  }

  static std::string label_of(std::int64_t seq) { return std::string(1, static_cast<char>('a' + seq % 4)); }

  std::vector<std::int64_t> sqlite_seqs(const std::string& sql) {
    std::vector<std::int64_t> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(st) == SQLITE_ROW) out.push_back(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
    return out;
  }

  // One page: its Seqs and the next link's target, empty on the last page.
  std::pair<std::vector<std::int64_t>, std::string> page(const std::string& target) {
    const Response r = get(target);
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    if (r.status != 200) return {};
    const auto body = nlohmann::json::parse(r.body);
    std::vector<std::int64_t> seqs;
    for (const auto& row : body["value"]) seqs.push_back(row["Seq"].get<std::int64_t>());
    std::string next;
    if (body.contains("@odata.nextLink")) next = body["@odata.nextLink"].get<std::string>().substr(3);  // "svc"
    return {seqs, next};
  }

  // Inserts `seq` on both sides, unless SQLite has it.
  void insert(const std::string& set, std::int64_t seq) {
    if (!sqlite_seqs("SELECT Seq FROM " + set + " WHERE Seq = " + std::to_string(seq)).empty()) return;
    exec("INSERT INTO " + set + " VALUES (" + std::to_string(seq) + ", '" + label_of(seq) + "')");
    auto tx = store_.begin_tx(ir::capabilities::IsolationLevel::Serializable);
    const ir::source::SourceRef ref{set, {kBackend}};
    auto t = tx.table_mut(ref);
    ASSERT_TRUE(t);
    (*t)->rows_mut().push_back({Value::int64(seq), Value::string(label_of(seq))});
    tx.wrote(ref);
    ASSERT_TRUE(std::move(tx).commit());
  }
  // Deletes `seq` on both sides, if the store has it.
  void erase(const std::string& set, std::int64_t seq) {
    exec("DELETE FROM " + set + " WHERE Seq = " + std::to_string(seq));
    auto tx = store_.begin_tx(ir::capabilities::IsolationLevel::Serializable);
    const ir::source::SourceRef ref{set, {kBackend}};
    auto t = tx.table_mut(ref);
    ASSERT_TRUE(t);
    std::vector<std::size_t> gone;
    for (std::size_t i = 0; i < (*t)->rows().size(); ++i) {
      if ((*t)->rows()[i][0].as_int64() == seq) gone.push_back(i);
    }
    (*t)->erase_rows(gone);
    tx.wrote(ref);
    ASSERT_TRUE(std::move(tx).commit());
  }

  store::MemStore store_;
};

TEST_F(PagingWalk, KeysetAndCursorWalksContinueAfterTheirLastRowWhileRowsComeAndGo) {
  struct Case {
    const char* name;
    std::string set;
    std::string first;  // the first page's target
    std::string where;  // SQLite's condition of the walk, "" for none
    bool desc;
  };
  const std::string items_key = paging::request_key("/Items", std::vector<std::string>{});
  const std::vector<Value> before_all{Value::int64(-1)};
  const Case cases[] = {
      {"keyset", "Seqs", "/Seqs", "", false},
      {"keyset descending", "Seqs", "/Seqs?$orderby=Seq%20desc", "", true},
      {"keyset filtered", "Seqs", "/Seqs?$filter=Label%20ne%20'b'", "Label IS NOT 'b'", false},
      {"cursor", "Items", "/Items?$skiptoken=" + *paging::encode_cursor(std::nullopt, before_all, items_key), "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::int64_t> seen;
    std::optional<std::int64_t> last;
    std::string target = c.first;
    int pages = 0;
    while (!target.empty()) {
      std::string sql = "SELECT Seq FROM " + c.set + " WHERE " + (c.where.empty() ? "1" : c.where);
      if (last) sql += std::string(" AND Seq ") + (c.desc ? "< " : "> ") + std::to_string(*last);
      sql += std::string(" ORDER BY Seq ") + (c.desc ? "DESC" : "ASC") + " LIMIT " + std::to_string(kPage);
      const std::vector<std::int64_t> expected = sqlite_seqs(sql);
      const auto [got, next] = page(target);
      ASSERT_EQ(got, expected) << target;
      for (const std::int64_t s : got) EXPECT_TRUE(seen.insert(s).second) << s << " came twice";
      if (got.empty()) break;
      last = got.back();
      if (next.empty()) break;
      // Rows come and go on both sides of the cursor: just behind it and just
      // ahead, one already sent and one not yet.
      insert(c.set, *last + (c.desc ? 1 : -1));
      insert(c.set, *last + (c.desc ? -1 : 1));
      insert(c.set, *last + (c.desc ? -2 : 2));
      erase(c.set, got.front());
      erase(c.set, *last + (c.desc ? -3 : 3));
      target = next;
      ASSERT_LT(++pages, 100) << "the walk does not end";
    }
    // Whatever came and went, the walk reached the end of the rows.
    std::string rest = "SELECT Seq FROM " + c.set + " WHERE " + (c.where.empty() ? "1" : c.where);
    if (last) rest += std::string(" AND Seq ") + (c.desc ? "< " : "> ") + std::to_string(*last);
    EXPECT_TRUE(sqlite_seqs(rest).empty());
  }
}

TEST_F(PagingWalk, OffsetWalksGiveSQLitesOrderEveryRowOnce) {
  struct Case {
    const char* query;  // after "/Items?"
    const char* sql;    // after "SELECT Seq FROM Items "
  };
  // SQLite's nulls sort first ascending and last descending, as ours do.
  const Case cases[] = {
      {"", "ORDER BY Seq"},
      {"$orderby=Label", "ORDER BY Label, Seq"},
      {"$orderby=Label%20desc", "ORDER BY Label DESC, Seq"},
      {"$orderby=Label,Seq%20desc", "ORDER BY Label, Seq DESC"},
      {"$filter=Seq%20gt%2050&$orderby=Label", "WHERE Seq > 50 ORDER BY Label, Seq"},
      {"$filter=Label%20eq%20'c'", "WHERE Label = 'c' ORDER BY Seq"},
      {"$skip=9&$orderby=Label%20desc", "ORDER BY Label DESC, Seq LIMIT -1 OFFSET 9"},
      {"$top=17&$orderby=Label", "ORDER BY Label, Seq LIMIT 17"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::vector<std::int64_t> walked;
    std::string target = std::string("/Items?") + c.query;
    for (int pages = 0; !target.empty(); ++pages) {
      ASSERT_LT(pages, 100) << "the walk does not end";
      auto [got, next] = page(target);
      EXPECT_LE(got.size(), kPage);
      walked.insert(walked.end(), got.begin(), got.end());
      target = next;
    }
    EXPECT_EQ(walked, sqlite_seqs(std::string("SELECT Seq FROM Items ") + c.sql));
  }
}

// A filter that fails on some row fails the read, whichever page that row
// would have been on, as when every row is sorted for the page.
TEST_F(PagingWalk, AFilterThatFailsOnALaterRowFailsTheFirstPage) {
  for (const char* target : {"/Items?$filter=100%20div%20(Seq%20sub%20150)%20ne%207",
                             "/Seqs?$filter=100%20div%20(Seq%20sub%20150)%20ne%207"}) {
    const Response r = get(target);
    EXPECT_EQ(r.status, 400) << target << " " << r.body;
  }
}

}  // namespace
}  // namespace velid_webdata_odata::engine::paging_walk_test
