// Ordering rows by a list of sort keys: the comparison shared by sorts,
// keyset pages, ordered measures, window orderings and traversal rankings,
// and the stable sort built on it; and `Acc`, the accumulator of one measure
// over one group, shared by aggregation and running window aggregates.
//
//   auto o = aggregate::cmp_keys(a, b, sort.keys, colls);   // Less, Equal or Greater
//   aggregate::Acc acc(measure.func, true, false, coll);
//   if (auto a = acc.add(v, {}); !a) return a;
//   auto result = acc.value(measure.order, order_colls);     // the measure's value
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "velid-webdata/ir/plan.h"
#include "velid-webdata/ir/value.h"
#include "velid-webdata/residual/cmp.h"
#include "velid-webdata/residual/collate.h"
#include "velid-webdata/residual/error.h"

namespace velid_webdata_residual::aggregate {

namespace ir = velid_webdata_ir;
using Colls = std::vector<std::optional<collate::Coll>>;

// One key position of `cmp_keys`: Equal goes on to the next key.
std::expected<cmp::Ordering, error::ExecError> cmp_key(const ir::value::Value& left, const ir::value::Value& right,
                                                       const ir::plan::SortKey& key,
                                                       const std::optional<collate::Coll>& coll);

// Nulls go where the key's null order puts them, whatever its direction.
std::expected<cmp::Ordering, error::ExecError> cmp_keys(const std::vector<ir::value::Value>& left,
                                                        const std::vector<ir::value::Value>& right,
                                                        const std::vector<ir::plan::SortKey>& keys, const Colls& colls);

// Stable; a failed comparison counts as equal and the first failure is
// reported once the sort is over (the order is then not to be used).
template <class T>
std::expected<void, error::ExecError> sort_by_keys(std::vector<std::pair<std::vector<ir::value::Value>, T>>& items,
                                                   const std::vector<ir::plan::SortKey>& keys, const Colls& colls);

// One measure's running state. Count, Sum, Avg, Min and Max keep constant
// state; Concat and First keep their values (the caller charges them).
class Acc {
 public:
  Acc(ir::plan::AggFunc func, bool has_arg, bool distinct, std::optional<collate::Coll> coll);

  // Takes one value (Null when the measure has no argument) with its order
  // key values.
  std::expected<void, error::ExecError> add(ir::value::Value v, std::vector<ir::value::Value> order);
  // The result so far; the accumulator is left as it is.
  std::expected<ir::value::Value, error::ExecError> value(const std::vector<ir::plan::SortKey>& order,
                                                          const Colls& order_colls) const;

 private:
  struct U128Sum {
    ir::int128::u128 v = 0;
  };
  using Total = std::variant<std::monostate, std::int64_t, U128Sum, ir::decimal::Decimal, double>;
  using Seen = std::unordered_set<cmp::NormKey, cmp::KeyHash>;

  std::expected<void, error::ExecError> add_total(const ir::value::Value& v);
  std::expected<std::vector<std::pair<std::vector<ir::value::Value>, ir::value::Value>>, error::ExecError> sorted_kept(
      const std::vector<ir::plan::SortKey>& order, const Colls& order_colls) const;

  std::optional<ir::value::Value> current_;
  Total total_;
  std::unique_ptr<Seen> seen_;  // made on the first distinct value
  std::uint64_t count_ = 0;
  std::vector<std::pair<std::vector<ir::value::Value>, ir::value::Value>> kept_;
  ir::plan::AggFunc func_;
  std::optional<collate::Coll> coll_;
  bool has_arg_;
  bool distinct_;
  bool nonfinite_ = false;
};

}  // namespace velid_webdata_residual::aggregate

#include <algorithm>
#include <cstddef>
#include <numeric>

namespace velid_webdata_residual::aggregate {

template <class T>
std::expected<void, error::ExecError> sort_by_keys(std::vector<std::pair<std::vector<ir::value::Value>, T>>& items,
                                                   const std::vector<ir::plan::SortKey>& keys, const Colls& colls) {
  std::optional<error::ExecError> first;
  // Positions are sorted and the items moved once, into their places.
  std::vector<std::size_t> order(items.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    auto o = cmp_keys(items[a].first, items[b].first, keys, colls);
    if (!o) {
      if (!first) first = std::move(o).error();
      return false;
    }
    return *o == cmp::Ordering::Less;
  });
  if (first) return std::unexpected(std::move(*first));
  std::vector<std::pair<std::vector<ir::value::Value>, T>> sorted;
  sorted.reserve(items.size());
  for (const std::size_t i : order) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
  return {};
}

}  // namespace velid_webdata_residual::aggregate
