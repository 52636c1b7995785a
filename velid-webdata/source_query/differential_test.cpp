// Lowered predicates against SQLite: for generated predicates over generated
// rows with nulls, the rows a lowered filter keeps include every row SQLite
// keeps for the same predicate, and equal them when the filter was lowered
// whole; a lowered order and page give SQLite's ORDER BY ... LIMIT ... OFFSET.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "velid-webdata/source_query/lower.h"

namespace velid_webdata_source_query::lower {
namespace {

namespace ex = ir::expr;
namespace node = ir::plan::node;
using ir::id::ExprId;
using ir::id::PlanId;
using ir::shared_str::SharedStr;
using ir::types::ScalarType;
using ir::value::Value;
using pushdown::Op;
using SK = ScalarType::Kind;
using CO = ex::CompareOp;

// id, a, b (integers) and d (real); every column but id nullable.
struct Row {
  std::int64_t id;
  std::optional<std::int64_t> a, b;
  std::optional<double> d;
  // Reads every column as a double, which is exact for the small integers used here, so one
  // comparison serves both column types. Any name other than id, a and b reads d.
  std::optional<double> get(std::string_view f) const {
    if (f == "id") return static_cast<double>(id);
    if (f == "a") return a ? std::optional<double>(static_cast<double>(*a)) : std::nullopt;
    if (f == "b") return b ? std::optional<double>(static_cast<double>(*b)) : std::nullopt;
    return d;
  }
};

// Lowering converts a constant to its column's type, so only these two kinds arrive: 2 compared
// with a stays an Int64, while 2 compared with d becomes 2.0.
double num(const Value& v) {
  return v.kind() == Value::Kind::Int64 ? static_cast<double>(v.as_int64()) : v.as_double();
}

// Evaluates a lowered predicate with plain true and false instead of SQL's three values. That is
// enough because a Pred has no general negation: a comparison with a null field is unknown in SQL
// and false here, and a filter rejects the row either way.
bool holds(const Pred& p, const Row& r) {
  switch (p.kind) {
    case Pred::Kind::Compare: {
      auto x = r.get(p.field.view());
      if (!x) return false;
      const double y = num(p.value);
      switch (p.op) {
        case Op::Eq: return *x == y;
        case Op::Ne: return *x != y;
        case Op::Lt: return *x < y;
        case Op::Le: return *x <= y;
        case Op::Gt: return *x > y;
        case Op::Ge: return *x >= y;
        default: ADD_FAILURE() << "operator in a Compare"; return false;
      }
    }
    case Pred::Kind::In: {
      auto x = r.get(p.field.view());
      // A null field is in no list, and an empty list holds for no row.
      return x && std::any_of(p.values.begin(), p.values.end(), [&](const Value& v) { return num(v) == *x; });
    }
    // `negated` asks for a value to be present: for a null field has_value() is false, which
    // equals negated == false, so the plain test holds.
    case Pred::Kind::IsNull: return r.get(p.field.view()).has_value() == p.negated;
    case Pred::Kind::And: return std::all_of(p.list.begin(), p.list.end(), [&](const Pred& q) { return holds(q, r); });
    case Pred::Kind::Or: return std::any_of(p.list.begin(), p.list.end(), [&](const Pred& q) { return holds(q, r); });
  }
  return false;
}

// Owns one in-memory database. Copying is deleted because two owners would close the same
// connection twice.
struct Db {
  sqlite3* db = nullptr;
  Db() { EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK); }
  ~Db() { sqlite3_close(db); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  // Returns void because ASSERT_EQ needs it. A failed assertion leaves only this function, so the
  // caller carries on with the test marked as failed.
  void exec(const std::string& sql) const {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << sql;
  }
  // Returns the first column of each result row in SQLite's order. If the statement does not
  // compile, `st` stays null, stepping it yields no row, and finalizing null does nothing, so the
  // result is empty and the failure is already recorded.
  std::vector<std::int64_t> ids(const std::string& sql) const {
    sqlite3_stmt* st = nullptr;
    std::vector<std::int64_t> out;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql << sqlite3_errmsg(db);
    while (sqlite3_step(st) == SQLITE_ROW) out.push_back(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
    return out;
  }
};

// Builds each random predicate twice in step, as an expression in the plan and as SQL text, so
// both sides answer the same question. `plan` must be set before anything is generated. The seed
// fixes the sequence, so the seed printed in a failure leads back to its predicate.
struct Gen {
  std::mt19937 rng;
  ir::plan::Plan* plan = nullptr;
  explicit Gen(unsigned seed) : rng(seed) {}
  // Uniform over 0 to n - 1, so n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
  ExprId add(ex::Expr e) { return *plan->expr(std::move(e)); }

  struct G {
    ExprId e;
    std::string sql;
  };
  G field() {
    static const char* names[] = {"a", "b", "d"};
    const char* n = names[pick(3)];
    return {add(ex::Field{std::nullopt, {n}}), n};
  }
  // One constant in eight is NULL. The others run from -3 to 3, the same range as the columns, so
  // equalities hit often enough to matter.
  G value() {
    if (pick(8) == 0) return {add(ex::Literal{Value::null()}), "NULL"};
    const std::int64_t v = pick(7) - 3;
    return {add(ex::Literal{Value::int64(v)}), std::to_string(v)};
  }
  G leaf() {
    switch (pick(5)) {
      case 0:
      case 1: {
        // The two arrays are read with the same index and must stay in step. IS and IS NOT are
        // SQLite's null-safe forms of NotDistinct and Distinct.
        static const CO ops[] = {CO::Eq, CO::Ne, CO::Lt, CO::Le, CO::Gt, CO::Ge, CO::NotDistinct, CO::Distinct};
        static const char* sql[] = {"=", "<>", "<", "<=", ">", ">=", "IS", "IS NOT"};
        const int o = pick(8);
        G f = field();
        G v = value();
        // Half the comparisons put the constant first, such as 2 > a, to exercise the mirroring of
        // the operator.
        if (pick(2) == 0)
          return {add(ex::Compare{ops[o], std::nullopt, v.e, f.e}), "(" + v.sql + " " + sql[o] + " " + f.sql + ")"};
        return {add(ex::Compare{ops[o], std::nullopt, f.e, v.e}), "(" + f.sql + " " + sql[o] + " " + v.sql + ")"};
      }
      case 2: {
        G f = field();
        std::vector<ExprId> items;
        std::string s = "(" + f.sql + " IN (";
        // One to three items, NULL possibly among them. Under a NOT, such a NULL means the test is
        // true for no row, a case the lowering has to respect.
        const int n = 1 + pick(3);
        for (int i = 0; i < n; ++i) {
          G v = value();
          items.push_back(v.e);
          s += (i ? ", " : "") + v.sql;
        }
        return {add(ex::In{std::nullopt, f.e, ex::InSet::of_list(std::move(items))}), s + "))"};
      }
      case 3: {
        G f = field();
        return {add(ex::IsNull{f.e}), "(" + f.sql + " IS NULL)"};
      }
      default: {  // arithmetic: never lowered
        G l = field();
        G r = field();
        G v = value();
        // A sum is no bare field, so this leaf stays behind and the predicates around it are
        // lowered in part or not at all.
        const ExprId sum = add(ex::Arith{ex::ArithOp::Add, l.e, r.e});
        return {add(ex::Compare{CO::Gt, std::nullopt, sum, v.e}), "((" + l.sql + " + " + r.sql + ") > " + v.sql + ")"};
      }
    }
  }
  // Depth bounds the recursion, and one call in three stops early with a leaf. Above the leaves, a
  // quarter are NOT, a quarter IS TRUE and half AND or OR with two or three members.
  G pred(int depth) {
    if (depth == 0 || pick(3) == 0) return leaf();
    switch (pick(4)) {
      case 0: {
        G x = pred(depth - 1);
        return {add(ex::Not{x.e}), "(NOT " + x.sql + ")"};
      }
      case 1: {
        G x = pred(depth - 1);
        // IS TRUE turns unknown into false, so NOT (x IS TRUE) keeps rows where x is unknown while
        // NOT x rejects them. Nesting the two tests that difference.
        return {add(ex::IsTrue{x.e}), "(" + x.sql + " IS TRUE)"};
      }
      default: {
        const bool is_and = pick(2) == 0;
        std::vector<ExprId> ops;
        std::string s = "(";
        const int n = 2 + pick(2);
        for (int i = 0; i < n; ++i) {
          G x = pred(depth - 1);
          ops.push_back(x.e);
          s += (i ? (is_and ? " AND " : " OR ") : "") + x.sql;
        }
        s += ")";
        if (is_and) return {add(ex::And{std::move(ops)}), s};
        return {add(ex::Or{std::move(ops)}), s};
      }
    }
  }
};

// Holds the same 80 rows twice, in a vector for holds() and in a SQLite table, together with what
// the lowering needs to know of the source.
struct World {
  std::vector<Row> rows;
  Db db;
  pushdown::Pushdown pushdown;
  std::map<ir::id::ParamId, Value> params;
  std::map<SharedStr, ScalarType> types{{"id", ScalarType::of(SK::Int64)},
                                        {"a", ScalarType::of(SK::Int64)},
                                        {"b", ScalarType::of(SK::Int64)},
                                        {"d", ScalarType::of(SK::Double)}};
  std::vector<SharedStr> keys{"id"};

  World() {
    pushdown.filter.emplace();
    pushdown.filter->fields = {"id", "a", "b", "d"};
    // Every operator used by a Pred is allowed on every column, so a predicate that stays behind
    // does so for its own shape and not for a missing capability.
    pushdown.filter->ops = {Op::Eq, Op::Ne, Op::Lt, Op::Le, Op::Gt, Op::Ge, Op::In, Op::IsNull};
    pushdown.order = pushdown.paging = true;
    std::mt19937 rng(7);
    db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, d REAL)");
    // std::to_string prints six decimals, which is exact here because d holds only multiples of
    // 0.5: 1.5 is written as 1.500000.
    auto sql = [](auto v) { return v ? std::to_string(*v) : std::string("NULL"); };
    for (std::int64_t id = 0; id < 80; ++id) {
      Row r{id, {}, {}, {}};
      // One value in five stays null. The cast comes before the subtraction because the generator
      // is unsigned and 0 - 3 would wrap around.
      if (rng() % 5 != 0) r.a = static_cast<std::int64_t>(rng() % 7) - 3;
      if (rng() % 5 != 0) r.b = static_cast<std::int64_t>(rng() % 7) - 3;
      if (rng() % 5 != 0) r.d = static_cast<double>(static_cast<int>(rng() % 13) - 6) / 2.0;
      rows.push_back(r);
      db.exec("INSERT INTO t VALUES(" + std::to_string(id) + ", " + sql(r.a) + ", " + sql(r.b) + ", " + sql(r.d) + ")");
    }
  }
  Lowering lowering() const { return Lowering{pushdown, params, types, keys}; }
};

PlanId scan(ir::plan::Plan& plan) {
  return *plan.add(node::Scan{ir::source::SourceRef{"t", ir::source::BackendId{"host"}}});
}

TEST(LowerDifferentialTest, LoweredFiltersKeepEverySqliteRowAndOnlyThoseWhenWhole) {
  World w;
  int whole = 0;
  for (unsigned seed = 0; seed < 600; ++seed) {
    ir::plan::Plan plan;
    Gen g(seed);
    g.plan = &plan;
    auto p = g.pred(3);
    const PlanId f = *plan.add(node::Filter{scan(plan), p.e});
    // An unbounded page is lowered exactly when every conjunct was lowered whole.
    const ExprId skip = g.add(ex::Literal{Value::int64(0)});
    // Far above the 80 rows, so the page cuts nothing off and the filter's result can be compared
    // as a whole.
    const ExprId top = g.add(ex::Literal{Value::int64(1000000)});
    const PlanId root = *plan.add(node::Page{f, ir::plan::PageWindow::offset(skip, top)});
    const Query q = lower_fragment(plan, root, w.lowering());
    // Sorted by id because w.rows is in id order, which lets the two lists be compared element by
    // element.
    const std::vector<std::int64_t> want = w.db.ids("SELECT id FROM t WHERE " + p.sql + " ORDER BY id");
    std::vector<std::int64_t> got;
    for (const Row& r : w.rows) {
      // No filter means the source returns all its rows, which is always wide enough.
      if (!q.filter || holds(*q.filter, r)) got.push_back(r.id);
    }
    const std::set<std::int64_t> kept(got.begin(), got.end());
    // Checked for every seed, whole or not: a lowered filter may keep too much but must not lose a
    // row.
    for (std::int64_t id : want) ASSERT_TRUE(kept.count(id)) << "seed " << seed << ": " << p.sql << " lost row " << id;
    if (q.page) {
      ++whole;
      // The filter can be read here: a lowered page means each conjunct gave a predicate, and the
      // generated filter has at least one.
      ASSERT_EQ(got, want) << "seed " << seed << ": " << p.sql << " lowered as " << q.filter->to_string();
    }
  }
  // The generator reaches both outcomes often.
  EXPECT_GT(whole, 100);
  EXPECT_LT(whole, 550);
}

TEST(LowerDifferentialTest, LoweredOrderAndPageEqualSqlite) {
  World w;
  int checked = 0;
  for (unsigned seed = 0; seed < 300; ++seed) {
    ir::plan::Plan plan;
    // The offset keeps these seeds apart from the 0 to 599 of the test above.
    Gen g(seed + 10000);
    g.plan = &plan;
    std::vector<ExprId> conjuncts;
    // Starts as a condition that is true, so each conjunct can be appended with AND and no
    // conjunct at all is still valid SQL.
    std::string where = "1";
    // Only lowerable leaves: comparisons of a, b and id against integers.
    for (int i = 0, n = g.pick(3); i < n; ++i) {
      static const char* names[] = {"a", "b", "id"};
      static const CO ops[] = {CO::Eq, CO::Ne, CO::Lt, CO::Le, CO::Gt, CO::Ge};
      static const char* sql[] = {"=", "<>", "<", "<=", ">", ">="};
      const char* f = names[g.pick(3)];
      const int o = g.pick(6);
      // Ids run from 0 to 79, so constants for id are moved to 37 to 43, near the middle; for a
      // and b they stay within -3 to 3.
      const std::int64_t v = g.pick(7) - 3 + (f[0] == 'i' ? 40 : 0);
      conjuncts.push_back(g.add(
          ex::Compare{ops[o], std::nullopt, g.add(ex::Field{std::nullopt, {f}}), g.add(ex::Literal{Value::int64(v)})}));
      where += std::string(" AND ") + f + " " + sql[o] + " " + std::to_string(v);
    }
    PlanId at = scan(plan);
    if (!conjuncts.empty()) at = *plan.add(node::Filter{at, g.add(ex::And{conjuncts})});
    const char* first = g.pick(2) == 0 ? "a" : "d";
    const bool desc = g.pick(2) == 0;
    using D = ir::plan::Direction;
    using N = ir::plan::NullsOrder;
    // Nulls are placed first ascending and last descending, the only pairing order_key accepts.
    // The id as second key breaks ties, so exactly one row order is right and paging is
    // comparable.
    std::vector<ir::plan::SortKey> keys{
        {g.add(ex::Field{std::nullopt, {first}}), desc ? D::Desc : D::Asc, desc ? N::Last : N::First, std::nullopt},
        {g.add(ex::Field{std::nullopt, {"id"}}), D::Asc, N::First, std::nullopt}};
    at = *plan.add(node::Sort{at, keys});
    const std::int64_t skip = g.pick(20);
    const std::int64_t top = 1 + g.pick(15);
    const PlanId root = *plan.add(node::Page{at, ir::plan::PageWindow::offset(g.add(ex::Literal{Value::int64(skip)}),
                                                                              g.add(ex::Literal{Value::int64(top)}))});
    const Query q = lower_fragment(plan, root, w.lowering());
    ASSERT_TRUE(q.page.has_value()) << where;
    ASSERT_EQ(q.order.size(), 2U);

    std::vector<Row> rows;
    for (const Row& r : w.rows) {
      if (!q.filter || holds(*q.filter, r)) rows.push_back(r);
    }
    std::stable_sort(rows.begin(), rows.end(), [&](const Row& x, const Row& y) {
      for (const auto& k : q.order) {
        auto a = x.get(k.field.view());
        auto b = y.get(k.field.view());
        // Also true when both are null, which then tie and leave the decision to the next key.
        if (a == b) continue;
        // Nulls first ascending, last descending: null is the smallest value.
        const bool less = !a || (b && *a < *b);
        // Ties are already gone, so the opposite of less is strictly greater and the comparator
        // stays a valid strict order.
        return k.descending ? !less : less;
      }
      return false;
    });
    std::vector<std::int64_t> got;
    // Applies the page as the source would. `top` is set because the window has a take and the
    // page was lowered.
    for (std::size_t i = q.skip; i < rows.size() && got.size() < *q.top; ++i) got.push_back(rows[i].id);
    // SQLite treats null as smaller than any value by default, so its plain ASC and DESC place
    // nulls just as the sort keys above do.
    const std::string sql = "SELECT id FROM t WHERE " + where + " ORDER BY " + first + (desc ? " DESC" : " ASC") +
                            ", id ASC LIMIT " + std::to_string(top) + " OFFSET " + std::to_string(skip);
    ASSERT_EQ(got, w.db.ids(sql)) << sql;
    ++checked;
  }
  EXPECT_EQ(checked, 300);
}

}  // namespace
}  // namespace velid_webdata_source_query::lower
