#include "velid-webdata/residual/table_rows.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "velid-webdata/residual/store.h"

namespace velid_webdata_residual::store {
namespace {

using ir::source::ColumnDecl;
using ir::value::Value;

Row row(std::int64_t id) { return {Value::int64(id)}; }

Rows model(std::size_t n) {
  Rows out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(row(static_cast<std::int64_t>(i)));
  return out;
}

std::string differ(const TableRows& got, const Rows& want) {
  if (got.size() != want.size()) return std::to_string(got.size()) + " rows, expected " + std::to_string(want.size());
  std::size_t i = 0;
  for (const Row& r : got) {
    if (r != want[i] || got[i] != want[i]) return "row " + std::to_string(i) + " differs";
    ++i;
  }
  return "";
}

// Copies at every leaf and directory edge: the copy's appends and changes
// reach it alone, and the list it came from keeps every row it had.
TEST(TableRowsTest, CopiesShareRowsButNotChanges) {
  const std::size_t leaf = TableRows::kLeaf;
  const std::size_t dir = TableRows::kDirRows;
  for (const std::size_t n :
       {std::size_t{0}, std::size_t{1}, leaf - 1, leaf, leaf + 1, dir - 1, dir, dir + 1, 2 * dir + leaf}) {
    SCOPED_TRACE(n);
    const TableRows base(model(n));
    EXPECT_EQ(differ(base, model(n)), "");
    TableRows copy = base;
    EXPECT_EQ(copy.stamp(), base.stamp());
    for (std::size_t k = 0; k < leaf + 2; ++k) copy.push_back(row(static_cast<std::int64_t>(1000 + k)));
    // Rows before the last leaf are the same objects, not copies.
    if (n > leaf) EXPECT_EQ(&copy[0], &base[0]);
    if (n > 0) copy.mut(0)[0] = Value::int64(-1);
    if (n > 1) copy.mut(n - 1)[0] = Value::int64(-2);
    copy.mut(n)[0] = Value::int64(-3);
    EXPECT_NE(copy.stamp(), base.stamp());

    EXPECT_EQ(differ(base, model(n)), "");
    Rows want = model(n);
    for (std::size_t k = 0; k < leaf + 2; ++k) want.push_back(row(static_cast<std::int64_t>(1000 + k)));
    if (n > 0) want[0] = row(-1);
    if (n > 1) want[n - 1] = row(-2);
    want[n] = row(-3);
    EXPECT_EQ(differ(copy, want), "");
    EXPECT_EQ(copy.to_rows(), want);

    // Two copies of one list append apart.
    TableRows left = base;
    TableRows right = base;
    left.push_back(row(7));
    right.push_back(row(8));
    EXPECT_EQ(left[n], row(7));
    EXPECT_EQ(right[n], row(8));
    EXPECT_EQ(base.size(), n);
  }
}

ir::source::SourceInfo keyed_info() {
  const auto int64 = ir::types::Type::of(ir::types::ScalarType::Kind::Int64);
  return {{ColumnDecl::required("Id", int64)}, {"Id"}};
}

cmp::KeyList key(std::int64_t id) {
  auto k = Table::norm_with(row(id), {0}, {});
  return **k;
}

bool has(const Table& t, std::int64_t id) {
  auto r = t.has_key({0}, {}, key(id));
  EXPECT_TRUE(r.has_value());
  return r.value_or(false);
}

// Tables copied from one another share their key index: it must answer for
// each table's own rows, whichever of them appended or changed rows last.
TEST(TableRowsTest, TheKeyIndexAnswersForEachCopy) {
  Table base = Table::make(keyed_info()).with_rows({row(1), row(2)});
  EXPECT_TRUE(has(base, 2));
  Table a = base;
  Table b = base;
  a.push_keyed(row(5), key(5), {0}, {});
  EXPECT_TRUE(has(a, 5));
  EXPECT_FALSE(has(base, 5));
  EXPECT_FALSE(has(b, 5));
  b.push_keyed(row(6), key(6), {0}, {});
  EXPECT_TRUE(has(b, 6));
  EXPECT_FALSE(has(a, 6));
  EXPECT_TRUE(has(a, 5));
  // A change that is no append: the index is built again.
  a.rows_mut().mut(0) = row(9);
  EXPECT_FALSE(has(a, 1));
  EXPECT_TRUE(has(a, 9));
  EXPECT_TRUE(has(base, 1));
  // Another key (the case mode differs) is no answer from the old set.
  const auto ci = CaseModes{ir::collation::CaseMode::Insensitive};
  auto r = a.has_key({0}, ci, key(9));
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  a.rows_mut().push_back(row(11));
  EXPECT_TRUE(has(a, 11));
  // Reads by key find the rows themselves; an append reaches the maps of
  // every case mode built for these rows.
  EXPECT_EQ(*a.rows_with({0}, ci, key(9)), (std::vector<std::size_t>{0}));
  EXPECT_EQ(*a.rows_with({0}, {}, key(11)), (std::vector<std::size_t>{3}));
  a.push_keyed(row(12), key(12), {0}, {});
  EXPECT_EQ(*a.rows_with({0}, ci, key(12)), (std::vector<std::size_t>{4}));
  EXPECT_EQ(*a.rows_with({0}, {}, key(12)), (std::vector<std::size_t>{4}));
  EXPECT_TRUE(a.rows_with({0}, {}, key(1))->empty());
}

}  // namespace
}  // namespace velid_webdata_residual::store
