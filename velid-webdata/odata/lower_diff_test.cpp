// Reads through the whole engine (lowering, security, planning, the residual
// runner) raced against SQLite's in-memory engine: generated filters,
// orderings, pages and counts over a generated table must give the same ids
// in the same order, and the same totals. OData's eq and ne are null-safe
// (SQL's IS and IS NOT); code-point text order is SQLite's BINARY; nulls sort
// first ascending and last descending in both; every ordering ends on the key.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/runtime.h"
#include "velid-webdata/odata/engine.h"
#include "velid-webdata/residual/store.h"

namespace velid_webdata_odata::engine::lower_diff_test {
namespace {

namespace cat = velid_webdata_catalog::entity_set;
namespace ir = velid_webdata_ir;
namespace store = velid_webdata_residual::store;
using cat::EntitySet;
using ir::value::Value;
using platform::runtime::Runtime;
using platform::runtime::Task;

// The entity set, the source reference and the backend map all use this one name, which ties the
// stored table to the set.
constexpr const char* kBackend = "mem";
// Pairs that differ only in case expose case-folding, "a" is a prefix of "apple", and the empty
// string must stay distinct from null. All are ASCII without quotes: quoted() does no escaping,
// and the startswith SQL uses the byte length as a character count.
constexpr std::array<std::string_view, 8> kNames = {"apple", "Apple", "box", "Box", "dish", "a", "", "zed"};

struct Row {
  std::string code;
  std::optional<std::string> name;
  std::optional<std::int64_t> qty;
};

// Sixty rows with few distinct values, so orderings meet many ties. About one name in five and one
// quantity in four is null.
std::vector<Row> generated_rows(std::mt19937& rng) {
  std::vector<Row> rows;
  for (int i = 0; i < 60; ++i) {
    Row r;
    // Codes run from c100 to c159, all of one width, so text order is also creation order.
    r.code = "c" + std::to_string(100 + i);
    if (rng() % 5 != 0) r.name = std::string(kNames[rng() % kNames.size()]);
    // The cast comes before the subtraction because the generator's result is unsigned: a draw of
    // 0 gives -2 instead of wrapping. The range is -2 to 6.
    if (rng() % 4 != 0) r.qty = static_cast<std::int64_t>(rng() % 9) - 2;
    rows.push_back(std::move(r));
  }
  return rows;
}

// One expression in both languages.
struct Expr {
  // An empty sql marks a null test whose SQL settle() has yet to fill in.
  std::string odata;
  std::string sql;
};

std::string quoted(const std::string& s, char q) { return q + s + q; }

// An ordering comparison with null is false in OData, not unknown, so that
// `not` turns it true: SQL's NULL becomes 0.
std::string compared(const std::string& field, const char* const (&op)[2], const std::string& value) {
  // op[0] is the OData operator and op[1] the SQL one. For a null Qty, `Qty gt 3` becomes
  // COALESCE(Qty > 3, 0), which is 0, so NOT around it gives 1 and the row is kept. IS and IS NOT
  // never yield NULL and need no wrapping.
  const std::string sql = field + " " + op[1] + " " + value;
  return std::string_view(op[0]) == "eq" || std::string_view(op[0]) == "ne" ? sql : "COALESCE(" + sql + ", 0)";
}

Expr comparison(std::mt19937& rng) {
  static const char* const kOps[][2] = {{"eq", "IS"}, {"ne", "IS NOT"}, {"gt", ">"},
                                        {"ge", ">="}, {"lt", "<"},      {"le", "<="}};
  const auto& op = kOps[rng() % 6];
  switch (rng() % 4) {
    case 0: {
      // Same range as the stored quantities, so that equality often finds rows.
      const std::string n = std::to_string(static_cast<int>(rng() % 9) - 2);
      return {"Qty " + std::string(op[0]) + " " + n, compared("Qty", op, n)};
    }
    case 1: {
      const std::string s(kNames[rng() % kNames.size()]);
      return {"Name " + std::string(op[0]) + " " + quoted(s, '\''), compared("Name", op, quoted(s, '\''))};
    }
    case 2: {
      // This flag picks the field; the operator comes from a second draw on the next line.
      const bool eq = rng() % 2 == 0;
      return {std::string(eq ? "Qty" : "Name") + (rng() % 2 == 0 ? " eq null" : " ne null"), ""};
    }
    default: {
      const std::string s(kNames[rng() % kNames.size()]);
      // The prefix 'a' gives substr(Name, 1, 1) = 'a', which matches "apple" and "a" but not
      // "Apple". An empty prefix matches every name that is not null. For a null Name the result
      // is NULL and stays so under NOT, so the row is expected neither way.
      return {"startswith(Name," + quoted(s, '\'') + ")",
              "substr(Name, 1, " + std::to_string(s.size()) + ") = " + quoted(s, '\'')};
    }
  }
}

// Null tests need their SQL from the OData text; the rest is built side by side.
Expr settle(Expr e) {
  // `Qty eq null` is cut at its first space to get the field and becomes `Qty IS NULL`.
  // Expressions that already have SQL pass through unchanged.
  if (!e.sql.empty()) return e;
  const std::string field = e.odata.substr(0, e.odata.find(' '));
  e.sql = field + (e.odata.ends_with("eq null") ? " IS NULL" : " IS NOT NULL");
  return e;
}

// Each level lowers depth by one, so recursion ends at a leaf; depth 3 allows at most eight
// comparisons. Every operand is parenthesised in both texts, so differing operator precedence
// cannot change the meaning.
Expr expression(std::mt19937& rng, int depth) {
  if (depth == 0 || rng() % 3 == 0) return settle(comparison(rng));
  switch (rng() % 3) {
    case 0: {
      const Expr a = expression(rng, depth - 1);
      const Expr b = expression(rng, depth - 1);
      return {"(" + a.odata + ") and (" + b.odata + ")", "(" + a.sql + ") AND (" + b.sql + ")"};
    }
    case 1: {
      const Expr a = expression(rng, depth - 1);
      const Expr b = expression(rng, depth - 1);
      return {"(" + a.odata + ") or (" + b.odata + ")", "(" + a.sql + ") OR (" + b.sql + ")"};
    }
    default: {
      const Expr a = expression(rng, depth - 1);
      return {"not (" + a.odata + ")", "NOT (" + a.sql + ")"};
    }
  }
}

// Encodes just the space and the quote, which is enough for the generated filters. A name
// containing &, % or + would need more cases here.
std::string url_encoded(const std::string& s) {
  std::string out;
  for (const char c : s) {
    if (c == ' ') {
      out += "%20";
    } else if (c == '\'') {
      out += "%27";
    } else {
      out += c;
    }
  }
  return out;
}

class LowerDiff : public ::testing::Test {
 protected:
  // Loads the same generated rows into the engine's memory store and into SQLite. The fixed seed
  // gives every run the same table.
  void SetUp() override {
    std::mt19937 rng(20261230);
    rows_ = generated_rows(rng);
    EntitySet items = EntitySet::make("Items", {kBackend});
    items.properties = {cat::Property::required("Code", cat::EdmType::string()),
                        cat::Property::make("Name", cat::EdmType::string()),
                        cat::Property::make("Qty", cat::EdmType::int64())};
    items.key = {"Code"};
    const ServiceCatalog catalog = ServiceCatalog{}.with(items);
    const ir::source::SourceRef ref{"Items", {kBackend}};
    store::Rows stored;
    for (const Row& r : rows_) {
      // Values are positional and must follow the order of the properties: Code, Name, Qty.
      stored.push_back({Value::string(r.code), r.name ? Value::string(*r.name) : Value::null(),
                        r.qty ? Value::int64(*r.qty) : Value::null()});
    }
    velid_webdata_exec::BackendMap backends;
    backends.map.emplace(ir::source::BackendId{kBackend},
                         std::make_shared<store::MemStore>(store::MemStore::from_snapshot(store::Snapshot().with_table(
                             ref, store::Table::make(*catalog.source(ref)).with_rows(std::move(stored))))));
    ServiceConfig config = ServiceConfig::make("svc");
    // No page size and no refusal of unbounded reads, so a request without $top can be compared
    // with the full SQLite result.
    config.page_size = std::nullopt;
    config.refuse_unbounded = false;
    auto e = Engine::try_new(config, catalog, std::move(backends));
    // A fatal failure here leaves SetUp and GoogleTest skips the test body, so engine_ is never
    // used while null.
    ASSERT_TRUE(e) << e.error().to_string();
    engine_ = *e;

    ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    exec("CREATE TABLE Items (Code TEXT PRIMARY KEY, Name TEXT, Qty INTEGER)");
    for (const Row& r : rows_) {
      exec("INSERT INTO Items VALUES (" + quoted(r.code, '\'') + ", " +
           (r.name ? quoted(*r.name, '\'') : std::string("NULL")) + ", " +
           (r.qty ? std::to_string(*r.qty) : std::string("NULL")) + ")");
    }
  }
  // Also runs after a failed SetUp; sqlite3_close accepts a null handle.
  void TearDown() override { sqlite3_close(db_); }

  void exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << sql << ": " << (err ? err : "");
  }

  // Reads the first column only, which must not be NULL because column_text would then return a
  // null pointer. Code is set in every row.
  std::vector<std::string> sqlite_codes(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    return out;
  }

  Response get(const std::string& target) {
    Response out;
    // The coroutine reaches out and target by reference; block_on returns once it has finished,
    // while they and the closure are still alive.
    rt_.block_on([&]() -> Task<void> {
      out = engine_->get(target);
      co_return;
    }());
    return out;
  }

  std::vector<Row> rows_;
  Runtime rt_ = Runtime::virtual_time();
  std::shared_ptr<const Engine> engine_;
  sqlite3* db_ = nullptr;
};

// The seed is fixed and draws use plain modulo on mt19937, whose sequence the standard defines, so
// a failing round recurs on every run.
TEST_F(LowerDiff, GeneratedReadsGiveSQLitesRowsInItsOrder) {
  std::mt19937 rng(7);
  // Each pair holds one ordering as URL text, already encoded, and as SQL. The draw below uses the
  // literal 5, so it has to change with this table.
  static const char* const kOrders[][2] = {{"", ""},
                                           {"Qty", "Qty ASC"},
                                           {"Qty%20desc", "Qty DESC"},
                                           {"Name,Qty%20desc", "Name ASC, Qty DESC"},
                                           {"Name%20desc", "Name DESC"}};
  for (int i = 0; i < 800; ++i) {
    const Expr e = expression(rng, 3);
    const auto& order = kOrders[rng() % 5];
    // Both windows include their edges: skip is 0 to 9, and top is 0 to 14, so an empty page is
    // also tried.
    const std::uint64_t skip = rng() % 3 == 0 ? rng() % 10 : 0;
    const std::optional<std::uint64_t> top = rng() % 2 == 0 ? std::optional<std::uint64_t>(rng() % 15) : std::nullopt;
    std::string target = "/Items?$select=Code&$count=true&$filter=" + url_encoded(e.odata);
    std::string sql = "SELECT Code FROM Items WHERE " + e.sql + " ORDER BY ";
    if (*order[0] != '\0') {
      target += std::string("&$orderby=") + order[0];
      sql += std::string(order[1]) + ", ";
    }
    // The key breaks ties; without it, rows of equal Qty could come in any order and the
    // comparison would be unstable.
    sql += "Code ASC";
    if (skip != 0) target += "&$skip=" + std::to_string(skip);
    if (top) target += "&$top=" + std::to_string(*top);
    // Run before the window is appended, since the count ignores paging: with 20 matches, skip 5
    // and top 10, ten codes are expected but a count of 20.
    const std::vector<std::string> all = sqlite_codes(sql);
    // SQLite accepts OFFSET only after a LIMIT, and -1 means no limit.
    sql += " LIMIT " + (top ? std::to_string(*top) : std::string("-1")) + " OFFSET " + std::to_string(skip);
    const std::vector<std::string> expected = sqlite_codes(sql);

    const Response r = get(target);
    ASSERT_EQ(r.status, 200) << target << " " << r.body;
    const auto body = nlohmann::json::parse(r.body);
    std::vector<std::string> got;
    for (const auto& row : body["value"]) got.push_back(row["Code"].get<std::string>());
    // Without an ordering or a window the rows come unsorted: compare them as sets.
    if (*order[0] == '\0' && skip == 0 && !top) {
      std::sort(got.begin(), got.end());
      std::vector<std::string> sorted = expected;
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(got, sorted) << target << "\n" << sql;
    } else {
      EXPECT_EQ(got, expected) << target << "\n" << sql;
    }
    EXPECT_EQ(body["@odata.count"].get<std::size_t>(), all.size()) << target;
  }
}

}  // namespace
}  // namespace velid_webdata_odata::engine::lower_diff_test
