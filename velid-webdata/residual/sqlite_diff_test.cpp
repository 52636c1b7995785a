// The residual evaluator raced against SQLite's in-memory engine: generated
// tables (nulls, mixed case, duplicates) and generated Filter/Sort/Page/Project
// plans must give the same rows in the same order through MemStore as the same
// query gives in SQLite. Code-point order is SQLite's BINARY (UTF-8 bytes sort
// as code points), ascii-ci its NOCASE; every sort ends on the unique key so
// that both orders are total.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/runtime/runtime.h"
#include "velid-webdata/residual/run.h"
#include "velid-webdata/residual/store.h"
#include "velid-webdata/text/testing/parse_into.h"
#include "velid-webdata/text/text.h"

namespace velid_webdata_residual::run {
namespace {

namespace node = ir::plan::node;
using ir::collation::CaseMode;
using ir::id::ExprId;
using ir::id::PlanId;
using ir::source::ColumnDecl;
using ir::types::ScalarType;
using ir::types::Type;
using ir::value::Value;
using platform::runtime::Runtime;
using platform::runtime::Task;
using Rows = std::vector<std::vector<std::string>>;

// A value as both sides print it.
std::string show(const Value& v) {
  // Null is printed bare and strings in quotes, so a null and the text 'null' stay distinct.
  if (v.is_null()) return "null";
  if (v.kind() == Value::Kind::Int64) return std::to_string(v.as_int64());
  if (v.kind() == Value::Kind::String) return "'" + std::string(v.as_string().view()) + "'";
  // The leading "?" matches nothing that Sqlite::query prints, so a value of an unexpected kind
  // shows up as a difference.
  return "?" + ir::value::to_string(v);
}

// Doubles inner quotes, turning it's into 'it''s'. The result is used both in SQL and in the IR
// text, so both parsers must read this form.
std::string literal(std::string_view s) {
  std::string out = "'";
  for (const char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Owns one private in-memory database. Copying is deleted because two owners would close the same
// handle.
class Sqlite {
 public:
  Sqlite() { EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK); }
  ~Sqlite() { sqlite3_close(db_); }
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;

  void exec(const std::string& sql) {
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << sql << ": " << error;
    // SQLite allocates the message, so it must be released with its own free, which accepts null
    // when there was no error.
    sqlite3_free(error);
  }
  Rows query(const std::string& sql) {
    Rows out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db_);
    // The statement stays null when preparing fails; the test then has its failure recorded and
    // gets an empty result instead of stepping a null statement.
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        // SQLite types each value rather than each column, so the type is asked per cell.
        switch (sqlite3_column_type(st, c)) {
          case SQLITE_NULL: row.emplace_back("null"); break;
          case SQLITE_INTEGER: row.push_back(std::to_string(sqlite3_column_int64(st, c))); break;
          // Any other type is printed as quoted text, so a REAL from an expression would not match
          // our integer. The text belongs to SQLite until the next step, hence the copy into a
          // string.
          default: row.push_back("'" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, c))) + "'");
        }
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

struct Col {
  const char* name;
  bool text;
  bool nullable;
};

// One generated query: the plan's pieces and the same query in SQL.
struct Query {
  std::string filter_ir, filter_sql;                            // empty: no filter
  // Each key holds an expression id from the fixture's current plan, so a Query can be run only
  // until the next fresh().
  std::vector<std::pair<ir::plan::SortKey, std::string>> sort;  // key, its ORDER BY term
  // Rows to skip, then rows to take. Without the inner value the page runs to the end.
  std::optional<std::pair<std::int64_t, std::optional<std::int64_t>>> page;
  // Must not be empty when passed to run(), or the SELECT would have no columns.
  std::vector<std::pair<std::string, std::string>> project;  // IR expression, SQL expression
};

// Translates one Query into both a plan and an SQL statement, and runs each on its own engine. The
// members are public because Generator, which is not a fixture, calls fresh() and expr().
class SqliteDiff : public ::testing::Test {
 public:
  ExprId expr(std::string_view text) {
    auto added = velid_webdata_text::testing::parse_into(plan_, text);
    EXPECT_TRUE(added) << (added ? "" : added.error());
    return added.value_or(ExprId{});
  }
  // Plans are trees (a node or expression has one parent), so each query
  // is built in a plan of its own.
  void fresh() { plan_ = ir::plan::Plan(); }
  PlanId add(ir::plan::PlanNode n) {
    auto id = plan_.add(std::move(n));
    EXPECT_TRUE(id) << (id ? "" : id.error().message());
    return id.value_or(PlanId{});
  }

  // Loads `rows` as table `name` into both engines.
  void load(const char* name, const std::vector<Col>& cols, const std::vector<std::vector<Value>>& rows) {
    // Later runs read the table loaded last. SQLite keeps the earlier ones too, so a test that
    // loads several times must give each a new name.
    table_ = {name, ir::source::BackendId{"mem"}};
    ir::source::SourceInfo info;
    std::string create = std::string("CREATE TABLE ") + name + "(";
    for (const Col& c : cols) {
      const Type t = Type::of(c.text ? ScalarType::Kind::String : ScalarType::Kind::Int64);
      info.columns.push_back(c.nullable ? ColumnDecl::make(c.name, t) : ColumnDecl::required(c.name, t));
      create += std::string(&c == &cols.front() ? "" : ", ") + c.name + (c.text ? " TEXT" : " INTEGER");
    }
    // The first column is declared the key, so callers must put a column with unique, non-null
    // values first.
    info.keys = {cols.front().name};
    sql_.exec(create + ")");
    for (const auto& row : rows) {
      std::string values;
      for (const Value& v : row) {
        // An empty `values` can only mean the first cell, because even the empty text is written
        // as two quote characters.
        values += values.empty() ? "" : ", ";
        values += v.is_null()                       ? "NULL"
                  : v.kind() == Value::Kind::String ? literal(v.as_string().view())
                                                    : std::to_string(v.as_int64());
      }
      sql_.exec(std::string("INSERT INTO ") + name + " VALUES (" + values + ")");
    }
    store_ = store::MemStore::from_snapshot(
        store::Snapshot().with_table(table_, store::Table::make(std::move(info)).with_rows(rows)));
  }

  // Both engines' rows for `q`; ours as the backend hands them out.
  std::pair<Rows, Rows> run(const Query& q) {
    // The plan grows from the scan upwards, as filter, sort, page and then projection, while the
    // SQL text is extended alongside it. The clauses must keep this order to mean the same query.
    PlanId at = add(node::Scan{table_});
    std::string sql = "SELECT ";
    // The bindings are references, so comparing addresses tells whether this is the first item and
    // needs no comma.
    for (const auto& [ir_expr, sql_expr] : q.project)
      sql += (&ir_expr == &q.project.front().first ? "" : ", ") + sql_expr;
    sql += " FROM " + std::string(table_.name.view());
    if (!q.filter_ir.empty()) {
      at = add(node::Filter{at, expr(q.filter_ir)});
      sql += " WHERE " + q.filter_sql;
    }
    if (!q.sort.empty()) {
      std::vector<ir::plan::SortKey> keys;
      sql += " ORDER BY ";
      for (const auto& [key, term] : q.sort) {
        keys.push_back(key);
        sql += (&term == &q.sort.front().second ? "" : ", ") + term;
      }
      at = add(node::Sort{at, std::move(keys)});
    }
    if (q.page) {
      const auto [skip, take] = *q.page;
      const std::optional<ExprId> take_expr = take ? std::optional<ExprId>(expr(std::to_string(*take))) : std::nullopt;
      at = add(node::Page{at, ir::plan::PageWindow::offset(expr(std::to_string(skip)), take_expr)});
      // SQLite accepts OFFSET only after a LIMIT, and a negative limit means none. Skipping 5 rows
      // with no take becomes LIMIT -1 OFFSET 5.
      sql += " LIMIT " + std::to_string(take.value_or(-1)) + " OFFSET " + std::to_string(skip);
    }
    std::vector<ir::plan::NamedExpr> items;
    for (std::size_t k = 0; k < q.project.size(); ++k)
      items.push_back({"c" + std::to_string(k), expr(q.project[k].first)});
    // Projection comes last so that rows can be sorted by columns that are not returned, as ORDER
    // BY allows in SQL.
    at = add(node::Project{at, std::move(items)});

    Rows ours;
    const ir::fragment::Fragment fragment{plan_, ir::source::BackendId{"residual"}, {}, at, std::nullopt};
    rt_.block_on([&]() -> Task<void> {
      const ir::fragment::Backend& backend = store_;
      auto stream = backend.execute(fragment, {}, RunOptions{}.ctx, nullptr);
      if (!stream) {
        // A failure becomes a one-cell row, so the comparison with SQLite fails and shows the
        // message.
        ours.push_back({"execute: " + stream.error().to_string()});
        co_return;
      }
      while (auto item = (*stream)->next()) {
        if (!*item) {
          ours.push_back({item->error().to_string()});
          break;
        }
        // Trailers are skipped, since SQLite's result has nothing to set against them.
        if (const auto* row = std::get_if<ir::fragment::Row>(&**item)) {
          std::vector<std::string> r;
          for (const Value& v : *row) r.push_back(show(v));
          ours.push_back(std::move(r));
        }
      }
      co_return;
    }());
    // Kept for the tests' failure messages, so a mismatch shows the SQL that produced it.
    context_ = sql;
    return {std::move(ours), sql_.query(sql)};
  }

  std::string context_;
  Runtime rt_ = Runtime::virtual_time();
  ir::plan::Plan plan_;
  ir::source::SourceRef table_;
  store::MemStore store_;
  Sqlite sql_;
};

// Texts that order differently by code point and by ASCII case, with
// duplicates, the empty text and letters outside ASCII (which NOCASE and
// ascii-ci both leave alone).
constexpr const char* kNames[] = {"alpha", "Alpha", "ALPHA",    "beta",     "Beta", "b",  "B",  "",    "_x",
                                  "Zeta",  "zeta",  "\xc3\xa9", "\xc3\x89", "ab",   "aB", "Ab", "a b", "~"};
// Generator::rows fills its cells in this order, so a change here needs the same change there.
constexpr Col kColumnArray[] = {{"Id", false, false}, {"Name", true, true}, {"N", false, true}, {"Tag", true, true}};
std::vector<Col> columns() { return {std::begin(kColumnArray), std::end(kColumnArray)}; }

// Draws come from one seeded engine, so a run repeats exactly with the same standard library.
// Adding, removing or reordering a draw changes whatever is generated after it.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}
  // Gives 0 to n - 1, so n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(int percent) { return pick(100) < percent; }

  std::vector<std::vector<Value>> rows(int n) {
    std::vector<std::int64_t> ids(static_cast<std::size_t>(n));
    // Ids run 1, 4, 7 and so on: unique, with gaps, so a comparison with a random number can hit a
    // row or fall between two.
    for (int k = 0; k < n; ++k) ids[static_cast<std::size_t>(k)] = k * 3 + 1;
    // Shuffled so that the stored order is not the key order; a sort that did nothing would then
    // be noticed.
    std::shuffle(ids.begin(), ids.end(), rng_);
    std::vector<std::vector<Value>> out;
    out.reserve(ids.size());
    for (const std::int64_t id : ids) {
      // Braced initializers are evaluated left to right, which fixes the order of the draws. N
      // lies between -5 and 9, and Tag uses the first six names, giving it many duplicates.
      out.push_back(
          {Value::int64(id),
           chance(15) ? Value::null() : Value::string(std::string(kNames[static_cast<std::size_t>(pick(18))])),
           chance(15) ? Value::null() : Value::int64(pick(15) - 5),
           chance(20) ? Value::null() : Value::string(std::string(kNames[static_cast<std::size_t>(pick(6))]))});
    }
    return out;
  }

  // A predicate in both forms.
  std::pair<std::string, std::string> predicate(int depth) {
    static constexpr std::pair<const char*, const char*> kOps[] = {{"eq", "="},  {"ne", "<>"}, {"lt", "<"},
                                                                   {"le", "<="}, {"gt", ">"},  {"ge", ">="}};
    const auto& [op, sql_op] = kOps[pick(6)];
    const std::string c = std::to_string(pick(14) - 4);
    // Depth falls by one per connective and a leaf is forced at 0, so a start at 2 gives at most
    // four leaves.
    if (depth > 0 && chance(45)) {
      auto [a, a_sql] = predicate(depth - 1);
      switch (pick(3)) {
        case 0: {
          auto [b, b_sql] = predicate(depth - 1);
          // Both forms keep full parentheses, so SQL precedence cannot regroup what the IR text
          // nests explicitly.
          return {"(and " + a + " " + b + ")", "(" + a_sql + " AND " + b_sql + ")"};
        }
        case 1: {
          auto [b, b_sql] = predicate(depth - 1);
          return {"(or " + a + " " + b + ")", "(" + a_sql + " OR " + b_sql + ")"};
        }
        // Comparing with null gives unknown, and negating that is still unknown, so such a row
        // must stay out under both the predicate and its negation.
        default: return {"(not " + a + ")", "(NOT " + a_sql + ")"};
      }
    }
    // Text comparisons own two of the nine numbers, so they come up twice as often as any other
    // leaf.
    switch (pick(9)) {
      case 0: return {std::string("(") + op + " $N " + c + ")", std::string("N ") + sql_op + " " + c};
      case 1: {
        const std::string id = std::to_string(pick(60));
        return {std::string("(") + op + " $Id " + id + ")", std::string("Id ") + sql_op + " " + id};
      }
      case 2:
      case 3: {
        const bool ci = chance(50);
        const char* col = chance(70) ? "Name" : "Tag";
        const std::string_view lit = kNames[static_cast<std::size_t>(pick(18))];
        // The case mode is drawn once and written into both forms; if they disagreed, 'Beta'
        // against 'beta' would match in one engine and not the other.
        return {std::string("(") + op + (ci ? " {codepoint ascii-ci} $" : " {codepoint} $") + col + " " + literal(lit) +
                    ")",
                std::string(col) + " " + sql_op + " " + literal(lit) + (ci ? " COLLATE NOCASE" : " COLLATE BINARY")};
      }
      case 4: {
        const char* col = chance(50) ? "Name" : "N";
        return {std::string("(isnull $") + col + ")", std::string(col) + " IS NULL"};
      }
      case 5: {
        std::string list = std::to_string(pick(10) - 3) + " " + std::to_string(pick(10) - 3);
        const bool with_null = chance(40);
        std::string sql_list = list;
        // The IR separates list items by spaces and SQL by commas, so "-1 4" becomes "-1,4".
        for (auto& ch : sql_list)
          if (ch == ' ') ch = ',';
        // With a null in the list, a value that matches nothing gives unknown instead of false. N
        // = 5 against (1, 2, null) is therefore dropped even when the test is negated.
        if (with_null) {
          list += " null";
          sql_list += ",NULL";
        }
        return {"(in $N (list " + list + "))", "N IN (" + sql_list + ")"};
      }
      case 6: return {std::string("(") + op + " (add $N $Id) " + c + ")", std::string("(N + Id) ") + sql_op + " " + c};
      case 7: {
        // Integer division and remainder truncate toward zero in both.
        const std::string d = std::to_string(pick(2) == 0 ? 2 : -3);
        // For N = -5 and divisor 2 this gives -2 and remainder -1; for N = 5 and -3 it gives -1
        // and 2. The divisor is never 0, where our side reports an error but SQLite returns null.
        return chance(50) ? std::pair{std::string("(") + op + " (div $N " + d + ") " + c + ")",
                                      std::string("(N / ") + d + ") " + sql_op + " " + c}
                          : std::pair{std::string("(") + op + " (mod $N " + d + ") " + c + ")",
                                      std::string("(N % ") + d + ") " + sql_op + " " + c};
      }
      default:
        return chance(50) ? std::pair{std::string("true"), std::string("1")}
                          : std::pair{std::string("false"), std::string("0")};
    }
  }

  Query query(SqliteDiff& t, int rows) {
    // Must come before any t.expr() call, because the sort keys store ids of the new plan. It also
    // ends the use of the previous Query.
    t.fresh();
    Query q;
    if (chance(75)) std::tie(q.filter_ir, q.filter_sql) = predicate(2);
    if (chance(80)) {
      // Zero to two keys ahead of the unique one. The same column may be drawn twice, possibly
      // with another direction or case mode.
      for (int k = pick(3); k > 0; --k) {
        const int which = pick(3);
        const char* col = which == 0 ? "Name" : which == 1 ? "Tag" : "N";
        // The case mode applies to the text columns only; for N the && stops before the draw.
        const bool desc = chance(50), nulls_last = chance(50), ci = which != 2 && chance(50);
        ir::plan::SortKey key{
            t.expr(std::string("$") + col), desc ? ir::plan::Direction::Desc : ir::plan::Direction::Asc,
            nulls_last ? ir::plan::NullsOrder::Last : ir::plan::NullsOrder::First,
            which == 2 ? std::nullopt
                       : std::optional(ir::collation::Collation::codepoint(ci ? CaseMode::AsciiInsensitive
                                                                              : CaseMode::Sensitive))};
        // The place of nulls is spelled out because SQLite's default changes with the direction:
        // first when ascending, last when descending.
        std::string term = std::string(col) +
                           (which == 2 ? ""
                            : ci       ? " COLLATE NOCASE"
                                       : " COLLATE BINARY") +
                           (desc ? " DESC" : " ASC") + (nulls_last ? " NULLS LAST" : " NULLS FIRST");
        q.sort.emplace_back(std::move(key), std::move(term));
      }
      // The unique last key.
      const bool desc = chance(30);
      q.sort.emplace_back(ir::plan::SortKey{t.expr("$Id"), desc ? ir::plan::Direction::Desc : ir::plan::Direction::Asc,
                                            ir::plan::NullsOrder::First, std::nullopt},
                          desc ? "Id DESC" : "Id ASC");
      // Paging happens only inside the sorted branch, since without a total order the engines
      // could rightly pick different rows. Bounds go up to rows + 2, so a page may start past the
      // end or take nothing, and an empty table still gives pick() a positive argument.
      if (chance(70))
        q.page = {pick(rows + 3), chance(80) ? std::optional<std::int64_t>(pick(rows + 3)) : std::nullopt};
    }
    for (const Col& c : columns())
      if (chance(70)) q.project.emplace_back(std::string("$") + c.name, c.name);
    if (chance(30)) q.project.emplace_back("(add $N 1)", "N + 1");
    // Covers the case where every column and the sum were left out, because run() needs at least
    // one item.
    if (q.project.empty()) q.project.emplace_back("$Id", "Id");
    return q;
  }

 private:
  std::mt19937 rng_;
};

TEST_F(SqliteDiff, GeneratedPlansGiveSQLitesRowsInItsOrder) {
  Generator gen(20261220);
  const std::vector<std::vector<Value>> rows = gen.rows(150);
  load("t", columns(), rows);
  int sorted_and_paged = 0;
  for (int k = 0; k < 400; ++k) {
    const Query q = gen.query(*this, 150);
    auto [ours, theirs] = run(q);
    // Sorting both sides still compares duplicates: a row returned twice by one engine and once by
    // the other is a mismatch.
    if (q.sort.empty()) {  // no order asked: the same rows, in any order
      std::sort(ours.begin(), ours.end());
      std::sort(theirs.begin(), theirs.end());
    }
    ASSERT_EQ(ours, theirs) << "query " << k << ": " << context_ << "\nfilter: " << q.filter_ir;
    // A page implies a sort in generated queries, so counting pages counts both. About 400 * 0.8 *
    // 0.7 = 224 are expected, well above the limit checked below.
    sorted_and_paged += q.page ? 1 : 0;
  }
  EXPECT_GT(sorted_and_paged, 100) << "the generator should page often";
}

TEST_F(SqliteDiff, SmallAndEmptyTables) {
  for (const int n : {0, 1, 2, 5}) {
    Generator gen(static_cast<std::uint32_t>(n) + 7);
    // The database lives through the whole loop, so the size becomes part of the table name to
    // avoid creating one twice.
    load(("t" + std::to_string(n)).c_str(), columns(), gen.rows(n));
    for (int k = 0; k < 60; ++k) {
      const Query q = gen.query(*this, n);
      auto [ours, theirs] = run(q);
      if (q.sort.empty()) {
        std::sort(ours.begin(), ours.end());
        std::sort(theirs.begin(), theirs.end());
      }
      ASSERT_EQ(ours, theirs) << n << " rows, query " << k << ": " << context_;
    }
  }
}

// The host's one entity set, paged as the viewer asks for it:
// $orderby=kind,id, $skip, $top=32.
TEST_F(SqliteDiff, TheCaptureSourcesPage) {
  const std::vector<Col> cols = {{"id", true, false}, {"kind", true, false}, {"name", true, true}};
  // "window" and "Window" differ only in case, and sorting by code point must put the capital
  // first and keep the two groups apart.
  static constexpr const char* kKinds[] = {"display", "window", "application", "Window"};
  Generator gen(5);
  std::vector<std::vector<Value>> rows;
  for (int k = 0; k < 100; ++k) {
    const char* kind = kKinds[gen.pick(4)];
    // The row number at the end makes the id unique even when kind and random number repeat, which
    // the key and the total order both need.
    rows.push_back(
        {Value::string(std::string(1, kind[0]) + std::to_string(gen.pick(1000)) + "-" + std::to_string(k)),
         Value::string(kind),
         gen.chance(20) ? Value::null() : Value::string(std::string(kNames[static_cast<std::size_t>(gen.pick(18))]))});
  }
  load("CaptureSources", cols, rows);
  // Covers the first page, both sides of a page boundary, a last page of four rows, and skips at
  // and beyond the end.
  for (const std::int64_t skip : {0, 31, 32, 64, 96, 100, 130}) {
    // No Generator::query call resets the plan here, so it has to be done before the sort keys are
    // parsed.
    fresh();
    Query q;
    for (const char* col : {"kind", "id"})
      q.sort.emplace_back(ir::plan::SortKey{expr(std::string("$") + col), ir::plan::Direction::Asc,
                                            ir::plan::NullsOrder::First, ir::collation::Collation::codepoint()},
                          std::string(col) + " COLLATE BINARY ASC");
    q.page = {skip, 32};
    q.project = {{"$id", "id"}, {"$kind", "kind"}, {"$name", "name"}};
    const auto [ours, theirs] = run(q);
    EXPECT_EQ(ours, theirs) << "skip " << skip;
    // Guards against both engines being wrong alike: skip 96 must leave 4 rows, and skip 130 gives
    // -30, clamped to 0.
    EXPECT_EQ(ours.size(), static_cast<std::size_t>(std::clamp<std::int64_t>(100 - skip, 0, 32)));
  }
}

}  // namespace
}  // namespace velid_webdata_residual::run
