/*
 * Runs small hierarchies through the traverse operator and compares the rows, as text, with
 * expected ones. A Walk holds the options of one run, hierarchy() builds the in-memory table, and
 * run() joins them in a plan that scans the table, walks it from a list of start keys and projects
 * name, distance and rank. A failed run comes back as a single row holding the message, so results
 * and errors are checked through the same type. Fixed cases cover ranks, distances, limits and
 * refusals; the last test compares random forests with a recursive SQLite query.
 */
#include "velid-webdata/residual/traverse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "velid-webdata/residual/testing/run_rows.h"
#include "velid-webdata/residual/testing/sqlite_twin.h"
#include "velid-webdata/residual/testing/write_plans.h"

namespace velid_webdata_residual::traverse {
namespace {

namespace node = ir::plan::node;
using ir::plan::TraverseDirection;
using ir::value::Value;
using testing::TextRows;
using Rows = std::vector<std::vector<Value>>;

Value i(std::int64_t v) { return Value::int64(v); }
Value s(const char* t) { return Value::string(std::string(t)); }

// Options of one run. The defaults give a plain walk with no distance bound, no start nodes in the
// output and no rank, so a test can write a braced list and stop after the arguments it needs.
struct Walk {
  Walk(TraverseDirection d, std::vector<std::string> s, std::optional<std::uint32_t> max = std::nullopt,
       bool keep = false, std::optional<ir::plan::TreeOrder> r = std::nullopt)
      : direction(d), starts(std::move(s)), max_distance(max), keep_start(keep), rank(r) {}
  TraverseDirection direction;
  std::vector<std::string> starts;
  std::optional<std::uint32_t> max_distance;
  bool keep_start;
  std::optional<ir::plan::TreeOrder> rank;
};

class TraverseTest : public ::testing::Test {
 protected:
  static store::MemStore hierarchy(const Rows& rows) {
    return store::MemStore::from_snapshot(store::Snapshot().with_table(
        testing::ref("h"), store::Table::make(testing::info({"Id!", "Name:s", "Parent"}, {"Id"})).with_rows(rows)));
  }
  // Each output row as (Name, distance[, rank]).
  static TextRows run(const store::MemStore& t, const Walk& w, const ir::exec::ExecContext& context = {}) {
    testing::PlanMaker m;
    const auto h = m.add(node::Scan{testing::ref("h")});
    std::vector<std::vector<std::string>> starts;
    starts.reserve(w.starts.size());
    // Each start becomes a row with one cell of expression text, so "1" is read as the number 1
    // and can match an Id.
    for (const auto& k : w.starts) starts.push_back({k});
    const auto start = m.values({"k"}, starts);
    ir::plan::TraverseSpec spec;
    spec.direction = w.direction;
    spec.key = "Id";
    spec.parent = "Parent";
    spec.start_key = "k";
    spec.output = "Dist";
    spec.max_distance = w.max_distance;
    spec.keep_start = w.keep_start;
    std::vector<ir::plan::NamedExpr> items{{"Name", m.expr("$Name")}, {"Dist", m.expr("$Dist")}};
    // The Rank column exists only when the walk is ranked, so it is projected only then: rows have
    // two cells without a rank and three with one. Siblings are ranked by Name, whatever their
    // order in the table.
    if (w.rank) {
      spec.rank = ir::plan::TraverseRank{*w.rank,
                                         {{m.expr("$Name"), ir::plan::Direction::Asc, ir::plan::NullsOrder::First,
                                           ir::collation::Collation::codepoint()}},
                                         "Rank"};
      items.push_back({"Rank", m.expr("$Rank")});
    }
    // Plan nodes are numbered from 0 as they are added: the scan, the start values, then this
    // node. The validation case below expects `plan#2` in its message, so a node added earlier
    // would change that text.
    const auto tr = m.add(node::Traverse{h, start, std::nullopt, spec});
    const auto root = m.add(node::Project{tr, std::move(items)});
    return testing::run_rows(t, m.plan, root, context);
  }
};

// R with children B and A (listed in that order), A with child C.
Rows tree() {
  return {{i(1), s("R"), Value::null()}, {i(3), s("B"), i(1)}, {i(2), s("A"), i(1)}, {i(4), s("C"), i(2)}};
}

TEST_F(TraverseTest, PreAndPostOrderRanks) {
  const store::MemStore t = hierarchy(tree());
  // B is listed before A, yet A ranks first because siblings go by Name. A parent is numbered
  // before its subtree, so C under A takes 3 and B has to wait for 4.
  EXPECT_EQ(run(t, {TraverseDirection::Down, {"1"}, std::nullopt, true, ir::plan::TreeOrder::Pre}),
            (TextRows{{"'R'", "0", "1"}, {"'A'", "1", "2"}, {"'C'", "2", "3"}, {"'B'", "1", "4"}}));
  // Here a parent is numbered after its whole subtree: C is 1, its parent A is 2, B is 3 and R
  // closes with 4.
  EXPECT_EQ(run(t, {TraverseDirection::Down, {"1"}, std::nullopt, true, ir::plan::TreeOrder::Post}),
            (TextRows{{"'C'", "2", "1"}, {"'A'", "1", "2"}, {"'B'", "1", "3"}, {"'R'", "0", "4"}}));
  // Without the start node it is not ranked and the others count from 1.
  EXPECT_EQ(run(t, {TraverseDirection::Down, {"1"}, std::nullopt, false, ir::plan::TreeOrder::Pre}),
            (TextRows{{"'A'", "1", "1"}, {"'C'", "2", "2"}, {"'B'", "1", "3"}}));
}

TEST_F(TraverseTest, DistancesAndBounds) {
  const store::MemStore t = hierarchy(tree());
  struct Case {
    const char* name;
    Walk walk;
    TextRows want;
  };
  // Unranked rows keep the table's order, not the order of distance: walking up from C, R at 2
  // steps comes before A at 1. With starts 1 and 2, C is two steps from R but one from A, and the
  // smaller distance counts; A itself appears, though it is a start, because R reaches it.
  const std::vector<Case> cases = {
      {"down, input order", {TraverseDirection::Down, {"1"}}, {{"'B'", "1"}, {"'A'", "1"}, {"'C'", "2"}}},
      // Validation refuses a walk of no steps before a row is read.
      {"max distance 0",
       {TraverseDirection::Down, {"1"}, 0, true},
       {{"backend error: invalid plan: plan#2: traverse: the maximum distance is at least 1"}}},
      {"max distance 1", {TraverseDirection::Down, {"1"}, 1, false}, {{"'B'", "1"}, {"'A'", "1"}}},
      {"up from a leaf", {TraverseDirection::Up, {"4"}}, {{"'R'", "2"}, {"'A'", "1"}}},
      {"no start matches", {TraverseDirection::Down, {"9"}, std::nullopt, true}, {}},
      {"a start below another is reached from it",
       {TraverseDirection::Down, {"1", "2"}},
       {{"'B'", "1"}, {"'A'", "1"}, {"'C'", "1"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(run(t, c.walk), c.want) << c.name;

  // Any result that is not exactly one row turns into the word "rows", so a walk that succeeds
  // with several rows fails the text search below and an empty result is not indexed.
  const auto one = [](const TextRows& r) { return r.size() == 1 ? r[0][0] : std::string("rows"); };
  // Node 2 is both a start and a child of start 1, so it would need two places in the ranking. The
  // unranked walk from the same starts is accepted above.
  EXPECT_NE(one(run(t, {TraverseDirection::Down, {"1", "2"}, std::nullopt, false, ir::plan::TreeOrder::Pre}))
                .find("an ordered walk reaches a start node again"),
            std::string::npos);
}

TEST_F(TraverseTest, DepthLimit) {
  // Four levels below the start.
  const store::MemStore t = hierarchy({{i(1), s("a"), Value::null()},
                                       {i(2), s("b"), i(1)},
                                       {i(3), s("c"), i(2)},
                                       {i(4), s("d"), i(3)},
                                       {i(5), s("e"), i(4)}});
  ir::exec::ExecContext context;
  context.limits.max_traverse_depth = 3;
  // Node e lies 4 steps below a, one more than the limit of 3, and the whole run fails instead of
  // returning the three nearer rows.
  const TextRows deep = run(t, {TraverseDirection::Down, {"1"}}, context);
  ASSERT_EQ(deep.size(), 1U);
  EXPECT_NE(deep[0][0].find("a hierarchy walk reaches a node more than 3 steps away; give a maximum distance or raise "
                            "it (limit `limits.max_traverse_depth`)"),
            std::string::npos)
      << deep[0][0];
  // An explicit maximum distance equal to the limit ends the walk at d, so b, c and d come back
  // and e causes no error.
  EXPECT_EQ(run(t, {TraverseDirection::Down, {"1"}, 3}, context).size(), 3U);
}

TEST_F(TraverseTest, OrderedWalksRefuseWhatIsNotATree) {
  const auto error_of = [](const TextRows& r) { return r.size() == 1 && !r[0].empty() ? r[0][0] : std::string(); };
  // An upward walk into a cycle among the ancestors that misses the start:
  // ordered, validation refuses it (the walk itself also stops at a row
  // taken twice); unordered, it ends, each key reached once.
  const store::MemStore cycle = hierarchy({{i(10), s("leaf"), i(11)}, {i(11), s("x"), i(12)}, {i(12), s("y"), i(11)}});
  const std::string up =
      error_of(run(cycle, {TraverseDirection::Up, {"10"}, std::nullopt, true, ir::plan::TreeOrder::Pre}));
  EXPECT_NE(up.find("a rank needs a walk down"), std::string::npos) << up;
  // From 10 the walk takes 11 at distance 1 and 12 at 2; the parent of 12 is 11, which is already
  // reached, so nothing new is left.
  EXPECT_EQ(run(cycle, {TraverseDirection::Up, {"10"}}), (TextRows{{"'x'", "1"}, {"'y'", "2"}}));
}

// Random forests walked down from random starts: the distances equal the
// shortest path WITH RECURSIVE finds.
TEST_F(TraverseTest, DistancesAgreeWithSqliteRecursion) {
  // The fixed seed makes a failing round repeatable with the same standard library.
  std::mt19937 rng(9);
  const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  for (int round = 0; round < 15; ++round) {
    Rows rows;
    const int n = 1 + pick(40);
    for (int k = 1; k <= n; ++k) {
      // The parent is drawn from 0 to k - 1, below the row's own Id, so no cycle can form and the
      // UNION ALL recursion below ends. Id 0 has no row, so a node with parent 0 is a root in
      // effect, like one with a null parent.
      rows.push_back({i(k), Value::string("n" + std::to_string(k)), pick(5) == 0 ? Value::null() : i(pick(k))});
    }
    std::vector<std::string> starts;
    const int count = 1 + pick(3);
    starts.reserve(static_cast<std::size_t>(count));
    // Starts are drawn independently, so one key may appear twice or lie below another.
    for (int k = 0; k < count; ++k) starts.push_back(std::to_string(1 + pick(n)));
    const store::MemStore t = hierarchy(rows);
    testing::Sqlite sql;
    sql.load("h", {"Id INTEGER", "Name TEXT", "Parent INTEGER"}, rows);
    std::string list;
    for (const auto& st : starts) list += (list.empty() ? "" : ",") + st;
    TextRows ours = run(t, {TraverseDirection::Down, starts});
    // The recursion begins with the children of the starts at distance 1, so a start is listed
    // only if another start reaches it, as in our walk without keep_start. A node reached from
    // several starts has several rows in w, and min(w.d) picks the shortest. Rows were generated
    // in Id order, so ORDER BY h.Id matches our table order and neither side needs sorting.
    TextRows theirs = sql.query("WITH RECURSIVE w(Id, d) AS (SELECT Id, 1 FROM h WHERE Parent IN (" + list +
                                ") UNION ALL SELECT h.Id, w.d + 1 FROM h JOIN w ON h.Parent = w.Id) "
                                "SELECT h.Name, min(w.d) FROM w JOIN h ON h.Id = w.Id GROUP BY h.Id ORDER BY h.Id");
    EXPECT_EQ(ours, theirs) << "round " << round << " starts " << list;
  }
}

}  // namespace
}  // namespace velid_webdata_residual::traverse
