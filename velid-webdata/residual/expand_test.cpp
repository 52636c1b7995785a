// Expansions through the store: related rows per parent, paged and counted
// per parent, against SQLite's ROW_NUMBER() OVER (PARTITION BY ...).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "velid-webdata/residual/testing/run_rows.h"
#include "velid-webdata/residual/testing/sqlite_twin.h"
#include "velid-webdata/residual/testing/write_plans.h"

namespace velid_webdata_residual::expand_op {
namespace {

namespace ir = velid_webdata_ir;
namespace node = ir::plan::node;
using ir::value::Value;
using testing::TextRows;
using Rows = std::vector<std::vector<Value>>;

Value i(std::int64_t v) { return Value::int64(v); }

// The fixture's `m` collects the nodes of one plan. A test that needs another plan assigns a new
// `PlanMaker` first, because `expand` keeps adding to the current one.
class ExpandTest : public ::testing::Test {
 protected:
  testing::PlanMaker m;

  static store::MemStore tables(const Rows& orders, const Rows& lines) {
    return store::MemStore::from_snapshot(
        store::Snapshot()
            .with_table(testing::ref("orders"),
                        store::Table::make(testing::info({"Id!", "Ref"}, {"Id"})).with_rows(orders))
            .with_table(testing::ref("lines"),
                        store::Table::make(testing::info({"Id!", "Order", "Qty"}, {"Id"})).with_rows(lines)));
  }
  // orders expanded by their lines, through `Ref` = `Order`; `inner` wraps
  // the lines' scan.
  ir::id::PlanId expand(ir::source::Cardinality card, const std::function<ir::id::PlanId(ir::id::PlanId)>& inner) {
    // Both scans must be added before the Expand, which refers to them by id. `card` decides the
    // shape of the last cell: a list of rows for Many, and a single row or null for One.
    const auto outer = m.add(node::Scan{testing::ref("orders")});
    const auto lines = inner(m.add(node::Scan{testing::ref("lines")}));
    ir::source::NavRef nav{"Lines", testing::ref("lines"), {{"Ref", "Order", std::nullopt}}, card};
    return m.add(node::Expand{ir::plan::ExpandId{1}, outer, lines, std::move(nav), "Lines"});
  }
  // Each output row as "order: line ids".
  static std::vector<std::string> shown(const Rows& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) {
      std::string line = std::to_string(r[0].as_int64()) + ":";
      const Value& cell = r.back();
      if (cell.kind() == Value::Kind::Rows) {
        for (const auto& l : cell.as_rows()) line += " " + std::to_string(l[0].as_int64());
      } else if (cell.kind() == Value::Kind::Row) {
        line += " " + std::to_string(cell.as_row()[0].as_int64());
      } else {
        line += " " + testing::twin_text(cell);
      }
      out.push_back(std::move(line));
    }
    return out;
  }
};

TEST_F(ExpandTest, SingleAndManyValued) {
  // Order 2 has two lines, which is fine for Many and an error for One. Order 3 has a null Ref,
  // which matches no line, yet the order itself must still come out.
  const store::MemStore t = tables({{i(1), i(1)}, {i(2), i(2)}, {i(3), Value::null()}},
                                   {{i(10), i(1), i(5)}, {i(11), i(2), i(1)}, {i(12), i(2), i(2)}});
  const auto many = expand(ir::source::Cardinality::Many, [](ir::id::PlanId s) { return s; });
  auto rows = testing::run_plan(t, m.plan, many);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(shown(*rows), (std::vector<std::string>{"1: 10", "2: 11 12", "3:"}));

  // A new maker starts a separate plan, so `one` is an id within that plan and the old `many` must
  // not be run against it.
  m = testing::PlanMaker();
  const auto one = expand(ir::source::Cardinality::One, [](ir::id::PlanId s) { return s; });
  const auto single = testing::run_plan(t, m.plan, one);
  // One parent with two related rows fails the whole run, even though order 1 alone would have
  // been fine. The expected message names the Expand node by its id, so the text is built from
  // `one.value`.
  ASSERT_FALSE(single);
  EXPECT_NE(single.error().find("Expand plan#" + std::to_string(one.value) +
                                " of a single-valued navigation found 2 related rows"),
            std::string::npos)
      << single.error();

  // The plan holds no rows, so the same `one` can run against a second store in which no order has
  // more than one line.
  const store::MemStore u = tables({{i(1), i(1)}, {i(3), Value::null()}}, {{i(10), i(1), i(5)}});
  auto ones = testing::run_plan(u, m.plan, one);
  ASSERT_TRUE(ones) << ones.error();
  EXPECT_EQ(shown(*ones), (std::vector<std::string>{"1: 10", "3: null"}));
}

// Per-parent top 2 by Qty descending, with each parent's total, against the
// ROW_NUMBER() query and COUNT(*) GROUP BY.
TEST_F(ExpandTest, PagedAndCountedPerParentAgreeWithSqlite) {
  // The fixed seed gives the same generator sequence on each run, so a failing round can be
  // repeated.
  std::mt19937 rng(3);
  // `pick(n)` draws from 0 to n - 1, so n must be at least 1.
  const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  for (int round = 0; round < 10; ++round) {
    Rows orders;
    Rows lines;
    const int no = 1 + pick(12);
    for (int k = 0; k < no; ++k) orders.push_back({i(k), pick(8) == 0 ? Value::null() : i(k)});
    // Order is drawn from two values more than there are orders, so some lines belong to no
    // parent: with 3 orders it runs from 0 to 4 while Ref stops at 2. Qty has just six values,
    // which makes ties common and puts the ordering by Id to the test.
    for (int k = 0; k < pick(60); ++k) lines.push_back({i(100 + k), i(pick(no + 2)), i(pick(6))});
    const store::MemStore t = tables(orders, lines);
    testing::Sqlite sql;
    sql.load("orders", {"Id INTEGER", "Ref INTEGER"}, orders);
    sql.load("lines", {"Id INTEGER", "\"Order\" INTEGER", "Qty INTEGER"}, lines);

    m = testing::PlanMaker();
    const auto root = expand(ir::source::Cardinality::Many, [&](ir::id::PlanId s) {
      // The Count sits below the Page, so it sees all of a parent's lines and not just the two
      // that are kept. A parent with five lines must report 5.
      const auto counted = m.add(node::Count{s, ir::plan::CountMode::Exact});
      const auto sorted =
          m.add(node::Sort{counted,
                           {{m.expr("$Qty"), ir::plan::Direction::Desc, ir::plan::NullsOrder::Last, std::nullopt},
                            {m.expr("$Id"), ir::plan::Direction::Asc, ir::plan::NullsOrder::First, std::nullopt}}});
      return m.add(node::Page{sorted, ir::plan::PageWindow::offset(m.expr("0"), m.expr("2"))});
    });
    std::vector<ir::fragment::ExpandCount> counts;
    auto rows = testing::run_plan(t, m.plan, root, {}, &counts);
    ASSERT_TRUE(rows) << rows.error();
    // Each nested line becomes one pair of order id and line id. An order without lines gives no
    // pair, which is why the query uses a plain JOIN here.
    TextRows ours;
    for (const auto& r : *rows) {
      for (const auto& l : r.back().as_rows()) ours.push_back({testing::twin_text(r[0]), testing::twin_text(l[0])});
    }
    // The rows are compared in order. Orders were inserted by ascending Id and their lines are
    // sorted within each, so the query has to sort by o.Id and then rn.
    TextRows theirs = sql.query(
        "SELECT o.Id, x.Id FROM orders o JOIN (SELECT Id, \"Order\", ROW_NUMBER() OVER (PARTITION BY \"Order\" "
        "ORDER BY Qty DESC, Id) AS rn FROM lines) x ON x.\"Order\" = o.Ref WHERE x.rn <= 2 ORDER BY o.Id, x.rn");
    EXPECT_EQ(ours, theirs) << "round " << round;

    // One total per parent, by the parent's position.
    std::map<std::uint64_t, std::uint64_t> by_parent;
    // With a single level of expansion the path has one element, the parent's position in the
    // output. That position equals the index into `orders`.
    for (const auto& c : counts) {
      ASSERT_EQ(c.path.size(), 1U);
      EXPECT_EQ(c.expand, ir::plan::ExpandId{1});
      by_parent[c.path[0]] = c.count;
    }
    // A parent for which no total was reported reads as 0 from the map. In SQL a comparison with
    // NULL is never true, so an order with a null Ref must also count 0.
    for (std::size_t p = 0; p < orders.size(); ++p) {
      const auto want = sql.query("SELECT count(*) FROM lines WHERE \"Order\" = " + testing::sql_value(orders[p][1]));
      EXPECT_EQ(std::to_string(by_parent[p]), want[0][0]) << "parent " << p << " round " << round;
    }
  }
}

}  // namespace
}  // namespace velid_webdata_residual::expand_op
