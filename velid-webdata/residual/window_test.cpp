// The Window operator through the store, against SQLite's window functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "velid-webdata/residual/testing/run_rows.h"
#include "velid-webdata/residual/testing/sqlite_twin.h"
#include "velid-webdata/residual/testing/write_plans.h"

namespace velid_webdata_residual::window_op {
namespace {

namespace ir = velid_webdata_ir;
namespace node = ir::plan::node;
using ir::collation::CaseMode;
using ir::value::Value;
using testing::TextRows;
using WK = ir::plan::WindowFunc::Kind;

Value i(std::int64_t v) { return Value::int64(v); }
Value s(const char* t) { return Value::string(std::string(t)); }

// Holds the plan under construction and helpers that write window functions and keys into it. The
// helpers put their expressions into m, so the node that uses them must be added to m as well.
class WindowTest : public ::testing::Test {
 protected:
  testing::PlanMaker m;

  static store::MemStore table(const std::vector<std::vector<Value>>& rows) {
    const ir::source::SourceInfo info = testing::info({"Id!", "G:s", "N"}, {"Id"});
    return store::MemStore::from_snapshot(
        store::Snapshot().with_table(testing::ref("t"), store::Table::make(info).with_rows(rows)));
  }
  // Only an Aggregate uses agg and only Lag and Lead use offset; the other kinds carry the
  // defaults. Without an argument, a Count counts rows.
  ir::plan::WindowFunction fn(const char* name, WK kind, std::optional<const char*> arg = std::nullopt,
                              std::uint32_t offset = 0, ir::plan::AggFunc::Kind agg = ir::plan::AggFunc::Kind::Sum) {
    ir::plan::WindowFunction f;
    f.name = name;
    f.func.kind = kind;
    f.func.offset = offset;
    f.func.aggregate.kind = agg;
    if (arg) f.arg = m.expr(*arg);
    return f;
  }
  ir::plan::SortKey key(const char* e, bool desc = false, bool nulls_last = false) {
    return {m.expr(e), desc ? ir::plan::Direction::Desc : ir::plan::Direction::Asc,
            nulls_last ? ir::plan::NullsOrder::Last : ir::plan::NullsOrder::First, std::nullopt};
  }
  // The collation is case-sensitive, so "a" and "A" are separate partitions, as they are under
  // SQLite's default text comparison.
  ir::plan::PartitionKey part(const char* e) {
    return {m.expr(e), ir::collation::Collation::codepoint(CaseMode::Sensitive)};
  }
};

TEST_F(WindowTest, RanksLagLeadAndRunningSumInInputOrder) {
  // Partition a: N 5, 3, 5, 7 (ties on 5); partition b: 1; nulls: a partition of their own.
  const store::MemStore t = table({{i(1), s("a"), i(5)},
                                   {i(2), s("b"), i(1)},
                                   {i(3), s("a"), i(3)},
                                   {i(4), s("a"), i(5)},
                                   {i(5), Value::null(), i(2)},
                                   {i(6), s("a"), i(7)}});
  const auto scan = m.add(node::Scan{testing::ref("t")});
  // Sorted by N, partition a is Id 3 (N 3), Ids 1 and 4 (N 5), Id 6 (N 7). The tied rows share
  // rank 2 and dense rank 2, and Id 6 then gets 4 and 3. Row numbers and lag still need an order
  // among ties and take the input order, so Id 1 precedes Id 4. A lag of 0 returns the row's own
  // Id.
  const auto w = m.add(
      node::Window{scan,
                   {part("$G")},
                   {key("$N")},
                   {fn("rn", WK::RowNumber), fn("rk", WK::Rank), fn("dr", WK::DenseRank), fn("lag", WK::Lag, "$Id", 1),
                    fn("lead", WK::Lead, "$Id", 1), fn("self", WK::Lag, "$Id", 0), fn("sum", WK::Aggregate, "$N"),
                    fn("rows", WK::Aggregate, std::nullopt, 0, ir::plan::AggFunc::Kind::Count)}});
  // The running sum and count include every row tied with the current one: Ids 1 and 4 both show 3
  // + 5 + 5 = 13 over 3 rows, and Id 6 shows 20 over 4. Lag is null at the start of a partition
  // and lead at its end.
  EXPECT_EQ(testing::run_rows(t, m.plan, w), (TextRows{
                                                 {"1", "'a'", "5", "2", "2", "2", "3", "4", "1", "13", "3"},
                                                 {"2", "'b'", "1", "1", "1", "1", "null", "null", "2", "1", "1"},
                                                 {"3", "'a'", "3", "1", "1", "1", "null", "1", "3", "3", "1"},
                                                 {"4", "'a'", "5", "3", "2", "2", "1", "6", "4", "13", "3"},
                                                 {"5", "null", "2", "1", "1", "1", "null", "null", "5", "2", "1"},
                                                 {"6", "'a'", "7", "4", "4", "3", "4", "null", "6", "20", "4"},
                                             }));
  // Without order keys every row sees its whole partition.
  testing::PlanMaker& p = m;
  // Replaces the fixture's own plan, since part() and fn() write to m; a separate maker would not
  // receive their expressions.
  p = testing::PlanMaker();
  const auto scan2 = m.add(node::Scan{testing::ref("t")});
  // With nothing to order by, all rows of a partition tie: partition a gives 5 + 3 + 5 + 7 = 20 on
  // each row with rank 1, and partition b gives 1.
  const auto whole = m.add(node::Window{scan2, {part("$G")}, {}, {fn("sum", WK::Aggregate, "$N"), fn("rk", WK::Rank)}});
  const TextRows got = testing::run_rows(t, m.plan, whole);
  ASSERT_EQ(got.size(), 6U);
  EXPECT_EQ(got[0][3], "20");
  EXPECT_EQ(got[0][4], "1");
  EXPECT_EQ(got[1][3], "1");
}

TEST_F(WindowTest, EmptyInputAndTheRowBudget) {
  const store::MemStore empty = table({});
  const auto scan = m.add(node::Scan{testing::ref("t")});
  // An empty partition list makes the whole input one partition. The plan names its table only by
  // reference, so the same plan runs against both stores below.
  const auto w = m.add(node::Window{scan, {}, {key("$N")}, {fn("rn", WK::RowNumber)}});
  EXPECT_EQ(testing::run_rows(empty, m.plan, w), TextRows{});
  const store::MemStore t = table({{i(1), s("a"), i(1)}, {i(2), s("a"), i(2)}, {i(3), s("a"), i(3)}});
  ir::exec::ExecContext context;
  // The three rows share one partition and exceed the budget of two, so the run ends with an error
  // naming the Window node and gives no partial result.
  context.limits.residual_rows = 2;
  const TextRows over = testing::run_rows(t, m.plan, w, context);
  ASSERT_EQ(over.size(), 1U);
  EXPECT_NE(over[0][0].find("rows buffered by Window plan#"), std::string::npos) << over[0][0];
}

// Generated partitions with nulls and ties. Ranks and the running sum are
// computed over N alone (ties matter); row numbers, lag and lead over N then
// Id, so that both engines' orders are total.
TEST_F(WindowTest, AgreesWithSqliteWindowFunctions) {
  std::mt19937 rng(11);
  const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  // Both "a" and "A" are included, so a partition key that ignored case would disagree with
  // SQLite.
  constexpr const char* kGroups[] = {"a", "b", "A", "c"};
  for (int round = 0; round < 20; ++round) {
    std::vector<std::vector<Value>> rows;
    // The size runs from 0 to 49, so a round may also have an empty table.
    const int n = pick(50);
    rows.reserve(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) {
      rows.push_back(
          {i(k), pick(6) == 0 ? Value::null() : s(kGroups[pick(4)]), pick(5) == 0 ? Value::null() : i(pick(8))});
    }
    // Ids are generated in rising order; shuffling keeps the input order from matching the Id sort
    // key by accident.
    std::shuffle(rows.begin(), rows.end(), rng);
    const store::MemStore t = table(rows);
    testing::Sqlite sql;
    sql.load("t", {"Id INTEGER", "G TEXT", "N INTEGER"}, rows);
    // The two flags go through all four combinations in every four rounds: ascending and
    // descending with nulls first, then both with nulls last.
    const bool desc = round % 2 == 1;
    const bool nulls_last = round % 4 >= 2;
    const std::string dir = std::string(desc ? " DESC" : " ASC") + (nulls_last ? " NULLS LAST" : " NULLS FIRST");
    // Offsets go through 1, 2 and 3, often further than a small partition reaches, where lag and
    // lead must give null.
    const std::uint32_t off = 1 + static_cast<std::uint32_t>(round % 3);
    // Each round needs a fresh plan, and it must be m because the helpers write there.
    m = testing::PlanMaker();
    const auto scan = m.add(node::Scan{testing::ref("t")});
    const auto tied = m.add(node::Window{scan,
                                         {part("$G")},
                                         {key("$N", desc, nulls_last)},
                                         {fn("rk", WK::Rank), fn("dr", WK::DenseRank), fn("sum", WK::Aggregate, "$N"),
                                          fn("mx", WK::Aggregate, "$N", 0, ir::plan::AggFunc::Kind::Max)}});
    // The second window reads the first one's output, so its columns follow rk, dr, sum and mx.
    // Ids are unique, and adding $Id as the last key leaves no ties to settle.
    const auto total =
        m.add(node::Window{tied,
                           {part("$G")},
                           {key("$N", desc, nulls_last), key("$Id")},
                           {fn("rn", WK::RowNumber), fn("lag", WK::Lag, "$N", off), fn("lead", WK::Lead, "$Id", off)}});
    TextRows ours = testing::run_rows(t, m.plan, total);
    // No frame is given, so SQLite uses its default with ORDER BY: from the start of the partition
    // through all rows tied with the current one. That is the range our running sum and maximum
    // cover.
    const std::string tied_w = "(PARTITION BY G ORDER BY N" + dir + ")";
    const std::string total_w = "(PARTITION BY G ORDER BY N" + dir + ", Id)";
    const std::string o = std::to_string(off);
    std::string query = "SELECT Id, G, N";
    // The order must match the columns of the two Window nodes, since rows are compared cell by
    // cell. The pointers refer to the two strings above, which outlive the loop that reads them.
    const std::vector<std::pair<std::string, const std::string*>> items = {{"rank()", &tied_w},
                                                                           {"dense_rank()", &tied_w},
                                                                           {"sum(N)", &tied_w},
                                                                           {"max(N)", &tied_w},
                                                                           {"row_number()", &total_w},
                                                                           {"lag(N, " + o + ")", &total_w},
                                                                           {"lead(Id, " + o + ")", &total_w}};
    for (const auto& [f, w] : items) {
      query += ", ";
      query += f;
      query += " OVER ";
      query += *w;
    }
    query += " FROM t";
    TextRows theirs = sql.query(query);
    // Ours keep the input order; SQLite's order is its own.
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(ours, theirs) << "round " << round;
  }
}

}  // namespace
}  // namespace velid_webdata_residual::window_op
