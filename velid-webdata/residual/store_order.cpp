/*
 * Sorts row positions, not rows, and caches the result by key list and row stamp. A lookup
 * searches the kept entries under the mutex, builds on a miss with the mutex released, then locks
 * again to store. A failed build is returned as null and not kept, so the next call tries again.
 */
#include "velid-webdata/residual/store_order.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "velid-webdata/residual/aggregate.h"
#include "velid-webdata/residual/collate.h"
#include "velid-webdata/residual/table_rows.h"

namespace velid_webdata_residual::store {

namespace {

// Orders kept per table: enough for the sort orders one set is paged by.
constexpr std::size_t kKept = 8;

}  // namespace

Order make_order(const TableRows& rows, const std::vector<OrderKey>& keys) {
  std::vector<velid_webdata_ir::plan::SortKey> sort;
  aggregate::Colls colls;
  sort.reserve(keys.size());
  colls.reserve(keys.size());
  for (const OrderKey& k : keys) {
    sort.push_back({velid_webdata_ir::id::ExprId{0}, k.direction, k.nulls, std::nullopt});
    colls.push_back(k.mode ? std::optional(collate::Coll(*k.mode)) : std::nullopt);
  }
  // The comparator indexes cells unchecked, so widths are checked first. With no rows nothing is
  // checked and the order is empty, not null.
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (const OrderKey& k : keys) {
      if (k.column >= rows[r].size()) return nullptr;
    }
  }
  std::vector<std::size_t> order(rows.size());
  // Cells 3, 1, 2 turn positions 0, 1, 2 into 1, 2, 0.
  std::iota(order.begin(), order.end(), std::size_t{0});
  bool failed = false;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const Row& x = rows[a];
    const Row& y = rows[b];
    for (std::size_t i = 0; i < keys.size(); ++i) {
      auto o = aggregate::cmp_key(x[keys[i].column], y[keys[i].column], sort[i], colls[i]);
      if (!o) {
        failed = true;
        return false;
      }
      if (*o != cmp::Ordering::Equal) return *o == cmp::Ordering::Less;
    }
    return false;
  });
  if (failed) return nullptr;
  return std::make_shared<const std::vector<std::size_t>>(std::move(order));
}

Order OrderIndex::of(const TableRows& rows, const std::vector<OrderKey>& keys) {
  {
    const std::lock_guard lock(mu_);
    for (const auto& e : kept_) {
      if (e.stamp == rows.stamp() && e.keys == keys) return e.order;
    }
  }
  // Ordered outside the lock: readers of other orders, or of this one once
  // kept, do not wait for it.
  Order order = make_order(rows, keys);
  if (!order) return nullptr;
  const std::lock_guard lock(mu_);
  // Another caller may have stored the same keys meanwhile; that entry goes too, whatever its
  // stamp.
  std::erase_if(kept_, [&](const Entry& e) { return e.keys == keys; });
  // Evicts the oldest stored, since hits do not move entries. Replacing one of eight evicts
  // nothing more.
  if (kept_.size() >= kKept) kept_.pop_front();
  kept_.push_back({rows.stamp(), keys, order});
  return order;
}

}  // namespace velid_webdata_residual::store
