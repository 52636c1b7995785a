// Joins through the store: the five kinds on empty and generated sides, the
// hash index against the scan, and both against SQLite.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "velid-webdata/residual/ops.h"
#include "velid-webdata/residual/testing/run_rows.h"
#include "velid-webdata/residual/testing/sqlite_twin.h"
#include "velid-webdata/residual/testing/write_plans.h"

namespace velid_webdata_residual::join_op {
namespace {

namespace ir = velid_webdata_ir;
namespace node = ir::plan::node;
using ir::plan::JoinKind;
using ir::value::Value;
using testing::TextRows;

Value i(std::int64_t v) { return Value::int64(v); }
Value s(const char* t) { return Value::string(std::string(t)); }

using Rows = std::vector<std::vector<Value>>;

// Every test joins two small tables, l and r. A plan id returned by `join` belongs to the plan `m`
// holds at that moment, so it must be run before `m` is replaced.
class JoinTest : public ::testing::Test {
 protected:
  testing::PlanMaker m;

  // Both tables share one column layout, so a row lists its Id, K and S in that order on either
  // side, and `ci` changes S in both.
  static store::MemStore tables(const Rows& left, const Rows& right, bool ci = false) {
    const ir::source::SourceInfo info = testing::info({"Id!", "K", ci ? "S:s~ci" : "S:s"}, {"Id"});
    return store::MemStore::from_snapshot(
        store::Snapshot()
            .with_table(testing::ref("l"), store::Table::make(info).with_rows(left))
            .with_table(testing::ref("r"), store::Table::make(info).with_rows(right)));
  }
  // The join of l and r on `on`, each output row as its two ids (semi and
  // anti joins: the left id).
  ir::id::PlanId join(JoinKind kind, const char* on) {
    const auto l = m.add(node::Scan{testing::ref("l")});
    const auto r = m.add(node::Scan{testing::ref("r")});
    const auto j = m.add(node::Join{kind, l, r, "a", "b", m.expr(on)});
    // A semi or anti join puts out left rows alone, so Id is read without a side name; the other
    // kinds reach it through the names "a" and "b".
    if (kind == JoinKind::Semi || kind == JoinKind::Anti) return m.add(node::Project{j, {{"a", m.expr("$Id")}}});
    return m.add(node::Project{j, {{"a", m.expr("$a/Id")}, {"b", m.expr("$b/Id")}}});
  }
  // Starts from a fresh plan on each call, so nodes from an earlier kind or condition do not pile
  // up in the one being run.
  TextRows run(const store::MemStore& t, JoinKind kind, const char* on) {
    m = testing::PlanMaker();
    const auto root = join(kind, on);
    return testing::run_rows(t, m.plan, root);
  }
};

TEST_F(JoinTest, FiveKindsOverEmptySides) {
  const Rows rows = {{i(1), i(1), s("x")}, {i(2), Value::null(), s("y")}};
  const char* on = "(eq $a/K $b/K)";
  // Expected output when the same rows stand on the left against an empty right, and then the
  // other way round.
  struct Case {
    JoinKind kind;
    TextRows empty_right;
    TextRows empty_left;
  };
  // Only Full pads both ways: id 1 comes out as {1, null} with the right side empty and as {null,
  // 1} with the left side empty.
  const std::vector<Case> cases = {
      {JoinKind::Inner, {}, {}},
      {JoinKind::Left, {{"1", "null"}, {"2", "null"}}, {}},
      {JoinKind::Full, {{"1", "null"}, {"2", "null"}}, {{"null", "1"}, {"null", "2"}}},
      {JoinKind::Semi, {}, {}},
      {JoinKind::Anti, {{"1"}, {"2"}}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(tables(rows, {}), c.kind, on), c.empty_right) << ir::plan::debug_name(c.kind);
    EXPECT_EQ(run(tables({}, rows), c.kind, on), c.empty_left) << ir::plan::debug_name(c.kind);
  }
}

// The build side is held whole: each of its rows counts against the run's
// row budget, named by the join; exactly the limit passes.
TEST_F(JoinTest, TheBuildSideCountsAgainstTheRowBudget) {
  // One left row against three right rows tells the sides apart: a limit of 2 can only be exceeded
  // by holding the right side.
  const store::MemStore t =
      tables({{i(1), i(1), s("x")}}, {{i(1), i(1), s("a")}, {i(2), i(1), s("b")}, {i(3), i(1), s("c")}});
  m = testing::PlanMaker();
  const auto root = join(JoinKind::Inner, "(eq $a/K $b/K)");
  // `run` takes no context, so the plan is built here once and executed under both limits.
  ir::exec::ExecContext context;
  context.limits.residual_rows = 3;
  EXPECT_EQ(testing::run_rows(t, m.plan, root, context), (TextRows{{"1", "1"}, {"1", "2"}, {"1", "3"}}));
  context.limits.residual_rows = 2;
  const TextRows over = testing::run_rows(t, m.plan, root, context);
  // The failure comes back as a single row holding its text; the size is asserted first because
  // the next line indexes into it.
  ASSERT_EQ(over.size(), 1U);
  EXPECT_NE(over[0][0].find("the build side of Join plan#"), std::string::npos) << over[0][0];
}

TEST_F(JoinTest, MatchesInBuildOrderAndUnmatchedBuildRowsLast) {
  const store::MemStore t = tables({{i(1), i(5), s("a")}, {i(2), Value::null(), s("b")}, {i(3), i(7), s("c")}},
                                   {{i(10), i(7), s("p")},
                                    {i(11), i(5), s("q")},
                                    {i(12), i(5), s("r")},
                                    {i(13), Value::null(), s("s")},
                                    {i(14), i(9), s("t")}});
  const char* on = "(eq $a/K $b/K)";
  // Compared unsorted, since order is the point. Left 1 (K 5) meets 11 then 12, left 3 (K 7) meets
  // 10 although 10 is stored first, and 13 (null) and 14 (K 9) follow at the end.
  EXPECT_EQ(run(t, JoinKind::Full, on),
            (TextRows{{"1", "11"}, {"1", "12"}, {"2", "null"}, {"3", "10"}, {"null", "13"}, {"null", "14"}}));
  // Left 1 has two matches but appears once.
  EXPECT_EQ(run(t, JoinKind::Semi, on), (TextRows{{"1"}, {"3"}}));
  // A null key equals nothing, so left 2 counts as unmatched and is kept.
  EXPECT_EQ(run(t, JoinKind::Anti, on), (TextRows{{"2"}}));
  // A residual conjunct beyond the key still decides each pair.
  EXPECT_EQ(run(t, JoinKind::Inner, "(and (eq $a/K $b/K) (gt $b/Id 11))"), (TextRows{{"1", "12"}}));
}

TEST_F(JoinTest, CaseInsensitiveKeysMeetThroughTheIndex) {
  // K is 0 throughout, so S alone pairs the rows. The capitals are on the left in one pair and on
  // the right in the other, so folding just one side would lose a pair.
  const store::MemStore t =
      tables({{i(1), i(0), s("ABC")}, {i(2), i(0), s("x")}}, {{i(10), i(0), s("abc")}, {i(11), i(0), s("X")}}, true);
  EXPECT_EQ(run(t, JoinKind::Inner, "(eq {codepoint ci} $a/S $b/S)"), (TextRows{{"1", "10"}, {"2", "11"}}));
}

TEST(JoinKeyTest, ClassesAndNulls) {
  using program::KeyClass;
  program::JoinKeys keys{{0}, {0}, {KeyClass::Double}, {std::nullopt}};
  const auto one = ops::join_key(keys, {i(1)}, ops::JoinSide::Left);
  const auto one_d = ops::join_key(keys, {Value::dbl(1.0)}, ops::JoinSide::Right);
  ASSERT_TRUE(one && one_d && one->key && one_d->key);
  EXPECT_EQ(*one->key, *one_d->key);  // class 1: 1 = 1.0
  // Null and NaN give a result without a key, so such a row can match nothing.
  EXPECT_FALSE(ops::join_key(keys, {Value::null()}, ops::JoinSide::Left)->key);
  EXPECT_FALSE(ops::join_key(keys, {Value::dbl(std::nan(""))}, ops::JoinSide::Left)->key);
  // A value of the wrong kind is flagged as a mismatch, which is distinct from having no key: the
  // text "1" is not read as a number.
  EXPECT_TRUE(ops::join_key(keys, {s("1")}, ops::JoinSide::Left)->mismatch);
  // Under the exact class a double is a mismatch even when it is whole, while the integer 2 and
  // the decimal 2.00 share one key, so scale does not count.
  const program::JoinKeys exact{{0}, {0}, {KeyClass::ExactNumber}, {std::nullopt}};
  EXPECT_TRUE(ops::join_key(exact, {Value::dbl(1.0)}, ops::JoinSide::Left)->mismatch);
  EXPECT_EQ(
      *ops::join_key(exact, {i(2)}, ops::JoinSide::Left)->key,
      *ops::join_key(exact, {Value::decimal(*ir::decimal::Decimal::from_str("2.00"))}, ops::JoinSide::Right)->key);
}

// Random sides with null and repeated keys: the keyed condition (hash index)
// and an equivalent one preparation finds no keys in (scan) give the same
// rows, and both SQLite's.
TEST_F(JoinTest, IndexAndScanAgreeWithSqlite) {
  // The fixed seed repeats the same rounds on every run with a given standard library.
  std::mt19937 rng(5);
  const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  for (int round = 0; round < 15; ++round) {
    Rows left;
    Rows right;
    // From 0 to 29 rows, so a side may also be empty.
    const int nl = pick(30);
    const int nr = pick(30);
    // About one key in five is null and the rest lie in 0 to 7, so larger sides must repeat keys.
    // Left ids stay below 30 and right ids start at 100, so swapped sides would show.
    for (int k = 0; k < nl; ++k) left.push_back({i(k), pick(5) == 0 ? Value::null() : i(pick(8)), s("x")});
    for (int k = 0; k < nr; ++k) right.push_back({i(100 + k), pick(5) == 0 ? Value::null() : i(pick(8)), s("x")});
    const store::MemStore t = tables(left, right);
    testing::Sqlite sql;
    sql.load("l", {"Id INTEGER", "K INTEGER", "S TEXT"}, left);
    sql.load("r", {"Id INTEGER", "K INTEGER", "S TEXT"}, right);
    struct Kind {
      JoinKind kind;
      std::string sql;
    };
    // NOT EXISTS keeps left rows whose K is null, as the anti join does; NOT IN would drop them
    // whenever r has rows.
    const std::vector<Kind> kinds = {
        {JoinKind::Inner, "SELECT l.Id, r.Id FROM l JOIN r ON l.K = r.K"},
        {JoinKind::Left, "SELECT l.Id, r.Id FROM l LEFT JOIN r ON l.K = r.K"},
        {JoinKind::Full, "SELECT l.Id, r.Id FROM l FULL JOIN r ON l.K = r.K"},
        {JoinKind::Semi, "SELECT l.Id FROM l WHERE EXISTS (SELECT 1 FROM r WHERE l.K = r.K)"},
        {JoinKind::Anti, "SELECT l.Id FROM l WHERE NOT EXISTS (SELECT 1 FROM r WHERE l.K = r.K)"},
    };
    for (const Kind& k : kinds) {
      const TextRows hashed = run(t, k.kind, "(eq $a/K $b/K)");
      // With a null on either side `ne` is unknown and so is its negation, so the pair is rejected
      // just as `eq` rejects it.
      const TextRows scanned = run(t, k.kind, "(not (ne $a/K $b/K))");
      // Compared before sorting: both paths must agree on row order too.
      EXPECT_EQ(hashed, scanned) << ir::plan::debug_name(k.kind) << " round " << round;
      TextRows ours = hashed;
      TextRows theirs = sql.query(k.sql);
      // SQL without ORDER BY promises no order, so both lists are sorted as text; duplicates stay
      // and still have to agree.
      std::sort(ours.begin(), ours.end());
      std::sort(theirs.begin(), theirs.end());
      EXPECT_EQ(ours, theirs) << k.sql << " round " << round;
    }
  }
}

}  // namespace
}  // namespace velid_webdata_residual::join_op
