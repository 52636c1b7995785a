// In-memory writes beside SQLite's in-memory engine on the same rows: one
// 10,000-row insert, one 10,000-row upsert of which half match, an update and
// a delete by filter of 10 % of 100,000 rows, and one keyed update on 1,000
// rows. SQLite runs one prepared statement in one transaction; the memory
// store runs the statement through `MemStore::execute` (preparation, the
// write and its install). Run by hand: build/release/bench/webdata_write_bench.
// Each line is the median of rounds that alternate the two sides; ours/theirs
// below 1 means ours is faster. An optional argument divides the row counts.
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
#include "velid-webdata/text/testing/parse_into.h"

namespace {

namespace ir = velid_webdata_ir;
namespace store = velid_webdata_residual::store;
namespace node = ir::plan::node;
using ir::id::PlanId;
using ir::value::Value;
using Clock = std::chrono::steady_clock;

ir::source::SourceRef target() { return {"t", ir::source::BackendId{"mem"}}; }

ir::types::Type int64() { return ir::types::Type::of(ir::types::ScalarType::Kind::Int64); }

// Id is both the required column and the key, mirroring the primary key in sqlite_table, so both
// engines look up by the same column.
ir::source::SourceInfo info() {
  return {{ir::source::ColumnDecl::required("Id", int64()), ir::source::ColumnDecl::make("N", int64())}, {"Id"}};
}

// Row i is (i, i % 97), so row 100 holds (100, 3). sqlite_table fills its table by the same
// formula; change both together or the two sides no longer start from equal data.
store::MemStore table(std::int64_t rows) {
  store::Rows r;
  r.reserve(static_cast<std::size_t>(rows));
  for (std::int64_t i = 0; i < rows; ++i) r.push_back({Value::int64(i), Value::int64(i % 97)});
  return store::MemStore::from_snapshot(
      store::Snapshot().with_table(target(), store::Table::make(info()).with_rows(std::move(r))));
}

// The parsed expression is added to `p`, so the id returned has meaning only within that plan.
ir::id::ExprId expr(ir::plan::Plan& p, const std::string& text) {
  auto e = velid_webdata_text::testing::parse_into(p, text);
  if (!e) std::abort();
  return *e;
}

// A node the plan refuses is a mistake in a case's set-up, so the run ends with the message
// instead of timing something else.
PlanId add(ir::plan::Plan& p, ir::plan::PlanNode n) {
  auto id = p.add(std::move(n));
  if (!id) {
    std::fprintf(stderr, "%s\n", id.error().message().c_str());
    std::abort();
  }
  return *id;
}

// Rows (from + k, k) for k below count, as a Values source.
PlanId values(ir::plan::Plan& p, std::int64_t from, std::int64_t count) {
  node::Values v;
  v.columns = {ir::source::ColumnDecl::make("Id", int64()), ir::source::ColumnDecl::make("N", int64())};
  for (std::int64_t k = 0; k < count; ++k) {
    // Each cell is an expression of its own in the plan, so 10,000 rows add 20,000 literals. This
    // happens while the plan is built, outside the timed part.
    v.rows.push_back({p.expr(ir::expr::Literal{Value::int64(from + k)}).value(),
                      p.expr(ir::expr::Literal{Value::int64(k)}).value()});
  }
  return add(p, std::move(v));
}

// Fills the table before any timing starts. The caller owns the connection and must close it.
sqlite3* sqlite_table(std::int64_t rows) {
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) std::abort();
  // The trailing BEGIN puts all the inserts into one transaction. It has to be committed before
  // the connection is returned, since sqlite_run issues its own BEGIN and SQLite does not nest
  // them.
  sqlite3_exec(db, "CREATE TABLE t (Id INTEGER PRIMARY KEY, N INTEGER); BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?)", -1, &ins, nullptr);
  for (std::int64_t i = 0; i < rows; ++i) {
    sqlite3_bind_int64(ins, 1, i);
    sqlite3_bind_int64(ins, 2, i % 97);
    sqlite3_step(ins);
    // SQLite rejects new binds on a statement that has been stepped and not reset.
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  return db;
}

// One prepared statement in one transaction, stepped once per bound row (or
// once with no binds).
double sqlite_run(sqlite3* db, const char* sql, std::int64_t from, std::int64_t count) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) std::abort();
  // Preparing the SQL is left out of the time, while BEGIN and COMMIT are counted.
  const auto t0 = Clock::now();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  // A count of zero marks a statement without parameters; it is stepped here and the loop below
  // does not run.
  if (count == 0) {
    if (sqlite3_step(st) != SQLITE_DONE) std::abort();
  }
  for (std::int64_t k = 0; k < count; ++k) {
    // Binds (from + k, k), the same rows that `values` puts into the plan.
    sqlite3_bind_int64(st, 1, from + k);
    sqlite3_bind_int64(st, 2, k);
    if (sqlite3_step(st) != SQLITE_DONE) std::abort();
    sqlite3_reset(st);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  const auto t1 = Clock::now();
  sqlite3_finalize(st);
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// Gives the elapsed milliseconds from the call of execute until its stream is used up. Failures
// abort, so a time is returned only for a statement that ran to its end.
double ours_run(const store::MemStore& s, const ir::plan::Plan& plan, PlanId root) {
  const ir::fragment::Fragment f{plan, ir::source::BackendId{"residual"}, {}, root, std::nullopt};
  ir::exec::ExecContext ctx;
  // Ten times the largest table used here, 100,000 rows, which keeps the row budget from ending a
  // statement early.
  ctx.limits.residual_rows = 1000000;
  const auto t0 = Clock::now();
  auto stream = static_cast<const ir::fragment::Backend&>(s).execute(f, {}, ctx, nullptr);
  if (!stream) {
    std::fprintf(stderr, "%s\n", stream.error().to_string().c_str());
    std::abort();
  }
  // An empty item ends the stream, and an item can itself hold an error. Draining happens inside
  // the timed part, so work done only when the stream is pulled is counted too.
  while (auto item = (*stream)->next()) {
    if (!*item) {
      std::fprintf(stderr, "%s\n", item->error().to_string().c_str());
      std::abort();
    }
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// One comparison: `build` adds our statement to an empty plan and returns its root, and `sql` must
// have the same effect on the same starting rows. `limit` is the highest ours/theirs ratio that
// still passes.
struct Case {
  const char* name;
  std::int64_t rows;  // in the table before
  std::function<PlanId(ir::plan::Plan&)> build;
  const char* sql;
  std::int64_t from, count;  // SQLite's bound rows
  double limit;
};

// Takes a copy because it sorts. Seven rounds give index 3, the fourth smallest; an even count
// would give the upper of the two middle values. The list must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 1, so the divisions below never divide
  // by zero. An argument of 10 gives 10,000 and 1,000 rows, though the printed case names keep the
  // full counts.
  const std::int64_t div = argc > 1 ? std::max<std::int64_t>(1, std::atoll(argv[1])) : 1;
  const std::int64_t big = 100000 / div;
  const std::int64_t batch = 10000 / div;
  const std::vector<Case> cases = {
      {"insert 10,000 rows", 0,
       [&](ir::plan::Plan& p) {
         return add(p, node::Insert{target(), values(p, 0, batch), {}, ir::plan::Returning::Nothing});
       },
       "INSERT INTO t VALUES (?, ?)", 0, batch, 1.0},
      {"upsert 10,000 rows, half matching", batch,
       [&](ir::plan::Plan& p) {
         // At full size the table holds Ids 0 to 9,999 and the source 5,000 to 14,999, so 5,000
         // rows update and 5,000 insert.
         return add(
             p,
             node::Upsert{target(), values(p, batch / 2, batch), {{"Id", std::nullopt}}, ir::plan::Returning::Nothing});
       },
       "INSERT INTO t VALUES (?, ?) ON CONFLICT(Id) DO UPDATE SET N = excluded.N", batch / 2, batch, 1.0},
      {"update 10 % of 100,000 by filter", big,
       [](ir::plan::Plan& p) {
         // Ids 0, 10, 20 and so on match, 10,000 of the 100,000 rows, and each has its N raised by
         // 1 through an increment, not an assignment.
         return add(p, node::Update{target(),
                                    ir::plan::Selector::of_expr(expr(p, "(eq (mod $Id 10) 0)")),
                                    {},
                                    {{"N", 1}},
                                    std::nullopt,
                                    ir::plan::Returning::Nothing});
       },
       "UPDATE t SET N = N + 1 WHERE Id % 10 = 0", 0, 0, 1.0},
      {"delete 10 % of 100,000 by filter", big,
       [](ir::plan::Plan& p) {
         return add(p,
                    node::Delete{target(), ir::plan::Selector::of_expr(expr(p, "(eq (mod $Id 10) 0)")), std::nullopt});
       },
       "DELETE FROM t WHERE Id % 10 = 0", 0, 0, 1.0},
      {"one keyed update on 1,000 rows", 1000 / div,
       [](ir::plan::Plan& p) {
         // Touches at most one row, so the cost per statement dominates; this case may take five
         // times SQLite's time where the others must not exceed it.
         return add(p, node::Update{target(),
                                    ir::plan::Selector::of_keys({{"Id", expr(p, "500"), std::nullopt}}),
                                    {},
                                    {{"N", 1}},
                                    std::nullopt,
                                    ir::plan::Returning::Nothing});
       },
       "UPDATE t SET N = N + 1 WHERE Id = 500", 0, 0, 5.0},
  };
  platform::runtime::Runtime rt;
  int over = 0;
  rt.block_on([&]() -> platform::runtime::Task<void> {
    for (const Case& c : cases) {
      std::vector<double> ours;
      std::vector<double> theirs;
      for (int round = 0; round < 7; ++round) {
        // Plan, store and database are made anew for each round because the statements change
        // their data: a second delete on the same table would find nothing left to remove.
        ir::plan::Plan plan;
        const PlanId root = c.build(plan);
        const store::MemStore s = table(c.rows);
        ours.push_back(ours_run(s, plan, root));
        sqlite3* db = sqlite_table(c.rows);
        theirs.push_back(sqlite_run(db, c.sql, c.from, c.count));
        sqlite3_close(db);
      }
      const double a = median(ours);
      const double b = median(theirs);
      // Equal times pass. With a limit of 5.0 and SQLite at 0.010 ms, ours may take up to 0.050
      // ms.
      const bool ok = a <= b * c.limit;
      over += ok ? 0 : 1;
      std::printf("%-36s ours %8.3f ms  sqlite %8.3f ms  ours/theirs %5.2f (limit %.1f)%s\n", c.name, a, b, a / b,
                  c.limit, ok ? "" : "  OVER");
    }
    co_return;
  }());
  // One case over its limit is enough for a failing exit status, so a script can act on the
  // result.
  return over == 0 ? 0 : 1;
}
