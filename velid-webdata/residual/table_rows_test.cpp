#include "velid-webdata/residual/table_rows.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

Rows without(Rows rows, const std::vector<std::size_t>& gone) {
  for (auto g = gone.rbegin(); g != gone.rend(); ++g) rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(*g));
  return rows;
}

// Erasing at leaf and directory edges, from a list held alone (its rows are
// moved) and from one a copy still holds (copied): the rest close up in
// order, the copy keeps every row, and the list takes appends and changes
// afterwards as any other.
TEST(TableRowsTest, ErasedRowsCloseUpAndCopiesKeepTheirs) {
  const std::size_t leaf = TableRows::kLeaf;
  const std::size_t dir = TableRows::kDirRows;
  struct Case {
    std::size_t n;
    std::vector<std::size_t> gone;
  };
  std::vector<std::size_t> tenth;
  for (std::size_t i = 3; i < 2 * dir + leaf; i += 10) tenth.push_back(i);
  std::vector<std::size_t> all(leaf + 1);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  const std::vector<Case> cases = {
      {1, {0}},
      {leaf, {0}},
      {leaf, {leaf - 1}},
      {leaf + 1, {leaf}},
      {leaf + 1, {leaf - 1, leaf}},
      {3 * leaf, {leaf, 2 * leaf - 1}},
      {dir + 1, {dir - 1}},
      {dir + leaf, {dir}},
      {2 * dir + leaf, {dir + 3, 2 * dir + 1}},
      {2 * dir + leaf, tenth},
      {leaf + 1, all},
  };
  for (const Case& c : cases) {
    for (const bool shared : {false, true}) {
      SCOPED_TRACE(std::to_string(c.n) + (shared ? " shared" : " alone") + ", first " + std::to_string(c.gone[0]));
      TableRows rows(model(c.n));
      std::optional<TableRows> copy;
      if (shared) copy = rows;
      const std::uint64_t before = rows.stamp();
      rows.erase(c.gone);
      Rows want = without(model(c.n), c.gone);
      EXPECT_EQ(differ(rows, want), "");
      EXPECT_NE(rows.stamp(), before);
      if (copy) EXPECT_EQ(differ(*copy, model(c.n)), "");
      for (std::size_t k = 0; k < leaf + 2; ++k) {
        rows.push_back(row(static_cast<std::int64_t>(1000 + k)));
        want.push_back(row(static_cast<std::int64_t>(1000 + k)));
      }
      rows.mut(0)[0] = Value::int64(-1);
      want[0] = row(-1);
      EXPECT_EQ(differ(rows, want), "");
      if (copy) EXPECT_EQ(differ(*copy, model(c.n)), "");
    }
  }
  TableRows rows(model(3));
  rows.erase({});
  EXPECT_EQ(differ(rows, model(3)), "");
  EXPECT_DEATH(rows.erase(std::vector<std::size_t>{3}), "row 3 of 3");
  EXPECT_DEATH(rows.erase(std::vector<std::size_t>{1, 1}), "rows to erase out of order");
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
