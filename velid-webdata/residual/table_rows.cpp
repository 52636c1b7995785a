#include "velid-webdata/residual/table_rows.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace velid_webdata_residual::store {

namespace {

std::uint64_t next_stamp() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The object for changing, copied first when another holder shares it. A
// sole holder cannot be joined by anyone else while it changes the object:
// new holders copy from it.
template <typename T>
T& own(std::shared_ptr<const T>& p) {
  if (p.use_count() != 1) p = std::make_shared<const T>(*p);
  return const_cast<T&>(*p);  // NOLINT(cppcoreguidelines-pro-type-const-cast): the only owner
}

}  // namespace

TableRows::TableRows() : stamp_(next_stamp()) {}

TableRows::TableRows(Rows rows) : TableRows() {
  for (Row& row : rows) push_back(std::move(row));
}

const Row& TableRows::at(std::size_t i) const {
  if (i >= size_) {
    std::fprintf(stderr, "row %zu of %zu\n", i, size_);
    std::abort();
  }
  return (*this)[i];
}

void TableRows::push_back(Row row) {
  if (!tail_) tail_ = std::make_shared<const Dir>();
  if (size_ - full_rows_ == kDirRows) {
    if (!full_) full_ = std::make_shared<const Top>();
    own(full_).push_back(std::move(tail_));
    full_rows_ += kDirRows;
    tail_ = std::make_shared<const Dir>();
  }
  Dir& dir = own(tail_);
  if (dir.empty() || dir.back()->size() == kLeaf) {
    auto leaf = std::make_shared<Leaf>();
    leaf->reserve(kLeaf);
    dir.push_back(std::move(leaf));
  }
  std::shared_ptr<const Leaf>& last = dir.back();
  if (last.use_count() != 1) {
    // The shared leaf is copied with room for the rest of its rows.
    auto copy = std::make_shared<Leaf>();
    copy->reserve(kLeaf);
    copy->insert(copy->end(), last->begin(), last->end());
    last = std::move(copy);
  }
  own(last).push_back(std::move(row));
  ++size_;
  stamp_ = next_stamp();
}

Row& TableRows::mut(std::size_t i) {
  if (i >= size_) {
    std::fprintf(stderr, "row %zu of %zu\n", i, size_);
    std::abort();
  }
  Dir& dir = i < full_rows_ ? own(own(full_)[i >> (kLeafBits + kDirBits)]) : own(tail_);
  Leaf& leaf = own(dir[(i >> kLeafBits) & ((std::size_t{1} << kDirBits) - 1)]);
  stamp_ = next_stamp();
  return leaf[i & (kLeaf - 1)];
}

Rows TableRows::to_rows() const {
  Rows out;
  out.reserve(size_);
  for (const Row& row : *this) out.push_back(row);
  return out;
}

}  // namespace velid_webdata_residual::store
