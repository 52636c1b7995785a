// Expansion beside SQLite's in-memory engine on the same rows: 1,000 parents
// and 100,000 lines, every parent with its lines (against a LEFT JOIN), and
// every parent with its two largest lines (against ROW_NUMBER() OVER
// (PARTITION BY ...) <= 2). Ours runs the plan through `MemStore::execute`
// (preparation, the operators, the last row); SQLite prepares the SELECT and
// steps it to the last row, reading every column. Run by hand:
// build/release/bench/webdata_expand_bench [rounds]. The SQLite rows and the
// timing helpers are those of residual/testing/expand_bench_rows.h.
// Each line is the median of rounds that alternate the two sides; ours/theirs
// below 1 means ours is faster.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "velid-webdata/residual/store.h"
#include "velid-webdata/residual/testing/expand_bench_rows.h"
#include "velid-webdata/text/testing/parse_into.h"

namespace {

namespace ir = velid_webdata_ir;
namespace store = velid_webdata_residual::store;
namespace node = ir::plan::node;
using ir::id::PlanId;
using ir::value::Value;
using velid_webdata_residual::testing::bench_median;
using velid_webdata_residual::testing::bench_micros;

// Every parent gets the same number of lines only while kParents divides kLines: 100000 / 1000
// gives 100 lines each. A parent with no lines would add nothing to the nested count but one row
// to the LEFT JOIN, and the two counts compared in `main` would then differ.
constexpr std::int64_t kParents = 1000;
constexpr std::int64_t kLines = 100000;

ir::source::SourceRef ref(const char* name) { return {name, ir::source::BackendId{"mem"}}; }
ir::types::Type int64() { return ir::types::Type::of(ir::types::ScalarType::Kind::Int64); }

store::MemStore tables() {
  store::Rows parents;
  for (std::int64_t i = 0; i < kParents; ++i) parents.push_back({Value::int64(i), Value::int64(i)});
  store::Rows lines;
  for (std::int64_t i = 0; i < kLines; ++i) {
    lines.push_back(
        {Value::int64(i), Value::int64(i % kParents), Value::int64(velid_webdata_residual::testing::bench_qty(i))});
  }
  using ir::source::ColumnDecl;
  const ir::source::SourceInfo p{{ColumnDecl::required("Id", int64()), ColumnDecl::make("Ref", int64())}, {"Id"}};
  const ir::source::SourceInfo l{
      {ColumnDecl::required("Id", int64()), ColumnDecl::make("Order", int64()), ColumnDecl::make("Qty", int64())},
      {"Id"}};
  return store::MemStore::from_snapshot(
      store::Snapshot()
          .with_table(ref("orders"), store::Table::make(p).with_rows(std::move(parents)))
          .with_table(ref("lines"), store::Table::make(l).with_rows(std::move(lines))));
}

// The lines of each parent, wrapped by `inner`.
ir::plan::Plan expand_plan(PlanId& root, const std::function<PlanId(ir::plan::Plan&, PlanId)>& inner) {
  // The caller gets the plan back and the id of its top node through `root`. That id is meaningful
  // only together with this plan, which is why the two are kept side by side in `Case` below.
  ir::plan::Plan p;
  const PlanId outer = *p.add(node::Scan{ref("orders")});
  // `inner` receives the id of the scan of lines and returns the id of whatever node it put on
  // top, or the scan itself. It must add its nodes to the same `p`, since the Expand refers to
  // them by id.
  const PlanId lines = inner(p, *p.add(node::Scan{ref("lines")}));
  ir::source::NavRef nav{"Lines", ref("lines"), {{"Ref", "Order", std::nullopt}}, ir::source::Cardinality::Many};
  auto id = p.add(node::Expand{ir::plan::ExpandId{1}, outer, lines, std::move(nav), "Lines"});
  if (!id) std::abort();
  root = *id;
  return p;
}

// The parsed expression goes into `p`, so the id must be used with nodes of that plan and no
// other.
ir::id::ExprId expr(ir::plan::Plan& p, const char* text) {
  auto e = velid_webdata_text::testing::parse_into(p, text);
  if (!e) std::abort();
  return *e;
}

// Runs the plan to its last row; the number of nested rows seen.
std::uint64_t ours(const store::MemStore& s, const ir::plan::Plan& plan, PlanId root) {
  const ir::fragment::Fragment f{plan, ir::source::BackendId{"residual"}, {}, root, std::nullopt};
  ir::exec::ExecContext ctx;
  // This is a hundred times kLines, well above the row counts that the two plans work with.
  ctx.limits.residual_rows = 10'000'000;
  auto stream = static_cast<const ir::fragment::Backend&>(s).execute(f, {}, ctx, nullptr);
  if (!stream) std::abort();
  std::uint64_t nested = 0;
  // There are two layers to test. An empty `item` ends the stream, while a present one may still
  // hold an error, which is checked before the value is read.
  while (auto item = (*stream)->next()) {
    if (!*item) {
      std::fprintf(stderr, "%s\n", item->error().to_string().c_str());
      std::abort();
    }
    // Items other than rows are passed over. The expanded lines are the last cell of a parent's
    // row, so adding up their sizes gives 1000 * 100 = 100000 for the full expansion and 1000 * 2
    // = 2000 for the top two.
    if (const auto* row = std::get_if<ir::fragment::Row>(&**item)) nested += row->back().as_rows().size();
  }
  return nested;
}

std::uint64_t theirs(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) std::abort();
  std::uint64_t rows = 0;
  std::int64_t sink = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    // Each column is read as an integer, with NULL read as 0, so that SQLite's side pays for
    // delivering its values and not just for stepping.
    for (int c = 0; c < sqlite3_column_count(st); ++c) sink += sqlite3_column_int64(st, c);
    ++rows;
  }
  sqlite3_finalize(st);
  // Testing the sum gives the column reads a result that the program depends on. The empty line it
  // may print carries no meaning.
  if (sink == 42) std::puts("");
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is no number makes `atoi` return 0, and `max` turns that into one round, so the
  // medians have at least one sample.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  platform::runtime::Runtime rt = platform::runtime::Runtime::virtual_time();
  const store::MemStore s = tables();
  sqlite3* db = velid_webdata_residual::testing::sqlite_orders_and_lines(kParents, kLines);
  PlanId all_root;
  const ir::plan::Plan all = expand_plan(all_root, [](ir::plan::Plan&, PlanId scan) { return scan; });
  PlanId top_root;
  const ir::plan::Plan top = expand_plan(top_root, [](ir::plan::Plan& p, PlanId scan) {
    // The Sort has to sit below the Page, or the two lines kept would not be the largest. Ties in
    // Qty are broken by Id, just as in the SQL, which makes the choice of lines unique.
    const PlanId sorted =
        *p.add(node::Sort{scan,
                          {{expr(p, "$Qty"), ir::plan::Direction::Desc, ir::plan::NullsOrder::Last, std::nullopt},
                           {expr(p, "$Id"), ir::plan::Direction::Asc, ir::plan::NullsOrder::First, std::nullopt}}});
    return *p.add(node::Page{sorted, ir::plan::PageWindow::offset(expr(p, "0"), expr(p, "2"))});
  });
  const char* join_sql =
      "SELECT o.Id, o.Ref, l.Id, l.\"Order\", l.Qty FROM orders o LEFT JOIN lines l ON l.\"Order\" = o.Ref";
  // The test rn <= 2 belongs to the ON clause. In a WHERE clause it would drop parents that have
  // no lines, since their rn is NULL, and the LEFT JOIN would lose its effect.
  const char* top_sql =
      "SELECT o.Id, o.Ref, x.Id, x.\"Order\", x.Qty FROM orders o LEFT JOIN (SELECT Id, \"Order\", Qty, ROW_NUMBER() "
      "OVER (PARTITION BY \"Order\" ORDER BY Qty DESC, Id) AS rn FROM lines) x ON x.\"Order\" = o.Ref AND x.rn <= 2";
  struct Case {
    const char* name;
    const ir::plan::Plan* plan;
    PlanId root;
    const char* sql;
  };
  const Case cases[] = {{"expand all lines", &all, all_root, join_sql}, {"expand top 2", &top, top_root, top_sql}};
  std::printf("%d parents, %d lines; medians of %d alternating rounds, microseconds\n", static_cast<int>(kParents),
              static_cast<int>(kLines), rounds);
  bool failed = false;
  // The lambda is called in place, and its closure lives until the `block_on` statement ends, so
  // the captured references hold while the coroutine runs. The outcome leaves through `failed`, as
  // the task itself returns nothing.
  rt.block_on([&]() -> platform::runtime::Task<void> {
    for (const Case& c : cases) {
      std::vector<double> a;
      std::vector<double> b;
      std::uint64_t got = 0;
      std::uint64_t want = 0;
      // Taking turns within a round spreads a slow spell of the machine over both sides.
      for (int r = 0; r < rounds; ++r) {
        a.push_back(bench_micros([&] { got = ours(s, *c.plan, c.root); }));
        b.push_back(bench_micros([&] { want = theirs(db, c.sql); }));
      }
      // Times are comparable only when both sides produced the same number of rows. The counts are
      // those of the last round, and a mismatch ends the run before this case prints its line.
      if (got != want) {
        std::fprintf(stderr, "%s: %llu nested rows, SQLite %llu\n", c.name, static_cast<unsigned long long>(got),
                     static_cast<unsigned long long>(want));
        failed = true;
        co_return;
      }
      const double x = bench_median(a);
      const double y = bench_median(b);
      std::printf("%-18s ours %10.0f  sqlite %10.0f  ours/theirs %.2f\n", c.name, x, y, x / y);
    }
    co_return;
  }());
  sqlite3_close(db);
  return failed ? 1 : 0;
}
