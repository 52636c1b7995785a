// In-memory writes raced against SQLite's in-memory engine: seeded random
// sequences of inserts, updates, deletes and upserts run on a MemStore and on
// SQLite; after every statement both must agree on whether it failed and on
// every row of the table. The generator keeps out the cases where the two are
// meant to differ; the last test lists them.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "velid-webdata/residual/testing/write_plans.h"
#include "velid-webdata/residual/write.h"

namespace velid_webdata_residual::write {
namespace {

namespace node = ir::plan::node;
using ir::id::PlanId;
using ir::plan::Returning;
using platform::runtime::Runtime;
using platform::runtime::Task;
using testing::PlanMaker;
using testing::ref;

class Sqlite {
 public:
  Sqlite() { EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK); }
  ~Sqlite() { sqlite3_close(db_); }
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;

  // True when the statement ran; a failed statement changes nothing.
  bool exec(const std::string& sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
    sqlite3_free(error);
    return rc == SQLITE_OK;
  }
  // "(1,2,null,'x')" rows in key order.
  std::string rows(const std::string& sql) {
    std::string out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
      out += "(";
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        if (c > 0) out += ",";
        switch (sqlite3_column_type(st, c)) {
          case SQLITE_NULL: out += "null"; break;
          case SQLITE_INTEGER: out += std::to_string(sqlite3_column_int64(st, c)); break;
          default: out += "'" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, c))) + "'";
        }
      }
      out += ")";
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// t(Id! key, A!, B, S:s) in both engines.
class Engines {
 public:
  Engines()
      : store_(store::MemStore::from_snapshot(store::Snapshot().with_table(
            ref("t"), store::Table::make(testing::info({"Id!", "A!", "B", "S:s"}, {"Id"}))))) {
    EXPECT_TRUE(sql_.exec("CREATE TABLE t(Id INT NOT NULL PRIMARY KEY, A INT NOT NULL, B INT, S TEXT)"));
  }

  // Whether the statement ran in memory and in SQLite.
  std::pair<bool, bool> run(const PlanMaker& p, PlanId root, const std::string& sql) {
    testing::Ran r;
    rt_.block_on([&]() -> Task<void> {
      r = testing::execute(store_, p.plan, root);
      co_return;
    }());
    return {r.error.empty(), sql_.exec(sql)};
  }
  std::string memory_rows() const {
    store::Rows rows = store_.rows(ref("t"));
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a[0].as_int64() < b[0].as_int64(); });
    return testing::show_rows(rows);
  }
  std::string sqlite_rows() { return sql_.rows("SELECT Id, A, B, S FROM t ORDER BY Id"); }

 private:
  Runtime rt_;
  store::MemStore store_;
  Sqlite sql_;
};

// One generated statement in both forms.
struct Statement {
  std::string sql;
  std::function<PlanId(PlanMaker&)> build;
};

class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  Statement next() {
    switch (pick(6)) {
      case 0:
      case 1: return insert();
      case 2: return update();
      case 3: return delete_();
      default: return upsert();
    }
  }

 private:
  std::int64_t pick(std::int64_t n) { return std::uniform_int_distribution<std::int64_t>(0, n - 1)(rng_); }
  std::string num(std::int64_t lo, std::int64_t hi) { return std::to_string(lo + pick(hi - lo + 1)); }
  // A, mostly a number, sometimes null (which A refuses).
  std::string a_value() { return pick(10) == 0 ? "null" : num(-5, 50); }
  std::string b_value() { return pick(3) == 0 ? "null" : num(0, 9); }
  std::string s_value() {
    switch (pick(3)) {
      case 0: return "null";
      case 1: return "'x'";
      default: return "'y'";
    }
  }
  static std::string sql_of(const std::string& ir_literal) { return ir_literal == "null" ? "NULL" : ir_literal; }

  // A filter in both forms.
  std::pair<std::string, std::string> predicate() {
    const std::string k = num(0, 40);
    switch (pick(5)) {
      case 0: return {"(gt $Id " + k + ")", "Id > " + k};
      case 1: return {"(lt $A " + k + ")", "A < " + k};
      case 2: return {"(isnull $B)", "B IS NULL"};
      case 3: return {"(eq {codepoint} $S 'x')", "S = 'x'"};
      default: return {"(and (ge $Id " + k + ") (le $B 4))", "(Id >= " + k + " AND B <= 4)"};
    }
  }

  Statement insert() {
    const std::int64_t n = 1 + pick(3);
    std::vector<std::vector<std::string>> rows;
    std::string values;
    for (std::int64_t r = 0; r < n; ++r) {
      rows.push_back({num(0, 40), a_value(), b_value(), s_value()});
      values += std::string(r ? ", " : "") + "(" + rows.back()[0] + ", " + sql_of(rows.back()[1]) + ", " +
                sql_of(rows.back()[2]) + ", " + sql_of(rows.back()[3]) + ")";
    }
    return {"INSERT INTO t(Id, A, B, S) VALUES " + values, [rows](PlanMaker& p) {
              return p.add(node::Insert{ref("t"), p.values({"Id", "A", "B", "S:s"}, rows), {}, Returning::Full});
            }};
  }

  Statement update() {
    const auto [where_ir, where_sql] = predicate();
    switch (pick(5)) {
      case 4: {
        // Several rows onto few keys: they clash among themselves.
        const std::string m = num(2, 5);
        return {"UPDATE t SET Id = 1000 + Id % " + m + " WHERE Id < 1000 AND " + where_sql,
                [where_ir, m](PlanMaker& p) {
                  return p.add(node::Update{ref("t"),
                                            p.where("(and (lt $Id 1000) " + where_ir + ")"),
                                            {{"Id", p.expr("(add 1000 (mod $Id " + m + "))")}},
                                            {},
                                            {},
                                            Returning::Nothing});
                }};
      }
      case 0: {
        const std::int64_t by = pick(7) - 3;
        return {"UPDATE t SET A = A + " + std::to_string(by) + " WHERE " + where_sql, [where_ir, by](PlanMaker& p) {
                  return p.add(node::Update{ref("t"), p.where(where_ir), {}, {{"A", by}}, {}, Returning::Full});
                }};
      }
      case 1:
        // Null B fails A's NOT NULL in both.
        return {
            "UPDATE t SET A = B, S = 'y' WHERE " + where_sql, [where_ir](PlanMaker& p) {
              return p.add(node::Update{
                  ref("t"), p.where(where_ir), {{"A", p.expr("$B")}, {"S", p.expr("'y'")}}, {}, {}, Returning::Full});
            }};
      case 2: {
        // New keys come only from rows below 1000 and land above it, so
        // SQLite's row-at-a-time check sees the same clashes as ours.
        return {"UPDATE t SET Id = Id + 1000 WHERE Id < 1000 AND " + where_sql, [where_ir](PlanMaker& p) {
                  return p.add(node::Update{ref("t"),
                                            p.where("(and (lt $Id 1000) " + where_ir + ")"),
                                            {{"Id", p.expr("(add $Id 1000)")}},
                                            {},
                                            {},
                                            Returning::Keys});
                }};
      }
      default: {
        const std::string id = num(0, 40);
        const std::string b = b_value();
        return {"UPDATE t SET B = " + sql_of(b) + " WHERE Id = " + id, [id, b](PlanMaker& p) {
                  return p.add(
                      node::Update{ref("t"), p.keys({{"Id", id}}), {{"B", p.expr(b)}}, {}, {}, Returning::Nothing});
                }};
      }
    }
  }

  Statement delete_() {
    if (pick(2) == 0) {
      const std::string id = num(0, 40);
      return {"DELETE FROM t WHERE Id = " + id, [id](PlanMaker& p) {
                return p.add(node::Delete{ref("t"), p.keys({{"Id", id}}), {}});
              }};
    }
    const auto [where_ir, where_sql] = predicate();
    return {"DELETE FROM t WHERE " + where_sql, [where_ir](PlanMaker& p) {
              return p.add(node::Delete{ref("t"), p.where(where_ir), {}});
            }};
  }

  // Distinct keys within one statement (SQLite would apply both rows).
  Statement upsert() {
    const std::int64_t n = 1 + pick(3);
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> ids;
    std::string values;
    while (static_cast<std::int64_t>(rows.size()) < n) {
      const std::string id = num(0, 40);
      if (std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
      ids.push_back(id);
      rows.push_back({id, a_value(), s_value()});
      values += std::string(values.empty() ? "" : ", ") + "(" + id + ", " + sql_of(rows.back()[1]) + ", " +
                sql_of(rows.back()[2]) + ")";
    }
    return {
        "INSERT INTO t(Id, A, S) VALUES " + values + " ON CONFLICT(Id) DO UPDATE SET A = excluded.A, S = excluded.S",
        [rows](PlanMaker& p) {
          return p.add(
              node::Upsert{ref("t"), p.values({"Id", "A", "S:s"}, rows), {{"Id", std::nullopt}}, Returning::Full});
        }};
  }

  std::mt19937 rng_;
};

TEST(WriteOracle, RandomStatementSequencesAgreeWithSqlite) {
  int failed = 0;
  int ran = 0;
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    Engines engines;
    Generator gen(seed);
    for (int k = 0; k < 150; ++k) {
      const Statement s = gen.next();
      PlanMaker p;
      const PlanId root = s.build(p);
      const auto [memory, sqlite] = engines.run(p, root, s.sql);
      ASSERT_EQ(memory, sqlite) << "seed " << seed << " statement " << k << ": " << s.sql;
      ASSERT_EQ(engines.memory_rows(), engines.sqlite_rows()) << "seed " << seed << " statement " << k << ": " << s.sql;
      (memory ? ran : failed) += 1;
    }
  }
  // The sequences exercise both outcomes.
  EXPECT_GT(failed, 100);
  EXPECT_GT(ran, 500);
}

// Where the two engines differ by design.
TEST(WriteOracle, DivergencesFromSqlite) {
  const auto seeded = [](Engines& e) {
    PlanMaker p;
    const PlanId root =
        p.add(node::Insert{ref("t"), p.values({"Id", "A"}, {{"1", "0"}, {"2", "0"}}), {}, Returning::Nothing});
    ASSERT_EQ(e.run(p, root, "INSERT INTO t(Id, A) VALUES (1, 0), (2, 0)"), std::make_pair(true, true));
  };
  {
    // Key uniqueness is checked over the whole statement here, row by row
    // in SQLite: shifting consecutive keys up passes only in memory.
    Engines e;
    seeded(e);
    PlanMaker p;
    const PlanId root =
        p.add(node::Update{ref("t"), p.where("true"), {{"Id", p.expr("(add $Id 1)")}}, {}, {}, Returning::Nothing});
    EXPECT_EQ(e.run(p, root, "UPDATE t SET Id = Id + 1"), std::make_pair(true, false));
    EXPECT_EQ(e.memory_rows(), "(2,0,null,null)(3,0,null,null)");
  }
  {
    // Two source rows of one upsert key: SQLite applies both, the memory
    // store refuses the statement.
    Engines e;
    seeded(e);
    PlanMaker p;
    const PlanId root = p.add(node::Upsert{
        ref("t"), p.values({"Id", "A"}, {{"1", "5"}, {"1", "6"}}), {{"Id", std::nullopt}}, Returning::Nothing});
    EXPECT_EQ(e.run(p, root, "INSERT INTO t(Id, A) VALUES (1, 5), (1, 6) ON CONFLICT(Id) DO UPDATE SET A = excluded.A"),
              std::make_pair(false, true));
    EXPECT_EQ(e.memory_rows(), "(1,0,null,null)(2,0,null,null)");
  }
}

}  // namespace
}  // namespace velid_webdata_residual::write
