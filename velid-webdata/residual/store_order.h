// Kept orders of a table's rows: the row positions sorted by a list of
// column keys, so that a paged read over a sorted scan seeks into the order
// instead of sorting every row again for every page.
//
//   const std::vector<OrderKey> by_id{{0, Direction::Asc, NullsOrder::First, std::nullopt}};
//   auto order = table.order(table.rows().stamp(), by_id);  // positions, ascending by column 0
//
// An order is kept for the rows whose stamp it was made for: any change to
// the rows gives them a new stamp, and the next read orders them again. Ties
// keep row order, as the evaluator's stable sort of a scan does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "velid-webdata/ir/collation.h"
#include "velid-webdata/ir/plan.h"

namespace velid_webdata_residual::store {

class TableRows;

// One sort key over a stored column: its position, direction, null order and
// case mode (none: the column's values compare without a collation).
struct OrderKey {
  std::size_t column = 0;
  velid_webdata_ir::plan::Direction direction = velid_webdata_ir::plan::Direction::Asc;
  velid_webdata_ir::plan::NullsOrder nulls = velid_webdata_ir::plan::NullsOrder::First;
  std::optional<velid_webdata_ir::collation::CaseMode> mode;
  friend bool operator==(const OrderKey&, const OrderKey&) = default;
};

using Order = std::shared_ptr<const std::vector<std::size_t>>;

// The row positions of `rows` in the order of `keys` (stable); none when a
// key column lies outside a row or two values cannot be compared (the
// evaluator's own sort then reports that).
Order make_order(const TableRows& rows, const std::vector<OrderKey>& keys);

// The orders made for a table and its copies, a few at a time: the newest
// one per key list, each for the stamp of the rows it was made from.
class OrderIndex {
 public:
  // The order of `rows` by `keys`, made now unless one for their stamp is kept.
  Order of(const TableRows& rows, const std::vector<OrderKey>& keys);

 private:
  struct Entry {
    std::uint64_t stamp;
    std::vector<OrderKey> keys;
    Order order;
  };
  std::mutex mu_;
  std::deque<Entry> kept_;
};

}  // namespace velid_webdata_residual::store
