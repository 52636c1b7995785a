#include "velid-webdata/residual/aggregate.h"

#include <cassert>
#include <cmath>

namespace velid_webdata_residual::aggregate {

namespace {

// The commonest pairs of `cmp::sort_cmp` (integers, doubles that are numbers,
// dates, texts in code-point order), decided without its general dispatch;
// none for every other pair.
std::optional<cmp::Ordering> quick_order(const ir::value::Value& l, const ir::value::Value& r,
                                         const collate::Coll* coll) {
  using K = ir::value::Value::Kind;
  const auto three = [](auto a, auto b) {
    return a < b ? cmp::Ordering::Less : b < a ? cmp::Ordering::Greater : cmp::Ordering::Equal;
  };
  const K lk = l.kind();
  if (lk != r.kind()) return std::nullopt;
  switch (lk) {
    case K::Int64: return three(l.as_int64(), r.as_int64());
    case K::Double: {
      const double a = l.as_double();
      const double b = r.as_double();
      if (std::isnan(a) || std::isnan(b)) return std::nullopt;
      return three(a, b);
    }
    case K::Date: return three(l.as<ir::value::Date>().days, r.as<ir::value::Date>().days);
    case K::String: {
      if (coll == nullptr || coll->mode() != ir::collation::CaseMode::Sensitive) return std::nullopt;
      const int c = l.as_string().view().compare(r.as_string().view());
      return c < 0 ? cmp::Ordering::Less : c > 0 ? cmp::Ordering::Greater : cmp::Ordering::Equal;
    }
    default: return std::nullopt;
  }
}

}  // namespace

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
  const collate::Coll* c = coll ? &*coll : nullptr;
  std::expected<cmp::Ordering, error::ExecError> o = cmp::Ordering::Equal;
  if (const std::optional<cmp::Ordering> q = quick_order(left, right, c)) {
    o = *q;
  } else {
    o = cmp::sort_cmp(left, right, c);
  }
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
