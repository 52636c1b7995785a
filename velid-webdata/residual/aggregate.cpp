#include "velid-webdata/residual/aggregate.h"

#include <cassert>

namespace velid_webdata_residual::aggregate {

std::expected<cmp::Ordering, error::ExecError> cmp_key(const ir::value::Value& left, const ir::value::Value& right,
                                                       const ir::plan::SortKey& key,
                                                       const std::optional<collate::Coll>& coll) {
  const bool ln = left.is_null();
  const bool rn = right.is_null();
  if (ln && rn) return cmp::Ordering::Equal;
  if (ln || rn) {
    const bool null_first = key.nulls == ir::plan::NullsOrder::First;
    return (ln == null_first) ? cmp::Ordering::Less : cmp::Ordering::Greater;
  }
  auto o = cmp::sort_cmp(left, right, coll ? &*coll : nullptr);
  if (!o || *o == cmp::Ordering::Equal || key.direction != ir::plan::Direction::Desc) return o;
  return *o == cmp::Ordering::Less ? cmp::Ordering::Greater : cmp::Ordering::Less;
}

std::expected<cmp::Ordering, error::ExecError> cmp_keys(const std::vector<ir::value::Value>& left,
                                                        const std::vector<ir::value::Value>& right,
                                                        const std::vector<ir::plan::SortKey>& keys,
                                                        const Colls& colls) {
  assert(left.size() >= keys.size() && right.size() >= keys.size() && colls.size() >= keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto o = cmp_key(left[i], right[i], keys[i], colls[i]);
    if (!o || *o != cmp::Ordering::Equal) return o;
  }
  return cmp::Ordering::Equal;
}

}  // namespace velid_webdata_residual::aggregate
