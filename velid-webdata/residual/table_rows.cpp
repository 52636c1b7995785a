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
  for (Row& row : rows) append(std::move(row));
}

const Row& TableRows::at(std::size_t i) const {
  if (i >= size_) {
    std::fprintf(stderr, "row %zu of %zu\n", i, size_);
    std::abort();
  }
  return (*this)[i];
}

void TableRows::push_back(Row row) {
  append(std::move(row));
  stamp_ = next_stamp();
}

TableRows::Dir& TableRows::open_tail() {
  if (!tail_) tail_ = std::make_shared<const Dir>();
  if (size_ - full_rows_ == kDirRows) {
    if (!full_) full_ = std::make_shared<const Top>();
    own(full_).push_back(std::move(tail_));
    full_rows_ += kDirRows;
    tail_ = std::make_shared<const Dir>();
  }
  return own(tail_);
}

void TableRows::append(Row row) {
  Dir& dir = open_tail();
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
}

void TableRows::append_leaf(std::shared_ptr<const Leaf> leaf) {
  Dir& dir = open_tail();
  size_ += leaf->size();
  dir.push_back(std::move(leaf));
}

void TableRows::append_dir(std::shared_ptr<const Dir> dir) {
  if (!full_) full_ = std::make_shared<const Top>();
  own(full_).push_back(std::move(dir));
  full_rows_ += kDirRows;
  size_ += kDirRows;
}

void TableRows::erase(std::span<const std::size_t> gone) {
  if (gone.empty()) return;
  if (gone.back() >= size_) {
    std::fprintf(stderr, "row %zu of %zu\n", gone.back(), size_);
    std::abort();
  }
  TableRows old = std::move(*this);
  full_.reset();
  tail_.reset();
  full_rows_ = 0;
  size_ = 0;
  // A row may be moved out only when no other list reaches it: its
  // directory of directories, its directory and its leaf are ours alone.
  const bool top_mine = !old.full_ || old.full_.use_count() == 1;
  const std::size_t first_leaf = gone.front() >> kLeafBits;
  constexpr std::size_t kDir = std::size_t{1} << kDirBits;
  const std::size_t leaves = (old.size_ + kLeaf - 1) >> kLeafBits;
  std::size_t next = 0;
  // The rows from the first erased one on fill new leaves one at a time.
  Leaf filling;
  filling.reserve(kLeaf);
  for (std::size_t li = 0; li < leaves; ++li) {
    const std::size_t first_row = li << kLeafBits;
    const bool in_full = first_row < old.full_rows_;
    const std::shared_ptr<const Dir>& dir = in_full ? (*old.full_)[li >> kDirBits] : old.tail_;
    if (in_full && (li & (kDir - 1)) == 0 && li + kDir <= first_leaf) {
      append_dir(dir);
      li += kDir - 1;
      continue;
    }
    const std::shared_ptr<const Leaf>& leaf = (*dir)[li & (kDir - 1)];
    if (li < first_leaf) {
      append_leaf(leaf);
      continue;
    }
    const bool mine = (!in_full || top_mine) && dir.use_count() == 1 && leaf.use_count() == 1;
    for (std::size_t j = 0; j < leaf->size(); ++j) {
      if (next < gone.size() && gone[next] == first_row + j) {
        ++next;
        continue;
      }
      if (mine) {
        filling.push_back(
            std::move(const_cast<Row&>((*leaf)[j])));  // NOLINT(cppcoreguidelines-pro-type-const-cast): the only owner
      } else {
        filling.push_back((*leaf)[j]);
      }
      if (filling.size() == kLeaf) {
        append_leaf(std::make_shared<const Leaf>(std::move(filling)));
        filling = Leaf();
        filling.reserve(kLeaf);
      }
    }
  }
  if (!filling.empty()) append_leaf(std::make_shared<const Leaf>(std::move(filling)));
  if (next != gone.size()) {
    std::fprintf(stderr, "rows to erase out of order at %zu\n", next);
    std::abort();
  }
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
