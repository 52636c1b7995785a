/*
 * Tests the accumulator on its own and then whole Aggregate plans over in-memory tables. The
 * AccTest cases feed values straight to Acc, mostly through fold, and compare printed results or
 * error messages. The AggregateOpTest cases build a scan and an aggregate in the fixture's plan
 * maker, run them and compare rows of text. The last test does the same over generated rows and
 * takes SQLite's answers as the expected ones.
 */
#include "velid-webdata/residual/aggregate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "velid-webdata/residual/testing/run_rows.h"
#include "velid-webdata/residual/testing/sqlite_twin.h"
#include "velid-webdata/residual/testing/write_plans.h"

namespace velid_webdata_residual::aggregate {
namespace {

namespace node = ir::plan::node;
using AK = ir::plan::AggFunc::Kind;
using ir::collation::CaseMode;
using ir::value::Value;
using testing::TextRows;

Value s(const char* t) { return Value::string(std::string(t)); }
Value i(std::int64_t v) { return Value::int64(v); }

// The separator matters only to Concat, so the other functions leave it empty.
ir::plan::AggFunc fn(AK k, const char* sep = "") { return {k, sep}; }

// The accumulator's value after `values`, or the error's message.
std::string fold(AK k, std::vector<Value> values, bool distinct = false, std::optional<collate::Coll> coll = {}) {
  // The comma is what the concat cases expect between values. The measure has an argument here, so
  // nulls take the skipping path instead of being counted as rows.
  Acc acc(fn(k, ","), true, distinct, coll);
  for (auto& v : values) {
    // Stops at the first value that add refuses. An error and a result both come back as plain
    // text, so a case does not say whether add or value failed.
    if (auto a = acc.add(std::move(v), {}); !a) return std::string(a.error().message());
  }
  auto v = acc.value({}, {});
  if (!v) return std::string(v.error().message());
  return ir::value::to_string(*v);
}

// Expected values are mostly printed with the same to_string as the results, so the cases check
// values without fixing how numbers are written.
TEST(AccTest, FunctionsOverValues) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const double big = std::numeric_limits<double>::max();
  const double inf = std::numeric_limits<double>::infinity();
  const auto dec = [](const char* t) { return Value::decimal(*ir::decimal::Decimal::from_str(t)); };
  struct Case {
    const char* name;
    AK func;
    std::vector<Value> values;
    std::string want;
  };
  // The largest int64 plus 1 is 2^63, too big for an int64 sum, while the decimal average halves
  // it to 2^62, which is 4611686018427387904. The decimal overflow case starts from 2^96 - 1, the
  // largest 96-bit coefficient, so adding 1 fails. In the mixed case the first value makes the
  // total int64, and the message names the kind that did not fit it.
  const std::vector<Case> cases = {
      {"sum of nothing", AK::Sum, {}, "null"},
      {"sum skips nulls", AK::Sum, {i(1), Value::null(), i(2)}, ir::value::to_string(i(3))},
      {"int64 sum overflows", AK::Sum, {i(kMax), i(1)}, "int64 overflow in sum"},
      {"average of the same sums in decimal",
       AK::Avg,
       {i(kMax), i(1)},
       ir::value::to_string(dec("4611686018427387904"))},
      {"avg 1,2", AK::Avg, {i(1), i(2)}, ir::value::to_string(dec("1.5"))},
      {"avg 2,4 has no trailing zeros", AK::Avg, {i(2), i(4)}, ir::value::to_string(dec("3"))},
      {"avg of decimals", AK::Avg, {dec("1.10"), dec("1.20")}, ir::value::to_string(dec("1.15"))},
      {"decimal sum overflows", AK::Sum, {dec("79228162514264337593543950335"), i(1)}, "decimal overflow in sum"},
      {"finite doubles overflow", AK::Sum, {Value::dbl(big), Value::dbl(big)}, "double overflow"},
      {"finite doubles overflow in avg", AK::Avg, {Value::dbl(big), Value::dbl(big)}, "double overflow"},
      {"an infinite input gives infinity",
       AK::Sum,
       {Value::dbl(big), Value::dbl(inf)},
       ir::value::to_string(Value::dbl(inf))},
      {"uint128 overflow",
       AK::Sum,
       {Value::uint128(ir::value::U128::from(~ir::int128::u128{0})), Value::uint128(ir::value::U128::from(1))},
       "uint128 overflow in sum"},
      {"avg over uint128",
       AK::Avg,
       {Value::uint128(ir::value::U128::from(1))},
       "avg over uint128 (the typing pass should have rejected this)"},
      {"mixed kinds", AK::Sum, {i(1), Value::dbl(1.0)}, "sum over double"},
      {"count skips nulls", AK::Count, {i(1), Value::null(), s("x")}, ir::value::to_string(i(2))},
      {"count of nothing", AK::Count, {}, ir::value::to_string(i(0))},
      {"min", AK::Min, {i(3), Value::null(), i(-2), i(5)}, ir::value::to_string(i(-2))},
      {"max of nothing", AK::Max, {Value::null()}, "null"},
      {"concat skips nulls", AK::Concat, {s("a"), Value::null(), s("b")}, ir::value::to_string(s("a,b"))},
      {"concat over a number", AK::Concat, {s("a"), i(1)}, "concat over int64"},
      {"concat of nothing", AK::Concat, {}, "null"},
      {"first can be null", AK::First, {Value::null(), s("a")}, "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(fold(c.func, c.values), c.want) << c.name;
}

TEST(AccTest, DistinctAndCollations) {
  const collate::Coll ci(CaseMode::Insensitive);
  // The three spellings of abc fold to one key, x is the second, and the null is skipped before
  // the distinct check.
  EXPECT_EQ(fold(AK::Count, {s("ABC"), s("abc"), s("Abc"), s("x"), Value::null()}, true, ci),
            ir::value::to_string(i(2)));
  // With no collation the two spellings stay distinct.
  EXPECT_EQ(fold(AK::Count, {s("ABC"), s("abc")}, true), ir::value::to_string(i(2)));
  // 2 and 2.000 are one value.
  EXPECT_EQ(fold(AK::Sum, {i(2), i(2), i(3)}, true), ir::value::to_string(i(5)));
  // The two values tie when case is ignored, so the first one given is the answer, in its own
  // spelling.
  EXPECT_EQ(fold(AK::Max, {s("abc"), s("ABC")}, false, ci), ir::value::to_string(s("abc")));
  EXPECT_EQ(fold(AK::Min, {s("b"), s("B"), s("a")}, false, ci), ir::value::to_string(s("a")));
}

// has_arg is false here, so the nulls stand for rows and are counted. With an argument the same
// three calls would give 0.
TEST(AccTest, RowCountWithoutArgumentCountsNulls) {
  Acc acc(fn(AK::Count), false, false, std::nullopt);
  for (int k = 0; k < 3; ++k) ASSERT_TRUE(acc.add(Value::null(), {}));
  EXPECT_EQ(ir::value::to_string(*acc.value({}, {})), ir::value::to_string(i(3)));
}

// The order keys are 2, 9, 1 and null for the values b, null, a and c. Descending with nulls last
// gives null, b, a, c; ascending with nulls first gives c, a, b, null.
TEST(AccTest, OrderedFirstAndConcat) {
  ir::plan::SortKey desc{{}, ir::plan::Direction::Desc, ir::plan::NullsOrder::Last, std::nullopt};
  ir::plan::SortKey nulls_first{{}, ir::plan::Direction::Asc, ir::plan::NullsOrder::First, std::nullopt};
  // One entry for the one sort key; cmp_keys needs at least as many collations as keys.
  const Colls none{std::nullopt};
  Acc first(fn(AK::First), true, false, std::nullopt);
  Acc concat(fn(AK::Concat, "-"), true, false, std::nullopt);
  const std::vector<std::pair<Value, Value>> rows = {
      {s("b"), i(2)}, {Value::null(), i(9)}, {s("a"), i(1)}, {s("c"), Value::null()}};
  for (const auto& [v, k] : rows) {
    ASSERT_TRUE(first.add(v, {k}));
    ASSERT_TRUE(concat.add(v, {k}));
  }
  // The row sorting first by the order keys gives its value, null included.
  EXPECT_TRUE(first.value({desc}, none)->is_null());
  EXPECT_EQ(first.value({nulls_first}, none)->as_string().view(), "c");
  EXPECT_EQ(concat.value({desc}, none)->as_string().view(), "b-a-c");
  // Without order keys the arrival order applies, which for these rows gives the same text as the
  // descending order.
  EXPECT_EQ(concat.value({}, {})->as_string().view(), "b-a-c");
  // Asking again leaves the accumulator as it was.
  EXPECT_EQ(concat.value({nulls_first}, none)->as_string().view(), "c-a-b");
}

class AggregateOpTest : public ::testing::Test {
 protected:
  // Expressions made by measure and key live in this maker's plan, so they must be built with the
  // same m as the aggregate that uses them. Assigning a new maker leaves earlier ids without a
  // plan.
  testing::PlanMaker m;

  // Rows give Id, G, N and T in that order, and Id is the table's key.
  store::MemStore table(const std::vector<std::vector<Value>>& rows) {
    const ir::source::SourceInfo info = testing::info({"Id!", "G:s", "N", "T:s"}, {"Id"});
    return store::MemStore::from_snapshot(
        store::Snapshot().with_table(testing::ref("t"), store::Table::make(info).with_rows(rows)));
  }
  ir::plan::Measure measure(const char* name, AK func, std::optional<const char*> arg,
                            std::optional<const char*> filter = std::nullopt, bool distinct = false) {
    ir::plan::Measure out;
    out.name = name;
    out.func = fn(func, "|");
    // Leaving arg unset is what makes a Count count rows instead of non-null values.
    if (arg) out.arg = m.expr(*arg);
    if (filter) out.filter = m.expr(*filter);
    out.distinct = distinct;
    return out;
  }
  // Adds its own scan at each call, so one plan can hold several aggregates side by side, and the
  // returned id picks the one to run.
  ir::id::PlanId aggregate(std::vector<ir::plan::GroupKey> keys, std::vector<ir::plan::Measure> measures) {
    const auto scan = m.add(node::Scan{testing::ref("t")});
    return m.add(node::Aggregate{scan, std::move(keys), std::move(measures)});
  }
  ir::plan::GroupKey key(const char* name, const char* e, std::optional<CaseMode> mode = std::nullopt) {
    std::optional<ir::collation::Collation> c;
    // Without a mode the key carries no collation at all, which is not the same as asking for the
    // case-sensitive one.
    if (mode) c = ir::collation::Collation::codepoint(*mode);
    return {name, m.expr(e), c};
  }
};

// With no keys the whole input is one group even when it is empty, so one row comes out: 0 for the
// count and null for the rest. With a key, no rows means no groups and so no output.
TEST_F(AggregateOpTest, EmptyInputs) {
  const store::MemStore empty = table({});
  const auto whole =
      aggregate({}, {measure("c", AK::Count, std::nullopt), measure("s", AK::Sum, "$N"), measure("a", AK::Avg, "$N"),
                     measure("lo", AK::Min, "$N"), measure("hi", AK::Max, "$N"), measure("j", AK::Concat, "$G"),
                     measure("f", AK::First, "$G")});
  EXPECT_EQ(testing::run_rows(empty, m.plan, whole), (TextRows{{"0", "null", "null", "null", "null", "null", "null"}}));
  const auto grouped = aggregate({key("G", "$G")}, {measure("c", AK::Count, std::nullopt)});
  EXPECT_EQ(testing::run_rows(empty, m.plan, grouped), TextRows{});
}

TEST_F(AggregateOpTest, GroupsInFirstSeenOrderWithOneNullAndOneNaNGroup) {
  const store::MemStore t = table({{i(1), s("b"), i(1), s("x")},
                                   {i(2), Value::null(), i(2), s("x")},
                                   {i(3), s("a"), i(3), s("y")},
                                   {i(4), s("b"), i(4), s("y")},
                                   {i(5), Value::null(), Value::null(), s("z")}});
  // Group b has rows 1 and 4, and only row 4 has T equal to y, so its filtered count is 1. The
  // null group has rows 2 and 5, but row 5 has a null N, so it counts two rows and one N.
  const auto g = aggregate({key("G", "$G")}, {measure("c", AK::Count, std::nullopt), measure("n", AK::Count, "$N"),
                                              measure("y", AK::Count, std::nullopt, "(eq {codepoint} $T 'y')")});
  EXPECT_EQ(testing::run_rows(t, m.plan, g),
            (TextRows{{"'b'", "2", "2", "1"}, {"null", "2", "1", "0"}, {"'a'", "1", "1", "1"}}));

  // Every NaN is one group, and every null another.
  ir::source::SourceInfo info;
  info.columns = {ir::source::ColumnDecl::required("Id", testing::int64_type()),
                  ir::source::ColumnDecl::make("X", ir::types::Type::of(ir::types::ScalarType::Kind::Double))};
  info.keys = {"Id"};
  // Used below with both signs, so NaNs that differ in their bits must still land in one group.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const store::MemStore d = store::MemStore::from_snapshot(
      store::Snapshot().with_table(testing::ref("d"), store::Table::make(info).with_rows({{i(1), Value::dbl(nan)},
                                                                                          {i(2), Value::dbl(1.0)},
                                                                                          {i(3), Value::dbl(-nan)},
                                                                                          {i(4), Value::null()},
                                                                                          {i(5), Value::null()}})));
  // A new plan for the second table; the first plan has already been run and is no longer needed.
  m = testing::PlanMaker();
  const auto scan = m.add(node::Scan{testing::ref("d")});
  const auto x = m.add(node::Aggregate{scan, {key("X", "$X")}, {measure("c", AK::Count, std::nullopt)}});
  EXPECT_EQ(testing::run_rows(d, m.plan, x), (TextRows{{"nan", "2"}, {"1", "1"}, {"null", "2"}}));
}

TEST_F(AggregateOpTest, CaseInsensitiveKeysAndDistinctCount) {
  const store::MemStore t = table({{i(1), s("Ab"), i(1), s("q")},
                                   {i(2), s("aB"), i(2), s("Q")},
                                   {i(3), s("ab"), i(2), s("r")},
                                   {i(4), s("c"), i(4), s("q")}});
  const auto g = aggregate({key("G", "$G", CaseMode::Insensitive)},
                           {measure("c", AK::Count, std::nullopt), measure("d", AK::Count, "$N", std::nullopt, true)});
  // The group is shown in the spelling seen first, Ab. Its N values are 1, 2 and 2, so three rows
  // give two distinct values.
  EXPECT_EQ(testing::run_rows(t, m.plan, g), (TextRows{{"'Ab'", "3", "2"}, {"'c'", "1", "1"}}));
}

// Three groups against a limit of two. The failure comes back as a single row of text, and since
// the scan also yields three rows, the test looks for the words about groups to be sure which
// budget was hit.
TEST_F(AggregateOpTest, TheRowBudgetCountsGroups) {
  const store::MemStore t =
      table({{i(1), s("a"), i(1), s("q")}, {i(2), s("b"), i(2), s("q")}, {i(3), s("c"), i(2), s("q")}});
  const auto g = aggregate({key("G", "$G")}, {measure("c", AK::Count, std::nullopt)});
  ir::exec::ExecContext context;
  context.limits.residual_rows = 2;
  const TextRows got = testing::run_rows(t, m.plan, g, context);
  ASSERT_EQ(got.size(), 1U);
  EXPECT_NE(got[0][0].find("groups of Aggregate"), std::string::npos) << got[0][0];
}

// Generated rows with nulls and mixed case, grouped by one or two keys under
// both collations, against SQLite's GROUP BY (groups compared as sets).
TEST_F(AggregateOpTest, AgreesWithSqliteGroupBy) {
  // The fixed seed makes runs repeatable with one standard library, but the results of
  // uniform_int_distribution are not fixed by the standard, so another library may generate other
  // rows.
  std::mt19937 rng(7);
  // Gives 0 to n - 1, so n must be at least 1.
  const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  constexpr const char* kNames[] = {"a", "A", "b", "B", "ab", "aB", ""};
  for (int round = 0; round < 20; ++round) {
    std::vector<std::vector<Value>> rows;
    // Between 0 and 59 rows, so an empty table can come up too.
    const int n = pick(60);
    rows.reserve(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) {
      // G draws from all seven names, the empty text included, so that it must stay apart from
      // null; T draws from the first four. N lies between -20 and 19, which gives repeats for the
      // distinct count and both signs for the filtered sum.
      rows.push_back({i(k), pick(6) == 0 ? Value::null() : s(kNames[pick(7)]),
                      pick(6) == 0 ? Value::null() : i(pick(40) - 20),
                      pick(5) == 0 ? Value::null() : s(kNames[pick(4)])});
    }
    const store::MemStore t = table(rows);
    testing::Sqlite sql;
    sql.load("t", {"Id INTEGER", "G TEXT", "N INTEGER", "T TEXT"}, rows);
    // Together the two flags go through four combinations: rounds 0 to 3 are sensitive with one
    // key, insensitive with one, sensitive with two and insensitive with two. Twenty rounds cover
    // each of them five times.
    const bool ci = round % 2 == 1;
    const bool two = round % 4 >= 2;
    m = testing::PlanMaker();
    // SQLite's NOCASE folds ASCII letters only, so the key uses the ASCII mode and not the wider
    // insensitive one.
    std::vector<ir::plan::GroupKey> keys{key("G", "$G", ci ? CaseMode::AsciiInsensitive : CaseMode::Sensitive)};
    // T stays case-sensitive even in the insensitive rounds, matching the plain T in the SQL
    // below.
    if (two) keys.push_back(key("T", "$T"));
    const auto g =
        aggregate(std::move(keys),
                  {measure("c", AK::Count, std::nullopt), measure("n", AK::Count, "$N"), measure("s", AK::Sum, "$N"),
                   measure("lo", AK::Min, "$N"), measure("hi", AK::Max, "$N"), measure("a", AK::Avg, "$N"),
                   measure("d", AK::Count, "$N", std::nullopt, true), measure("p", AK::Sum, "$N", "(gt $N 0)")});
    TextRows ours = testing::run_rows(t, m.plan, g);
    const std::string gcol = ci ? "G COLLATE NOCASE" : "G";
    const std::string keys_sql = two ? gcol + ", T" : gcol;
    // A group that ignores case may be shown in the spelling of any of its rows, and the two
    // engines need not choose the same one, so both sides are lowered before comparing.
    TextRows theirs = sql.query("SELECT " + std::string(ci ? "lower(G)" : "G") + (two ? ", T" : "") +
                                ", count(*), count(N), sum(N), min(N), max(N), avg(N), count(DISTINCT N), "
                                "sum(N) FILTER (WHERE N > 0) FROM t GROUP BY " +
                                keys_sql);
    if (ci) {
      for (auto& r : ours)
        std::transform(r[0].begin(), r[0].end(), r[0].begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
    // GROUP BY promises no order, so both sides are sorted as text. Duplicates survive the sort,
    // so a group wrongly split in two would still show as a difference.
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(ours, theirs) << "round " << round;
  }
}

}  // namespace
}  // namespace velid_webdata_residual::aggregate
