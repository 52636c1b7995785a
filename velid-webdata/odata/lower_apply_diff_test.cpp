// $apply through the whole engine against SQLite's GROUP BY on the same
// generated rows, nulls included: sums, minima, maxima, distinct counts and
// row counts per group; averages against the exact quotient; rollups against
// GROUP BYs joined by UNION ALL; and what no rows aggregate to.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "velid-webdata/odata/testing/error_shape.h"
#include "velid-webdata/odata/testing/sqlite_rig.h"
#include "velid-webdata/residual/store.h"

namespace velid_webdata_odata::engine::apply_diff_test {
namespace {

namespace cat = velid_webdata_catalog::entity_set;
namespace ir = velid_webdata_ir;
namespace store = velid_webdata_residual::store;
using cat::EdmType;
using cat::EntitySet;
using cat::Property;
using ir::value::Value;

// Ties the entity set, the source reference and the backend map together in SetUp; all three must
// use the same id.
constexpr const char* kBackend = "mem";

// A row's cells as text, "null" for a null: the same on both sides.
using Cells = std::vector<std::string>;

// Strings come back without the quotes dump() would add, so a number sent as a JSON string
// compares equal to a plain one: "12" and 12 both give 12. A real text value "null" would look
// like a null, so the generated words must not include it.
std::string cell(const nlohmann::json& v) {
  if (v.is_null()) return "null";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  return v.dump();
}

// Every test gets a freshly built pair of stores, SQLite's Events table and the engine's in-memory
// one, filled in one loop from the same draws.
class ApplyDiff : public sqlite_rig::SqliteRig {
 protected:
  void SetUp() override {
    SqliteRig::SetUp();
    exec("CREATE TABLE Events (Id INTEGER PRIMARY KEY, Kind TEXT, Name TEXT, Score INTEGER)");
    // A fixed seed and plain remainders give the same rows everywhere: the standard fixes
    // mt19937's output but not that of its distributions. Adding, dropping or reordering a draw
    // changes all later rows.
    std::mt19937 rng(1480);
    static const char* const kKinds[] = {"app", "window", "tab", "dock"};
    static const char* const kNames[] = {"a", "b", "c"};
    store::Rows rows;
    for (int i = 1; i <= 300; ++i) {
      std::optional<std::string> kind = std::string(kKinds[rng() % 4]);
      // The value is drawn before the null test, so a null cell uses up two draws like any other.
      // About one Kind in nine is null.
      if (rng() % 9 == 0) kind.reset();
      std::optional<std::string> name = std::string(kNames[rng() % 3]);
      if (rng() % 7 == 0) name.reset();
      // The draw is unsigned, so it is cast before the subtraction; otherwise a draw of 10 would
      // wrap instead of giving -40. Scores run from -50 to 149, which lets a filter above 1000
      // match nothing.
      std::optional<std::int64_t> score = static_cast<std::int64_t>(rng() % 200) - 50;
      if (rng() % 6 == 0) score.reset();
      rows.push_back({Value::int64(i), kind ? Value::string(*kind) : Value::null(),
                      name ? Value::string(*name) : Value::null(), score ? Value::int64(*score) : Value::null()});
      // A null becomes the bare word NULL, not quoted text. Nothing is escaped, so the words in
      // kKinds and kNames must hold no single quote.
      auto q = [](const std::optional<std::string>& s) { return s ? "'" + *s + "'" : std::string("NULL"); };
      exec("INSERT INTO Events VALUES (" + std::to_string(i) + ", " + q(kind) + ", " + q(name) + ", " +
           (score ? std::to_string(*score) : std::string("NULL")) + ")");
    }
    EntitySet events = EntitySet::make("Events", {kBackend});
    // The order of properties matches the order of the cells pushed in the loop and of the columns
    // in the SQL table.
    events.properties = {Property::required("Id", EdmType::int64()), Property::make("Kind", EdmType::string()),
                         Property::make("Name", EdmType::string()), Property::make("Score", EdmType::int32())};
    events.key = {"Id"};
    const ServiceCatalog catalog = ServiceCatalog{}.with(events);
    const ir::source::SourceRef ref{"Events", {kBackend}};
    velid_webdata_exec::BackendMap backends;
    backends.map.emplace(ir::source::BackendId{kBackend},
                         std::make_shared<store::MemStore>(store::MemStore::from_snapshot(store::Snapshot().with_table(
                             ref, store::Table::make(*catalog.source(ref)).with_rows(std::move(rows))))));
    ServiceConfig config = ServiceConfig::make("svc");
    // engine_rows reads a single response and follows no next link, so a page limit would cut
    // groups off the comparison.
    config.page_size = std::nullopt;
    config.refuse_unbounded = false;
    auto e = Engine::try_new(config, catalog, std::move(backends));
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without an engine.
    ASSERT_TRUE(e) << e.error().to_string();
    engine_ = *e;
  }
  std::vector<Cells> sqlite_rows(const std::string& sql) {
    std::vector<Cells> out;
    sqlite3_stmt* st = nullptr;
    // If the statement doesn't compile, st stays null: the step below then reports misuse, the
    // loop ends at once and the result is empty.
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(st) == SQLITE_ROW) {
      Cells row;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        // SQLite turns integers into text here and gives a null pointer for NULL. The text lasts
        // only until the next step, so it is copied into the row.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
        row.emplace_back(text == nullptr ? "null" : text);
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    // GROUP BY promises no order, so both sides are sorted as text. Comparisons therefore check
    // contents and duplicates, not the order of rows.
    std::sort(out.begin(), out.end());
    return out;
  }

  // The named columns of every row the engine answers, sorted.
  std::vector<Cells> engine_rows(const std::string& target, const std::vector<std::string>& columns) {
    const Response r = get(target);
    // ASSERT can't be used in a function that returns a value, so a bad status is recorded here
    // and an empty result returned below.
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    std::vector<Cells> out;
    if (r.status != 200) return out;
    const auto body = nlohmann::json::parse(r.body);
    for (const auto& row : body["value"]) {
      Cells cells;
      // A missing column becomes the literal the rollup SQL selects. With columns Kind, Name and
      // n, a row of Kind null and n 5 gives null, absent, 5. The contains test must come first,
      // since indexing a const object needs the key to exist.
      for (const std::string& c : columns) cells.push_back(row.contains(c) ? cell(row[c]) : "absent");
      out.push_back(std::move(cells));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(ApplyDiff, GroupsAndTotalsEqualSQLitesGroupBy) {
  struct Case {
    const char* apply;
    // Compared by position, so these follow the order of the SQL select list.
    std::vector<std::string> columns;
    const char* sql;
  };
  // $count counts rows and pairs with COUNT(*), while VelidData.count skips nulls and pairs with
  // COUNT(Score). For scores 10, null and -4 the sum is 6, the first count 3 and the second 2.
  const Case cases[] = {
      {"groupby((Kind),aggregate(Score%20with%20sum%20as%20s,$count%20as%20n))",
       {"Kind", "s", "n"},
       "SELECT Kind, SUM(Score), COUNT(*) FROM Events GROUP BY Kind"},
      {"groupby((Kind,Name),aggregate(Score%20with%20min%20as%20lo,Score%20with%20max%20as%20hi))",
       {"Kind", "Name", "lo", "hi"},
       "SELECT Kind, Name, MIN(Score), MAX(Score) FROM Events GROUP BY Kind, Name"},
      {"groupby((Name),aggregate(Kind%20with%20countdistinct%20as%20d,Score%20with%20VelidData.count%20as%20c))",
       {"Name", "d", "c"},
       "SELECT Name, COUNT(DISTINCT Kind), COUNT(Score) FROM Events GROUP BY Name"},
      {"aggregate(Score%20with%20sum%20as%20s,$count%20as%20n,Name%20with%20max%20as%20m)",
       {"s", "n", "m"},
       "SELECT SUM(Score), COUNT(*), MAX(Name) FROM Events"},
      {"filter(Score%20gt%2010)/groupby((Kind),aggregate($count%20as%20n))",
       {"Kind", "n"},
       "SELECT Kind, COUNT(*) FROM Events WHERE Score > 10 GROUP BY Kind"},
      {"groupby((Kind))", {"Kind"}, "SELECT DISTINCT Kind FROM Events"},
      // The rollup levels (Kind, Name), (Kind) and (): three GROUP BYs. A rolled-up
      // column is left out of its row, where a group of nulls shows null.
      {"groupby((rollup($all,Kind,Name)),aggregate($count%20as%20n))",
       {"Kind", "Name", "n"},
       "SELECT Kind, Name, COUNT(*) FROM Events GROUP BY Kind, Name UNION ALL SELECT Kind, 'absent', COUNT(*) FROM "
       "Events GROUP BY Kind UNION ALL SELECT 'absent', 'absent', COUNT(*) FROM Events"},
      {"groupby((rollup(Kind,Name)),aggregate(Score%20with%20sum%20as%20s))",
       {"Kind", "Name", "s"},
       "SELECT Kind, Name, SUM(Score) FROM Events GROUP BY Kind, Name UNION ALL SELECT Kind, 'absent', SUM(Score) "
       "FROM Events GROUP BY Kind"},
      // No rows: an aggregate is one row counting none, a groupby no row at all.
      {"filter(Score%20gt%201000)/aggregate($count%20as%20n)", {"n"}, "SELECT COUNT(*) FROM Events WHERE Score > 1000"},
      {"filter(Score%20gt%201000)/groupby((Kind),aggregate($count%20as%20n))",
       {"Kind", "n"},
       "SELECT Kind, COUNT(*) FROM Events WHERE Score > 1000 GROUP BY Kind"},
  };
  for (const Case& c : cases) {
    const std::string target = std::string("/Events?$apply=") + c.apply;
    EXPECT_EQ(engine_rows(target, c.columns), sqlite_rows(c.sql)) << target;
  }
}

// The alias n exists only after grouping, so $filter on it matches HAVING, not WHERE. In the
// top(2) case SQLite breaks ties by Kind but the request orders by n alone, so a new seed that
// ties the counts at the cut could make the two sides pick different groups.
TEST_F(ApplyDiff, TheReadOptionsApplyToTheAggregatedRows) {
  EXPECT_EQ(engine_rows("/Events?$apply=groupby((Kind),aggregate($count%20as%20n))&$filter=n%20gt%2070&$orderby=n",
                        {"Kind", "n"}),
            sqlite_rows("SELECT Kind, COUNT(*) FROM Events GROUP BY Kind HAVING COUNT(*) > 70"));
  // orderby then top inside $apply: the two groups with the most rows.
  EXPECT_EQ(
      engine_rows("/Events?$apply=groupby((Kind),aggregate($count%20as%20n))/orderby(n%20desc)/top(2)", {"Kind", "n"}),
      sqlite_rows("SELECT Kind, COUNT(*) FROM Events GROUP BY Kind ORDER BY COUNT(*) DESC, Kind LIMIT 2"));
  // The count is of groups, not of the 300 events: at most 20, from four kinds and three names
  // plus a null each. DISTINCT also treats nulls as equal.
  const Response count = get("/Events/$count?$apply=groupby((Kind,Name))");
  ASSERT_EQ(count.status, 200) << count.body;
  EXPECT_EQ(count.body, std::to_string(sqlite_rows("SELECT DISTINCT Kind, Name FROM Events").size()));
}

TEST_F(ApplyDiff, AveragesAreTheExactQuotient) {
  const Response r = get("/Events?$apply=groupby((Kind),aggregate(Score%20with%20average%20as%20a))");
  ASSERT_EQ(r.status, 200) << r.body;
  // Keyed by Kind as text, "null" for the null group; the pair holds the sum and the number of
  // scores that aren't null.
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> totals;
  // COUNT(Score) is the divisor because nulls take no part in an average: 10, null and 5 average
  // 7.5, not 5.
  for (const Cells& row : sqlite_rows("SELECT Kind, SUM(Score), COUNT(Score) FROM Events GROUP BY Kind")) {
    // Needs at least one score per Kind: a group of nulls sums to "null", on which stoll throws.
    totals[row[0]] = {std::stoll(row[1]), std::stoll(row[2])};
  }
  const auto body = nlohmann::json::parse(r.body);
  ASSERT_EQ(body["value"].size(), totals.size());
  for (const auto& row : body["value"]) {
    const auto& [sum, n] = totals.at(cell(row["Kind"]));
    // A decimal: the quotient to the digits it carries.
    const double got = row["a"].is_string() ? std::stod(row["a"].get<std::string>()) : row["a"].get<double>();
    // The tolerance allows for a quotient such as 100/3, which no finite decimal or double holds
    // exactly.
    EXPECT_NEAR(got, static_cast<double>(sum) / static_cast<double>(n), 1e-9) << r.body;
  }
}

// Messages are compared whole, so rewording one in the engine means changing it here too. Here 501
// marks combinations that aren't supported, 400 the other refusals.
TEST_F(ApplyDiff, AggregationsTheyCannotLowerAreRefusedInWords) {
  struct Case {
    const char* apply;
    std::uint16_t status;
    const char* message;
  };
  // In top(%3x) the percent sign is at offset 4, counting from zero. top(%33) decodes to top(3)
  // and passes, so the message names the second top. 18446744073709551616 is 2^64, one more than
  // an unsigned 64-bit integer holds.
  const Case cases[] = {
      {"aggregate(Name%20with%20sum%20as%20s)", 400, "`s`: sum and average need a numeric value, not Edm.String"},
      {"groupby((Kind,Kind))", 400, "`Kind` is grouped by more than once"},
      {"groupby((Kind),aggregate(Score%20with%20sum%20as%20Kind))", 400,
       "the alias `Kind` is already a grouped property or alias"},
      {"groupby((Nope))", 400, "`Nope` is not a property of `Events`"},
      {"top(%2B3)", 400, "$apply: `top` takes a non-negative integer, not `%2B3`"},
      // The whole text is percent-decoded before it is parsed.
      {"top(%3x)", 400, "$apply: expected two hex digits after `%` (at position 4)"},
      {"top(%33)/top(a)", 400, "$apply: `top` takes a non-negative integer, not `a`"},
      {"top(18446744073709551616)", 400, "$apply: `top` takes a non-negative integer, not `18446744073709551616`"},
      {"aggregate($count%20as%20n)/ancestors($root/Events,H,Id,filter(Id%20eq%201))", 501,
       "$apply: a hierarchy transformation after an aggregation is not supported"},
      {"traverse($root/Events,H,Id,preorder)", 400, "`Events` has no recursive hierarchy"},
      {"frob(1)", 400, "$apply: unknown transformation `frob` (at position 0)"},
  };
  for (const Case& c : cases) {
    const std::string target = std::string("/Events?$apply=") + c.apply;
    const Response r = get(target);
    EXPECT_EQ(r.status, c.status) << target << " " << r.body;
    // Fatal, unlike the status check, because the lookup of error and message below relies on that
    // shape.
    ASSERT_TRUE(testing::has_error_shape(r.body)) << r.body;
    const auto body = nlohmann::json::parse(r.body);
    EXPECT_EQ(body["error"]["message"], c.message) << target;
  }
  // X is not a property of Events, yet the answer is 501 rather than 400; only the status is
  // checked.
  EXPECT_EQ(get("/Events?$apply=aggregate($count%20as%20n)&$expand=X").status, 501);
}

}  // namespace
}  // namespace velid_webdata_odata::engine::apply_diff_test
