// Literal rows and vector search, run through the store as a backend.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "velid-webdata/residual/ops.h"
#include "velid-webdata/residual/testing/run_rows.h"
#include "velid-webdata/residual/testing/write_plans.h"

namespace velid_webdata_residual::ops {
namespace {

namespace node = ir::plan::node;
using ir::source::ColumnDecl;
using ir::types::ScalarType;
using ir::types::Type;
using ir::value::Value;

Value i(std::int64_t v) { return Value::int64(v); }
Value vec(ScalarType::Kind k, std::vector<Value> items) {
  return Value::collection(ir::value::CollectionValue::make(ScalarType::of(k), std::move(items)).value());
}
// Builds a cell for the V column; the elements must be doubles to match the element type given to
// the collection.
Value dvec(const std::vector<double>& xs) {
  std::vector<Value> items;
  items.reserve(xs.size());
  for (const double x : xs) items.push_back(Value::dbl(x));
  return vec(ScalarType::Kind::Double, std::move(items));
}

TEST(ValuesTest, CellsTakeTheirColumnsTypes) {
  testing::PlanMaker m;
  node::Values v;
  v.columns = {ColumnDecl::make("d", Type::of(ScalarType::Kind::Double)),
               ColumnDecl::make("n", Type::of(ScalarType::Kind::Int64))};
  // The literal 1 stands in a Double column and must come out as 1.0, a null stays null in a typed
  // column, and (add 2 3) shows that a cell may be an expression, evaluated here to 5.
  v.rows = {{m.expr("1"), m.expr("2")}, {m.expr("null"), m.expr("(add 2 3)")}};
  const auto root = m.add(std::move(v));
  // Values produces its rows from the plan alone, so a store without tables is enough for each run
  // in this test.
  const store::MemStore none;
  auto rows = testing::run_plan(none, m.plan, root);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2U);
  EXPECT_EQ((*rows)[0][0].kind(), Value::Kind::Double);
  EXPECT_EQ((*rows)[0][0].as_double(), 1.0);
  EXPECT_TRUE((*rows)[1][0].is_null());
  EXPECT_EQ((*rows)[1][1].as_int64(), 5);

  testing::PlanMaker e;
  // A Values node with columns but no rows is valid and gives an empty result, not an error.
  const auto empty = e.add(node::Values{{ColumnDecl::make("n", Type::of(ScalarType::Kind::Int64))}, {}});
  EXPECT_EQ(testing::run_rows(none, e.plan, empty), testing::TextRows{});

  testing::PlanMaker w;
  node::Values narrow;
  // decimal<2,0> has two digits and no fraction, so its largest value is 99 and 1000 must be
  // refused, not cut down.
  narrow.columns = {ColumnDecl::make("x", Type::of(ScalarType::decimal(2, 0)))};
  narrow.rows = {{w.expr("1000")}};
  const auto bad = w.add(std::move(narrow));
  const auto got = testing::run_rows(none, w.plan, bad);
  ASSERT_EQ(got.size(), 1U);
  EXPECT_NE(got[0][0].find("1000 does not fit decimal<2,0>"), std::string::npos) << got[0][0];

  testing::PlanMaker b;
  const auto three = b.values({"n"}, {{"1"}, {"2"}, {"3"}});
  ir::exec::ExecContext context;
  // Three literal rows against a budget of two: the limit counts rows written in the plan too, and
  // the message names the node that went over it.
  context.limits.residual_rows = 2;
  const auto over = testing::run_rows(none, b.plan, three, context);
  ASSERT_EQ(over.size(), 1U);
  EXPECT_NE(over[0][0].find("rows of Values plan#"), std::string::npos) << over[0][0];
}

// Searches a table with a vector column of doubles, V, and one of integers, W. Both may be null,
// so a test fills only the column it searches.
class SearchTest : public ::testing::Test {
 protected:
  SearchTest() {
    ir::source::SourceInfo info;
    info.columns = {
        ColumnDecl::required("Id", testing::int64_type()),
        ColumnDecl::make("V", Type::collection(ir::types::ElementType::of(ScalarType::of(ScalarType::Kind::Double)))),
        ColumnDecl::make("W", Type::collection(ir::types::ElementType::of(ScalarType::of(ScalarType::Kind::Int64))))};
    info.keys = {"Id"};
    info_ = info;
  }
  store::MemStore table(std::vector<std::vector<Value>> rows) const {
    return store::MemStore::from_snapshot(
        store::Snapshot().with_table(testing::ref("v"), store::Table::make(info_).with_rows(std::move(rows))));
  }
  // The scores of each row, or the error.
  std::expected<std::vector<double>, std::string> scores(const store::MemStore& t, ir::plan::VectorMetric metric,
                                                         const char* field, std::vector<float> q) {
    testing::PlanMaker m;
    ir::plan::SearchQuery query;
    query.kind = ir::plan::SearchQuery::Kind::Vector;
    query.metric = metric;
    query.field = field;
    query.vector = std::move(q);
    const auto scan = m.add(node::Scan{testing::ref("v")});
    // The score is appended after the table's own columns, which is why the last cell of each row
    // is read below.
    const auto root = m.add(node::Search{scan, query, "score"});
    auto rows = testing::run_plan(t, m.plan, root);
    // The message is handed on as plain text so that the refusal cases can look for a part of it.
    if (!rows) return std::unexpected(rows.error());
    std::vector<double> out;
    for (const auto& r : *rows) out.push_back(r.back().as_double());
    return out;
  }
  ir::source::SourceInfo info_;
};

TEST_F(SearchTest, Metrics) {
  using M = ir::plan::VectorMetric;
  const store::MemStore t = table({{i(1), dvec({1, 2, 3}), Value::null()}, {i(2), dvec({-2, 1, 0}), Value::null()}});
  // The first row equals the query, so its cosine is 14 / (√14 · √14) = 1. The second gives -2·1 +
  // 1·2 + 0·3 = 0, so it is orthogonal. The roots may round, hence the tolerance.
  const auto cos = scores(t, M::Cosine, "V", {1, 2, 3});
  ASSERT_TRUE(cos) << cos.error();
  EXPECT_NEAR((*cos)[0], 1.0, 1e-12);
  EXPECT_NEAR((*cos)[1], 0.0, 1e-12);
  // Row one gives 1·1 + 2·2 + 3·0 = 5 and row two -2 + 2 + 0 = 0. Small integers are exact in
  // floating point, so these are compared without a tolerance.
  const auto dot = scores(t, M::DotProduct, "V", {1, 2, 0});
  ASSERT_TRUE(dot);
  EXPECT_EQ(*dot, (std::vector<double>{5, 0}));  // orthogonal vectors give 0
  const auto euclid = scores(t, M::Euclidean, "V", {1, 2, 3});
  ASSERT_TRUE(euclid);
  EXPECT_EQ((*euclid)[0], 0.0);
  // The comparison above cannot tell -0.0 from 0.0, since the two are equal; the sign bit shows
  // that the distance was negated.
  EXPECT_TRUE(std::signbit((*euclid)[0]));  // the negated distance of equal vectors
  // The differences are -3, -1 and -3, so the distance is √19, and its negative ranks nearer
  // vectors higher.
  EXPECT_EQ((*euclid)[1], -std::sqrt(9.0 + 1.0 + 9.0));
  // A zero vector gives a score that is not a number, not an error.
  const store::MemStore zero = table({{i(1), dvec({0, 0}), Value::null()}});
  const auto z = scores(zero, M::Cosine, "V", {1, 1});
  ASSERT_TRUE(z);
  // NaN is unequal even to itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan((*z)[0]));
}

TEST_F(SearchTest, IntegerElementsAndRefusals) {
  using M = ir::plan::VectorMetric;
  // 2^53 + 1 is the first positive integer a double cannot hold: 9007199254740993 becomes
  // 9007199254740992. The expected score is therefore the converted value, and the query element 1
  // leaves it unchanged.
  const std::int64_t big = (std::int64_t{1} << 53) + 1;
  // V is null in this row, and the search over W must not be troubled by it; only a null in the
  // searched column fails.
  const store::MemStore t = table({{i(1), Value::null(), vec(ScalarType::Kind::Int64, {i(big)})}});
  const auto dot = scores(t, M::DotProduct, "W", {1});
  ASSERT_TRUE(dot) << dot.error();
  EXPECT_EQ((*dot)[0], static_cast<double>(big));

  struct Case {
    const char* name;
    std::vector<std::vector<Value>> rows;
    const char* field;
    std::vector<float> query;
    const char* want;
  };
  // Each case puts one row in the table and expects a part of the error text. In the length case
  // the row's 4 comes before the query's 3 in the message, so swapped numbers would be noticed.
  const std::vector<Case> cases = {
      {"a null vector fails", {{i(1), Value::null(), Value::null()}}, "V", {1}, "vector search over a null value"},
      {"lengths row then query",
       {{i(1), dvec({1, 2, 3, 4}), Value::null()}},
       "V",
       {1, 2, 3},
       "vector of 4 dimensions searched with a query of 3"},
      {"an unknown field is refused before a row is read",
       {{i(1), dvec({1}), Value::null()}},
       "X",
       {1},
       "unknown column `X`"},
  };
  for (const Case& c : cases) {
    const auto got = scores(table(c.rows), M::Cosine, c.field, c.query);
    ASSERT_FALSE(got) << c.name;
    EXPECT_NE(got.error().find(c.want), std::string::npos) << c.name << ": " << got.error();
  }
}

TEST(AsVectorTest, ElementKinds) {
  // Doubles, integers and decimals may be mixed in one collection. The values 0.5 and 1.25 are
  // exact in binary, so plain equality holds.
  EXPECT_EQ(*as_vector({Value::dbl(0.5), i(2), Value::decimal(*ir::decimal::Decimal::from_str("1.25"))}),
            (std::vector<double>{0.5, 2.0, 1.25}));
  // The bad element follows a good one, so checking only the first would not be enough. The string
  // "1" is refused as well: text is not parsed into a number.
  for (const Value& bad : {Value::null(), Value::string(std::string("1"))}) {
    const auto got = as_vector({i(1), bad});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "vector search over a collection with a null or non-number");
  }
}

}  // namespace
}  // namespace velid_webdata_residual::ops
