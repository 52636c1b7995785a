// A table's rows in fixed-size leaves, shared between copies and copied leaf
// by leaf on change: copying the list costs two reference counts, appending
// to a shared list copies at most one leaf of rows and one directory of leaf
// pointers, and changing a row copies the leaf that holds it.
//
//   TableRows a(Rows{{Value::int64(1)}});
//   TableRows b = a;                 // shares every leaf
//   b.push_back({Value::int64(2)});  // copies a's last leaf; `a` still has one row
//   b.mut(0)[0] = Value::int64(9);   // copies that leaf again for `b` alone
//
// Every change gives the list a new stamp, drawn from one counter for the
// process; copies keep it. Two lists with one stamp hold the same rows, which
// lets an index built over one list be trusted for another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <vector>

#include "velid-webdata/ir/value.h"

namespace velid_webdata_residual::store {

using Row = std::vector<velid_webdata_ir::value::Value>;
using Rows = std::vector<Row>;

class TableRows {
 public:
  // Rows per leaf and leaves per directory.
  static constexpr std::size_t kLeafBits = 5;
  static constexpr std::size_t kDirBits = 6;
  static constexpr std::size_t kLeaf = std::size_t{1} << kLeafBits;
  static constexpr std::size_t kDirRows = std::size_t{1} << (kLeafBits + kDirBits);

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    using pointer = const Row*;
    using reference = const Row&;
    const_iterator() = default;
    const_iterator(const TableRows* rows, std::size_t at) : rows_(rows), at_(at) {}
    reference operator*() const { return (*rows_)[at_]; }
    pointer operator->() const { return &(*rows_)[at_]; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++at_;
      return before;
    }
    bool operator==(const const_iterator& o) const { return at_ == o.at_; }

   private:
    const TableRows* rows_ = nullptr;
    std::size_t at_ = 0;
  };
  using iterator = const_iterator;
  using value_type = Row;
  using size_type = std::size_t;

  TableRows();
  // The rows, moved into leaves.
  explicit TableRows(Rows rows);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Row& operator[](std::size_t i) const {
    const Dir& dir = i < full_rows_ ? *(*full_)[i >> (kLeafBits + kDirBits)] : *tail_;
    return (*dir[(i >> kLeafBits) & ((std::size_t{1} << kDirBits) - 1)])[i & (kLeaf - 1)];
  }
  const Row& at(std::size_t i) const;
  // The rows of the leaf holding row `i` (< size()), and the index of its
  // first row: sequential readers index a leaf and ask again past its end.
  std::span<const Row> leaf_at(std::size_t i, std::size_t& first) const {
    const Dir& dir = i < full_rows_ ? *(*full_)[i >> (kLeafBits + kDirBits)] : *tail_;
    first = i & ~(kLeaf - 1);
    return *dir[(i >> kLeafBits) & ((std::size_t{1} << kDirBits) - 1)];
  }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }
  std::uint64_t stamp() const { return stamp_; }

  void push_back(Row row);
  // Removes the rows at `gone` (ascending, each once, each < size()); the
  // rest close up in order. Leaves wholly before the first of them stay
  // shared; the rows after it move into new leaves, taken from leaves no one
  // else holds and copied from the others.
  void erase(std::span<const std::size_t> gone);
  // The row at `i` for changing at once, its leaf copied first when shared.
  Row& mut(std::size_t i);
  // Room is made as rows arrive; kept so callers may say how many will.
  void reserve(std::size_t /*rows*/) {}
  // A flat copy of every row.
  Rows to_rows() const;

 private:
  using Leaf = Rows;
  using Dir = std::vector<std::shared_ptr<const Leaf>>;
  using Top = std::vector<std::shared_ptr<const Dir>>;

  // Full directories, each of kDirRows rows, and the last one, which takes
  // the appends.
  // The last directory, made or rolled over into the full ones first when
  // absent or full, for appending to.
  Dir& open_tail();
  // Appends without drawing a stamp.
  void append(Row row);
  // Appends a leaf at a leaf boundary: one of kLeaf rows, or the last.
  void append_leaf(std::shared_ptr<const Leaf> leaf);
  // A full directory full of another list's rows, itself wholly full ones.
  void append_dir(std::shared_ptr<const Dir> dir);

  std::shared_ptr<const Top> full_;
  std::shared_ptr<const Dir> tail_;
  std::size_t full_rows_ = 0;
  std::size_t size_ = 0;
  std::uint64_t stamp_;
};

}  // namespace velid_webdata_residual::store
