// Whole reads through the in-memory evaluator beside SQLite's in-memory engine
// on the same unindexed rows: Filter + Sort + Page (top 32) + Project over
// 100,000 rows (the shape of a viewer's sources page), and a streamed filtered
// scan of 1,000,000 rows, each row handed to the caller as it comes. Run by
// hand: build/release/bench/webdata_residual_query_bench. Each line is the
// median of rounds that alternate the two sides; ours/theirs below 1 means ours
// is faster. An optional argument divides the row counts (for a profiler:
// `valgrind --tool=callgrind webdata_residual_query_bench 10`).
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/runtime.h"
#include "velid-webdata/residual/run.h"
#include "velid-webdata/residual/store.h"
#include "velid-webdata/text/testing/parse_into.h"
#include "velid-webdata/text/text.h"

namespace {

namespace ir = velid_webdata_ir;
namespace store = velid_webdata_residual::store;
namespace node = ir::plan::node;
using ir::id::ExprId;
using ir::id::PlanId;
using ir::value::Value;

// Four kinds and eight words keep both columns full of duplicates, so filters match predictable
// fractions and the name sort meets many equal prefixes. The mixed case in kWords gives the
// case-insensitive sort key something to fold.
constexpr std::string_view kKinds[] = {"display", "window", "application", "camera"};
constexpr std::string_view kWords[] = {"Terminal", "browser", "Editor", "mail", "Chat", "Notes", "music", "Photos"};

// Plain holder without a destructor: db stays open until main calls sqlite3_close, once both sides
// have been timed.
struct Generated {
  std::vector<std::vector<Value>> rows;
  sqlite3* db = nullptr;
};

// Id (unique), kind, name, score: the same rows in both engines.
Generated generate(std::size_t n) {
  // The fixed seed repeats the same generator sequence on each run, so results from one build are
  // comparable.
  std::mt19937_64 rng(84);
  Generated g;
  if (sqlite3_open(":memory:", &g.db) != SQLITE_OK) std::abort();
  // Id is not declared PRIMARY KEY, so SQLite builds no index and does not alias it to the rowid.
  // BEGIN puts all inserts into one transaction, ended by the COMMIT below, instead of one
  // transaction per row.
  sqlite3_exec(g.db, "CREATE TABLE t (Id INTEGER, kind TEXT, name TEXT, score INTEGER); BEGIN", nullptr, nullptr,
               nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(g.db, "INSERT INTO t VALUES (?, ?, ?, ?)", -1, &ins, nullptr);
  g.rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto kind = kKinds[rng() % 4];
    const std::string name = std::string(kWords[rng() % 8]) + " " + std::to_string(rng() % 100000);
    const auto score = static_cast<std::int64_t>(rng() % 1000);
    const auto id = static_cast<std::int64_t>(i);
    g.rows.push_back({Value::int64(id), Value::string(std::string(kind)), Value::string(name), Value::int64(score)});
    sqlite3_bind_int64(ins, 1, id);
    // The length is passed explicitly because a string_view promises no terminator.
    // SQLITE_TRANSIENT makes SQLite copy the text during the bind, which name needs since it dies
    // at the end of each pass.
    sqlite3_bind_text(ins, 2, kind.data(), static_cast<int>(kind.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 3, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(ins, 4, score);
    sqlite3_step(ins);
    // A stepped statement must be reset before it can be bound again. Old bindings survive the
    // reset, but all four are overwritten on the next pass.
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(g.db, "COMMIT", nullptr, nullptr, nullptr);
  return g;
}

// Ids returned by expr and add refer to this object's plan and mean nothing in another Query.
// Children are added first, because a parent node stores its child's id.
class Query {
 public:
  ExprId expr(std::string_view text) {
    auto added = velid_webdata_text::testing::parse_into(plan, text);
    if (!added) std::abort();
    return *added;
  }
  PlanId add(ir::plan::PlanNode n) {
    auto id = plan.add(std::move(n));
    if (!id) std::abort();
    return *id;
  }
  ir::plan::Plan plan;
};

double ms(const auto& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Sorting seven timings puts the median at index 3: for 5, 6, 6, 7, 9, 9, 30 it reports 7 and the
// outlier has no effect. Changing the round count means changing that index too. Alternating the
// sides spreads slow machine drift over both.
void side_by_side(const char* what, const auto& ours, const char* other, const auto& theirs) {
  std::vector<double> a;
  std::vector<double> b;
  for (int round = 0; round < 7; ++round) {
    a.push_back(ms(ours));
    b.push_back(ms(theirs));
  }
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  std::printf("%-52s %9.2f ms   %-36s %9.2f ms   ours/theirs %5.2f\n", what, a[3], other, b[3], a[3] / b[3]);
}

// Rows out of the backend; a failure aborts (the bench measures, not checks).
std::size_t drain(const store::MemStore& mem, const ir::plan::Plan& plan, PlanId root, std::int64_t* sum) {
  const ir::fragment::Fragment fragment{plan, ir::source::BackendId{"residual"}, {}, root, std::nullopt};
  const ir::fragment::Backend& backend = mem;
  auto stream = backend.execute(fragment, {}, velid_webdata_residual::run::RunOptions{}.ctx, nullptr);
  if (!stream) std::abort();
  std::size_t rows = 0;
  // Two layers to unwrap: an empty optional ends the stream, while an item holding an error
  // aborts.
  while (auto item = (*stream)->next()) {
    if (!*item) std::abort();
    // Items that are not rows are skipped uncounted. Column 0 must be an int64, so every plan here
    // projects Id first.
    if (const auto* row = std::get_if<ir::fragment::Row>(&**item)) {
      ++rows;
      *sum += row->at(0).as_int64();
    }
  }
  return rows;
}

// The statement is prepared on each call, so SQLite's timing includes compiling the SQL, as ours
// includes parsing expressions and building the plan.
std::size_t drain_sql(sqlite3* db, const char* sql, std::int64_t* sum) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) std::abort();
  std::size_t rows = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    ++rows;
    *sum += sqlite3_column_int64(st, 0);
  }
  sqlite3_finalize(st);
  return rows;
}

store::MemStore store_of(const Generated& g, const ir::source::SourceRef& ref) {
  using ir::source::ColumnDecl;
  using ir::types::ScalarType;
  using ir::types::Type;
  // Column order must match the order in which generate pushes values: Id, kind, name, score.
  ir::source::SourceInfo info{{ColumnDecl::required("Id", Type::of(ScalarType::Kind::Int64)),
                               ColumnDecl::required("kind", Type::of(ScalarType::Kind::String)),
                               ColumnDecl::required("name", Type::of(ScalarType::Kind::String)),
                               ColumnDecl::required("score", Type::of(ScalarType::Kind::Int64))},
                              {"Id"}};
  return store::MemStore::from_snapshot(
      store::Snapshot().with_table(ref, store::Table::make(std::move(info)).with_rows(g.rows)));
}

}  // namespace

int main(int argc, char** argv) {
  // Zero or non-numeric text parses to 0 and is raised to 1, giving full size. Large divisors
  // starve the first query, which needs 96 matches: 1000 leaves 100 rows, of which about 67 pass
  // the filter.
  const std::size_t divisor = argc > 1 ? std::max<std::size_t>(std::strtoull(argv[1], nullptr, 10), 1) : 1;
  if (divisor > 1) std::printf("(row counts below divided by %zu)\n", divisor);
  platform::runtime::Runtime rt = platform::runtime::Runtime::virtual_time();
  const ir::source::SourceRef ref{"t", ir::source::BackendId{"mem"}};
  // Both sides add the Ids they read here, and printing the total at the end keeps that work
  // observable. It is not a comparison of the two results.
  std::int64_t sink = 0;

  {
    const Generated g = generate(100'000 / divisor);
    const store::MemStore mem = store_of(g, ref);
    side_by_side(
        "filter+sort+page(top 32)+project, 100,000 rows",
        [&] {
          Query q;
          PlanId at = q.add(node::Scan{ref});
          // Passes three kinds of four and scores 101 to 999, about 67% of the rows.
          at = q.add(node::Filter{at, q.expr("(and (ne {codepoint} $kind 'camera') (gt $score 100))")});
          // These keys mirror the SQL ORDER BY. NOCASE folds only ASCII letters, hence
          // AsciiInsensitive, and SQLite also puts nulls first when ascending. The unique Id
          // breaks ties, so the page is fully determined.
          at =
              q.add(node::Sort{at,
                               {{q.expr("$kind"), ir::plan::Direction::Asc, ir::plan::NullsOrder::First,
                                 ir::collation::Collation::codepoint()},
                                {q.expr("$name"), ir::plan::Direction::Asc, ir::plan::NullsOrder::First,
                                 ir::collation::Collation::codepoint(ir::collation::CaseMode::AsciiInsensitive)},
                                {q.expr("$Id"), ir::plan::Direction::Asc, ir::plan::NullsOrder::First, std::nullopt}}});
          // Skips 64 sorted rows and returns the next 32, matching LIMIT 32 OFFSET 64.
          at = q.add(node::Page{at, ir::plan::PageWindow::offset(q.expr("64"), q.expr("32"))});
          at = q.add(node::Project{at, {{"Id", q.expr("$Id")}, {"kind", q.expr("$kind")}, {"name", q.expr("$name")}}});
          // The coroutine reads its captures through the lambda object, a temporary that lives
          // until this full expression ends. block_on finishes the task before then; storing the
          // task for later would leave it dangling.
          rt.block_on([&]() -> platform::runtime::Task<void> {
            if (drain(mem, q.plan, at, &sink) != 32) std::abort();
            co_return;
          }());
        },
        "SQLite :memory:, same query",
        [&] {
          if (drain_sql(g.db,
                        "SELECT Id, kind, name FROM t WHERE kind <> 'camera' AND score > 100 "
                        "ORDER BY kind, name COLLATE NOCASE, Id LIMIT 32 OFFSET 64",
                        &sink) != 32)
            std::abort();
        });
    sqlite3_close(g.db);
  }
  {
    const Generated g = generate(1'000'000 / divisor);
    const store::MemStore mem = store_of(g, ref);
    side_by_side(
        "streamed filtered scan, 1,000,000 rows",
        [&] {
          Query q;
          PlanId at = q.add(node::Scan{ref});
          // Keeps about one row in eight, roughly 125,000 at full size. With no sort above it,
          // nothing in the query requires holding rows back.
          at = q.add(node::Filter{at, q.expr("(and (eq {codepoint} $kind 'window') (lt $score 500))")});
          at = q.add(node::Project{at, {{"Id", q.expr("$Id")}, {"name", q.expr("$name")}}});
          rt.block_on([&]() -> platform::runtime::Task<void> {
            // The exact match count depends on the random data, so only an empty result aborts.
            if (drain(mem, q.plan, at, &sink) == 0) std::abort();
            co_return;
          }());
        },
        "SQLite :memory:, same query",
        [&] {
          if (drain_sql(g.db, "SELECT Id, name FROM t WHERE kind = 'window' AND score < 500", &sink) == 0) std::abort();
        });
    sqlite3_close(g.db);
  }
  std::printf("(checksum %lld)\n", static_cast<long long>(sink));
  return 0;
}
