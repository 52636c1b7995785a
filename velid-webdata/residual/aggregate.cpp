#include "velid-webdata/residual/aggregate.h"

#include <cassert>

namespace velid_webdata_residual::aggregate {

std::expected<cmp::Ordering, error::ExecError> cmp_keys(const std::vector<ir::value::Value>& left,
                                                        const std::vector<ir::value::Value>& right,
                                                        const std::vector<ir::plan::SortKey>& keys,
                                                        const Colls& colls) {
  assert(left.size() >= keys.size() && right.size() >= keys.size() && colls.size() >= keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const bool ln = left[i].is_null();
    const bool rn = right[i].is_null();
    if (ln && rn) continue;
    if (ln || rn) {
      const bool null_first = keys[i].nulls == ir::plan::NullsOrder::First;
      return (ln == null_first) ? cmp::Ordering::Less : cmp::Ordering::Greater;
    }
    auto o = cmp::sort_cmp(left[i], right[i], colls[i] ? &*colls[i] : nullptr);
    if (!o) return std::unexpected(std::move(o).error());
    if (*o == cmp::Ordering::Equal) continue;
    if (keys[i].direction == ir::plan::Direction::Desc) {
      return *o == cmp::Ordering::Less ? cmp::Ordering::Greater : cmp::Ordering::Less;
    }
    return *o;
  }
  return cmp::Ordering::Equal;
}

}  // namespace velid_webdata_residual::aggregate
