/*
 * Compares rows by their sort keys and folds the values of one measure over one group. cmp_keys
 * takes the keys in turn through cmp_key, which settles nulls first, then tries a quick comparison
 * before the general one. Acc::add updates only the state its function needs, and Acc::value works
 * the result out from that state without changing it, so it can be asked between adds. Failures
 * travel as returned errors, and after a failed add the accumulator's state is not to be relied
 * on.
 */
#include "velid-webdata/residual/aggregate.h"

#include <cassert>
#include <cmath>
#include <string>

#include "velid-webdata/residual/arith.h"

namespace velid_webdata_residual::aggregate {

namespace {

// The commonest pairs of `cmp::sort_cmp` (integers, doubles that are numbers,
// dates, texts in code-point order), decided without its general dispatch;
// none for every other pair.
std::optional<cmp::Ordering> quick_order(const ir::value::Value& l, const ir::value::Value& r,
                                         const collate::Coll* coll) {
  using K = ir::value::Value::Kind;
  // Needs only the less-than operator, and is right only for values that it orders totally; that
  // is why NaN is turned away before the call below.
  const auto three = [](auto a, auto b) {
    return a < b ? cmp::Ordering::Less : b < a ? cmp::Ordering::Greater : cmp::Ordering::Equal;
  };
  const K lk = l.kind();
  // Two different kinds, such as int64 against decimal, need the general comparison.
  if (lk != r.kind()) return std::nullopt;
  switch (lk) {
    case K::Int64: return three(l.as_int64(), r.as_int64());
    case K::Double: {
      const double a = l.as_double();
      const double b = r.as_double();
      // NaN is neither less nor greater than a number, so three would call it Equal to all of them
      // and the sort order would be inconsistent.
      if (std::isnan(a) || std::isnan(b)) return std::nullopt;
      return three(a, b);
    }
    case K::Date: return three(l.as<ir::value::Date>().days, r.as<ir::value::Date>().days);
    case K::String: {
      // Without a collation, or with one that folds case, the general comparison decides. For
      // UTF-8 text, comparing bytes gives code-point order.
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
    // When one side is null, ln tells which. With nulls last, a null left gives true == false, so
    // Greater, and a null right gives false == false, so Less; with nulls first both turn round.
    return (ln == null_first) ? cmp::Ordering::Less : cmp::Ordering::Greater;
  }
  const collate::Coll* c = coll ? &*coll : nullptr;
  std::expected<cmp::Ordering, error::ExecError> o = cmp::Ordering::Equal;
  if (const std::optional<cmp::Ordering> q = quick_order(left, right, c)) {
    o = *q;
  } else {
    o = cmp::sort_cmp(left, right, c);
  }
  // Only a real difference is reversed for a descending key. Null placement has already returned
  // above, so the direction cannot move nulls.
  if (!o || *o == cmp::Ordering::Equal || key.direction != ir::plan::Direction::Desc) return o;
  return *o == cmp::Ordering::Less ? cmp::Ordering::Greater : cmp::Ordering::Less;
}

std::expected<cmp::Ordering, error::ExecError> cmp_keys(const std::vector<ir::value::Value>& left,
                                                        const std::vector<ir::value::Value>& right,
                                                        const std::vector<ir::plan::SortKey>& keys,
                                                        const Colls& colls) {
  // Rows and collations may be longer than the key list, and the surplus is ignored. A shorter one
  // would be read past its end in builds where assert is off.
  assert(left.size() >= keys.size() && right.size() >= keys.size() && colls.size() >= keys.size());
  // Stops at the first key that differs or fails, so a later key that could not be compared does
  // no harm when an earlier one decides. With no keys the rows are Equal, which leaves a stable
  // sort in arrival order.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto o = cmp_key(left[i], right[i], keys[i], colls[i]);
    if (!o || *o != cmp::Ordering::Equal) return o;
  }
  return cmp::Ordering::Equal;
}

namespace {

using AK = ir::plan::AggFunc::Kind;
using ir::value::Value;
using ExecError = error::ExecError;

std::optional<ir::collation::CaseMode> mode_of(const std::optional<collate::Coll>& c) {
  if (c) return c->mode();
  return std::nullopt;
}

}  // namespace

// Starts with no total, no current value and no kept values; value reads that emptiness as a null
// result, or as 0 for Count.
Acc::Acc(ir::plan::AggFunc func, bool has_arg, bool distinct, std::optional<collate::Coll> coll)
    : func_(std::move(func)), coll_(coll), has_arg_(has_arg), distinct_(distinct) {}

std::expected<void, ExecError> Acc::add(Value v, std::vector<Value> order) {
  // This comes before the null check because callers pass Null for a measure without an argument,
  // and those rows must still count.
  if (!has_arg_) {
    ++count_;
    return {};
  }
  if (v.is_null()) {
    // First keeps nulls because the row that sorts first decides the result even when its value is
    // null. The other functions skip them.
    if (func_.kind == AK::First) kept_.emplace_back(std::move(order), std::move(v));
    return {};
  }
  // First must see duplicates, since a later one may sort earlier. Given a with key 5, b with key
  // 3 and a with key 1, ascending order must give a; dropping the second a would give b. Concat
  // keeps the first arrival of a value with that arrival's order keys.
  if (distinct_ && func_.kind != AK::First) {
    auto k = cmp::norm_key(v, mode_of(coll_), false, true);
    if (!k) return std::unexpected(std::move(k).error());
    if (!seen_) seen_ = std::make_unique<Seen>(0, cmp::KeyHash::random());
    if (!seen_->insert(k->value_or(cmp::NormKey{})).second) return {};
  }
  switch (func_.kind) {
    case AK::Count: ++count_; return {};
    case AK::Sum:
    case AK::Avg:
      ++count_;
      // Remembers that an infinity or NaN came in, so that value can tell it from a total that
      // overflowed.
      if (v.kind() == Value::Kind::Double && !std::isfinite(v.as_double())) nonfinite_ = true;
      return add_total(v);
    case AK::Min:
    case AK::Max: {
      if (!current_) {
        current_ = std::move(v);
        return {};
      }
      auto o = cmp::sort_cmp(v, *current_, coll_ ? &*coll_ : nullptr);
      if (!o) return std::unexpected(std::move(o).error());
      // Only a strictly better value replaces the current one, so among ties the earliest stays:
      // Max over abc then ABC, ignoring case, remains abc.
      const cmp::Ordering better = func_.kind == AK::Min ? cmp::Ordering::Less : cmp::Ordering::Greater;
      if (*o == better) current_ = std::move(v);
      return {};
    }
    // Values are kept in arrival order and sorted only in value, where the order keys are given.
    case AK::Concat:
    case AK::First: kept_.emplace_back(std::move(order), std::move(v)); return {};
  }
  return {};
}

// The first non-null value fixes the kind of the total, and later values must fit it. An int64,
// uint128 or double total takes only its own kind; a decimal total also takes int64, which is
// exact in decimal.
std::expected<void, ExecError> Acc::add_total(const Value& v) {
  const auto bad = [&] { return std::unexpected(ExecError::eval("sum over " + cmp::type_name(v))); };
  const auto dec_overflow = [] { return std::unexpected(ExecError::eval("decimal overflow in sum")); };
  const Value::Kind k = v.kind();
  if (std::holds_alternative<std::monostate>(total_)) {
    switch (k) {
      case Value::Kind::Int64:
        // Avg adds integers in decimal, so two values whose sum passes the int64 range still have
        // an average.
        if (func_.kind == AK::Avg) {
          total_ = ir::decimal::Decimal::from_i64(v.as_int64());
        } else {
          total_ = v.as_int64();
        }
        return {};
      case Value::Kind::UInt128: total_ = U128Sum{v.as<ir::value::U128>().get()}; return {};
      case Value::Kind::Decimal: total_ = v.as_decimal(); return {};
      case Value::Kind::Double: total_ = v.as_double(); return {};
      default: return bad();
    }
  }
  if (auto* i = std::get_if<std::int64_t>(&total_)) {
    if (k != Value::Kind::Int64) return bad();
    // On overflow the builtin has already stored the wrapped sum in the total, so the caller has
    // to stop at this error.
    if (__builtin_add_overflow(*i, v.as_int64(), i)) return std::unexpected(ExecError::eval("int64 overflow in sum"));
    return {};
  }
  if (auto* u = std::get_if<U128Sum>(&total_)) {
    if (k != Value::Kind::UInt128) return bad();
    if (__builtin_add_overflow(u->v, v.as<ir::value::U128>().get(), &u->v)) {
      return std::unexpected(ExecError::eval("uint128 overflow in sum"));
    }
    return {};
  }
  if (auto* d = std::get_if<ir::decimal::Decimal>(&total_)) {
    std::optional<ir::decimal::Decimal> sum;
    if (k == Value::Kind::Int64) {
      sum = ir::decimal::checked_add(*d, ir::decimal::Decimal::from_i64(v.as_int64()));
    } else if (k == Value::Kind::Decimal) {
      sum = ir::decimal::checked_add(*d, v.as_decimal());
    } else {
      return bad();
    }
    if (!sum) return dec_overflow();
    *d = *sum;
    return {};
  }
  auto& f = std::get<double>(total_);
  if (k != Value::Kind::Double) return bad();
  f += v.as_double();
  return {};
}

std::expected<std::vector<std::pair<std::vector<Value>, Value>>, ExecError> Acc::sorted_kept(
    const std::vector<ir::plan::SortKey>& order, const Colls& order_colls) const {
  // Sorts a copy, because value is const and later adds must find the arrival order intact. The
  // sort is stable, so equal keys keep that order. The price is a copy of the kept values at each
  // call.
  auto items = kept_;
  if (!order.empty()) {
    if (auto s = sort_by_keys(items, order, order_colls); !s) return std::unexpected(std::move(s).error());
  }
  return items;
}

std::expected<Value, ExecError> Acc::value(const std::vector<ir::plan::SortKey>& order,
                                           const Colls& order_colls) const {
  // A double total is non-finite from finite inputs only by overflow.
  const auto finite = [&](double d) -> std::expected<Value, ExecError> {
    // Two of the largest finite doubles add up to infinity with nonfinite_ unset, which is an
    // overflow error; an infinite input sets the flag and its infinity is returned.
    if (!std::isfinite(d) && !nonfinite_) return std::unexpected(arith::overflow("double"));
    return Value::dbl(d);
  };
  switch (func_.kind) {
    case AK::Count: return Value::int64(static_cast<std::int64_t>(count_));
    case AK::Sum:
      if (const auto* i = std::get_if<std::int64_t>(&total_)) return Value::int64(*i);
      if (const auto* u = std::get_if<U128Sum>(&total_)) return Value::uint128(ir::value::U128::from(u->v));
      if (const auto* d = std::get_if<ir::decimal::Decimal>(&total_)) return Value::decimal(*d);
      if (const auto* f = std::get_if<double>(&total_)) return finite(*f);
      return Value::null();
    case AK::Avg: {
      // No total means no non-null value was added. Returning here also keeps a zero count out of
      // the divisions below.
      if (std::holds_alternative<std::monostate>(total_)) return Value::null();
      if (std::holds_alternative<U128Sum>(total_)) {
        return std::unexpected(ExecError::eval("avg over uint128 (the typing pass should have rejected this)"));
      }
      // The division comes after the sum, so a sum that has overflowed is an error even where the
      // average itself would fit.
      if (const auto* f = std::get_if<double>(&total_)) return finite(*f / static_cast<double>(count_));
      ir::decimal::Decimal total;
      if (const auto* i = std::get_if<std::int64_t>(&total_)) {
        total = ir::decimal::Decimal::from_i64(*i);
      } else {
        total = std::get<ir::decimal::Decimal>(total_);
      }
      const auto n = ir::decimal::Decimal::from_parts(count_, 0, false);
      std::optional<ir::decimal::Decimal> q = n ? ir::decimal::checked_div(total, *n) : std::nullopt;
      // One error covers both a count that does not fit a decimal and a division that fails.
      if (!q) return std::unexpected(ExecError::eval("decimal overflow in avg"));
      return Value::decimal(cmp::normalize_decimal(*q));
    }
    case AK::Min:
    case AK::Max: return current_.value_or(Value::null());
    case AK::Concat: {
      if (kept_.empty()) return Value::null();
      auto items = sorted_kept(order, order_colls);
      if (!items) return std::unexpected(std::move(items).error());
      std::string out;
      bool first = true;
      for (const auto& [keys, v] : *items) {
        // add keeps a value of whatever kind, so a non-string is reported only when the result is
        // asked for.
        if (v.kind() != Value::Kind::String)
          return std::unexpected(ExecError::eval("concat over " + cmp::type_name(v)));
        // A flag is needed instead of testing whether out is empty: an empty text followed by a
        // must give the separator and then a.
        if (!first) out += func_.separator.view();
        first = false;
        out += v.as_string().view();
      }
      return Value::string(ir::shared_str::SharedStr(out));
    }
    case AK::First: {
      if (kept_.empty()) return Value::null();
      // Without order keys the earliest arrival wins, and there is no need to copy and sort the
      // kept values.
      if (order.empty()) return kept_.front().second;
      auto items = sorted_kept(order, order_colls);
      if (!items) return std::unexpected(std::move(items).error());
      return items->front().second;
    }
  }
  return Value::null();
}

}  // namespace velid_webdata_residual::aggregate
