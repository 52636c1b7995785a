/*
 * Evaluates the built-in functions of the expression language on argument values that are already
 * computed. `call` is the entry: it asserts the argument count, picks the group of functions and
 * hands the values to a helper, which checks their kinds itself and answers a mismatch with the
 * error from `bad`. The helpers index `args` without a check of their own, so they rely on that
 * count. Text is measured in characters through `char_starts`, and comparisons go through the
 * collation passed in. There is no mutable shared state, and failures travel back as
 * `std::expected` values.
 */
#include "velid-webdata/residual/funcs.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <iterator>

#include "velid-webdata/ir/collation.h"
#include "velid-webdata/ir/decimal.h"
#include "velid-webdata/ir/utf8.h"
#include "velid-webdata/residual/cmp.h"

namespace velid_webdata_residual::funcs {

namespace {

using ir::expr::Func;
using ir::int128::i128;
using ir::value::Value;
using K = Value::Kind;
using error::ExecError;
using Result = std::expected<Value, ExecError>;

// One code point may turn into as many as three. Unused slots hold 0, which `to_upper` skips.
struct UpperEntry {
  std::uint32_t cp;
  std::array<std::uint32_t, 3> upper;
};
// The entries must be in ascending order of `cp`, because `to_upper` finds them by binary search.
constexpr UpperEntry kUpper[] = {
#include "velid-webdata/residual/internal/upper_table.inc"
};
// Both ends belong to the range.
struct CpRange {
  std::uint32_t first;
  std::uint32_t last;
};
// The ranges must be in ascending order and must not overlap, since `is_white_space` looks at a
// single candidate range.
constexpr CpRange kSpace[] = {
#include "velid-webdata/residual/internal/white_space_ranges.inc"
};

constexpr std::int64_t kDay = 86400;
constexpr std::uint32_t kBillion = 1000000000;

// Byte offsets of each character start, and the text's size at the end.
std::vector<std::size_t> char_starts(std::string_view s) {
  // The extra entry at the end lets a caller cut characters [a, b) as bytes starts[a] to
  // starts[b], even when b is the character count. "aé" gives 0, 1, 3 and an empty text gives just
  // 0, so the result is never empty.
  std::vector<std::size_t> out;
  std::size_t i = 0;
  while (i < s.size()) {
    out.push_back(i);
    std::size_t len = 1;
    (void)ir::utf8::decode(s, i, len);
    i += len;
  }
  out.push_back(s.size());
  return out;
}

// Taking off the end entry leaves the number of characters, and as that entry is present even for
// an empty text, the subtraction cannot wrap.
std::size_t char_count(std::string_view s) { return char_starts(s).size() - 1; }

ExecError no_collation(Func f) {
  return ExecError::eval("`" + std::string(ir::expr::name(f)) +
                         "` on strings without a collation reached the executor");
}

ExecError decimal_overflow() { return ExecError::eval("decimal overflow"); }

std::expected<bool, ExecError> elem_eq(const Value& a, const Value& b, const collate::Coll* coll) {
  // Two nulls count as equal here, and a null beside a value counts as different. Neither case
  // reaches `sem_cmp`, so null elements raise no error.
  if (a.is_null() || b.is_null()) return a.is_null() && b.is_null();
  auto o = cmp::sem_cmp(a, b, coll);
  if (!o) return std::unexpected(std::move(o).error());
  return *o == cmp::Ordering::Equal;
}

// It reads the first two arguments, so there must be at least that many.
bool both(const std::vector<Value>& args, K k) { return args[0].kind() == k && args[1].kind() == k; }

// The local date-time of an instant written with an offset, as day and second of the day.
void local_parts(const ir::value::DateTimeOffset& t, std::int64_t& day, std::int64_t& secs) {
  const std::int64_t local = t.utc_secs + t.offset;
  day = local / kDay;
  secs = local % kDay;
  // Division in C++ rounds toward zero, so instants before day 0 need a correction. With utc_secs
  // 1800 and offset -3600 the local time is -1800, which splits into day 0 and second -1800; the
  // step turns that into day -1, second 84600, which is 23:30 the day before.
  if (secs < 0) {
    secs += kDay;
    --day;
  }
}

// Seconds of the (local) day and the nanoseconds of a date-time or time of day.
bool day_time(const Value& v, std::int64_t& secs, std::uint32_t& nanos) {
  // A date-time answers with its local clock, not with UTC. When the kind is neither of the two,
  // the result is false and the outputs are left untouched.
  if (v.kind() == K::DateTimeOffset) {
    const auto& t = v.as<ir::value::DateTimeOffset>();
    std::int64_t day = 0;
    local_parts(t, day, secs);
    nanos = t.nanos;
    return true;
  }
  if (v.kind() == K::TimeOfDay) {
    const auto& t = v.as<ir::value::TimeOfDay>();
    secs = t.secs;
    nanos = t.nanos;
    return true;
  }
  return false;
}

// A date-time gives the calendar day at its own offset, which may differ from the UTC day.
bool local_date(const Value& v, ir::value::Date& out) {
  if (v.kind() == K::Date) {
    out = v.as<ir::value::Date>();
    return true;
  }
  if (v.kind() == K::DateTimeOffset) {
    std::int64_t day = 0;
    std::int64_t secs = 0;
    local_parts(v.as<ir::value::DateTimeOffset>(), day, secs);
    out = ir::value::Date{static_cast<std::int32_t>(day)};
    return true;
  }
  return false;
}

Result rounding(Func f, const std::vector<Value>& args) {
  const Value& v = args[0];
  switch (v.kind()) {
    // A whole number needs no rounding, but the result changes kind: all three functions return a
    // Decimal for an Int64.
    case K::Int64: return Value::decimal(ir::decimal::Decimal::from_i64(v.as_int64()));
    case K::Double: {
      const double d = v.as_double();
      if (f == Func::Ceiling) return Value::dbl(std::ceil(d));
      if (f == Func::Floor) return Value::dbl(std::floor(d));
      // `std::round` takes halves away from zero, so 2.5 becomes 3 and -2.5 becomes -3.
      return Value::dbl(std::round(d));
    }
    case K::Decimal: {
      const auto& d = v.as_decimal();
      if (f == Func::Round) {
        auto r = ir::decimal::round_to_scale(d, 0);
        if (!r) return std::unexpected(decimal_overflow());
        return Value::decimal(*r);
      }
      // The mantissa is divided by ten to the scale, and the quotient is cut toward zero. The
      // remainder carries the sign of the value and tells whether to step further. For -2.5,
      // mantissa -25 and scale 1, q is -2 and rem is -5: Ceiling keeps -2 and Floor steps to -3.
      // For 2.5, Ceiling steps from 2 to 3.
      i128 pow = 1;
      for (std::uint32_t i = 0; i < d.scale(); ++i) pow *= 10;
      const i128 m = d.mantissa();
      i128 q = m / pow;
      const i128 rem = m % pow;
      if (f == Func::Ceiling && rem > 0) ++q;
      if (f == Func::Floor && rem < 0) --q;
      auto r = ir::decimal::Decimal::make(q, 0);
      if (!r) return std::unexpected(decimal_overflow());
      return Value::decimal(*r);
    }
    default: return std::unexpected(bad(f, args));
  }
}

Result substring(const std::vector<Value>& args) {
  auto start = index_arg(args[1], "start");
  if (!start) return std::unexpected(std::move(start).error());
  std::optional<std::size_t> length;
  if (args.size() > 2) {
    auto l = index_arg(args[2], "length");
    if (!l) return std::unexpected(std::move(l).error());
    length = *l;
  }
  // Both bounds are clamped to n, so positions past the end give an empty result and no error.
  // Comparing the length with n - from avoids adding two large numbers. With n = 5, start 3 and
  // length 10 the range is 3 to 5; with start 9 it is 5 to 5.
  auto span = [&](std::size_t n, std::size_t& from, std::size_t& to) {
    from = std::min(*start, n);
    to = length ? from + std::min(*length, n - from) : n;
  };
  if (args[0].kind() == K::String) {
    const std::string_view s = args[0].as_string().view();
    const auto starts = char_starts(s);
    std::size_t from = 0;
    std::size_t to = 0;
    // The range is computed in characters and then mapped to bytes through `starts`, so no
    // multi-byte character is cut in two.
    span(starts.size() - 1, from, to);
    return Value::string(ir::shared_str::SharedStr(s.substr(starts[from], starts[to] - starts[from])));
  }
  if (args[0].kind() == K::Collection) {
    const auto& c = args[0].as_collection();
    std::size_t from = 0;
    std::size_t to = 0;
    span(c.items().size(), from, to);
    using Diff = std::vector<Value>::difference_type;
    return collection(
        c, std::vector<Value>(c.items().begin() + static_cast<Diff>(from), c.items().begin() + static_cast<Diff>(to)));
  }
  return std::unexpected(bad(Func::Substring, args));
}

Result string_search(Func f, const std::vector<Value>& args, const collate::Coll* coll) {
  if (both(args, K::String)) {
    // Strings are not compared without a collation, not even byte by byte. Collections pass a null
    // `coll` on to the element comparison.
    if (coll == nullptr) return std::unexpected(no_collation(f));
    const std::string_view a = args[0].as_string().view();
    const std::string_view b = args[1].as_string().view();
    switch (f) {
      case Func::Contains: return Value::boolean(coll->index_of(a, b).has_value());
      case Func::StartsWith: return Value::boolean(coll->starts_with(a, b));
      case Func::EndsWith: return Value::boolean(coll->ends_with(a, b));
      // From `call` the only function left here is IndexOf, which reports a missing text as -1.
      default: {
        const auto at = coll->index_of(a, b);
        return Value::int64(at ? static_cast<std::int64_t>(*at) : -1);
      }
    }
  }
  if (!both(args, K::Collection)) return std::unexpected(bad(f, args));
  const auto& a = args[0].as_collection().items();
  const auto& b = args[1].as_collection().items();
  switch (f) {
    case Func::Contains:
    case Func::IndexOf: {
      auto at = coll_index_of(a, b, coll);
      if (!at) return std::unexpected(std::move(at).error());
      // `at` has two layers: the expected, already checked for an error, and the optional position
      // inside it.
      if (f == Func::Contains) return Value::boolean(at->has_value());
      return Value::int64(*at ? static_cast<std::int64_t>(**at) : -1);
    }
    case Func::StartsWith:
    case Func::EndsWith: {
      // This test must come first, because the subtraction for EndsWith would wrap around if `b`
      // were longer. With sizes 5 and 2 the comparison starts at element 3.
      if (a.size() < b.size()) return Value::boolean(false);
      const Value* from = f == Func::StartsWith ? a.data() : a.data() + (a.size() - b.size());
      auto eq = run_eq(from, b.data(), b.size(), coll);
      if (!eq) return std::unexpected(std::move(eq).error());
      return Value::boolean(*eq);
    }
    default: return std::unexpected(bad(f, args));
  }
}

Result subset(Func f, const std::vector<Value>& args, const collate::Coll* coll) {
  if (!both(args, K::Collection)) return std::unexpected(bad(f, args));
  const auto& a = args[0].as_collection().items();
  const auto& b = args[1].as_collection().items();
  // For HasSubset, order does not matter: each wanted element is searched from the start of `a`,
  // so [3, 1] is found in [1, 2, 3]. An empty `b` gives true. The cost grows with the product of
  // the two sizes.
  if (f == Func::HasSubset) {
    for (const Value& want : b) {
      bool found = false;
      for (const Value& have : a) {
        auto eq = elem_eq(have, want, coll);
        if (!eq) return std::unexpected(std::move(eq).error());
        if (*eq) {
          found = true;
          break;
        }
      }
      if (!found) return Value::boolean(false);
    }
    return Value::boolean(true);
  }
  // For HasSubsequence, `next` counts the elements of `b` matched so far, in order, with gaps
  // allowed. In [4, 1, 3] the sequence [1, 3] matches fully, while [3, 1] stops at next = 1 and
  // gives false. Testing for the end before reading b[next] also covers an empty `b`.
  std::size_t next = 0;
  for (const Value& have : a) {
    if (next == b.size()) break;
    auto eq = elem_eq(have, b[next], coll);
    if (!eq) return std::unexpected(std::move(eq).error());
    if (*eq) ++next;
  }
  return Value::boolean(next == b.size());
}

Result date_time(Func f, const std::vector<Value>& args) {
  const Value& v = args[0];
  switch (f) {
    case Func::Date: {
      // The kind is tested here because `local_date` would accept a plain Date too, which this
      // function refuses.
      if (v.kind() != K::DateTimeOffset) return std::unexpected(bad(f, args));
      ir::value::Date d;
      (void)local_date(v, d);
      return Value::date(d);
    }
    case Func::Time: {
      // `day_time` would also take a TimeOfDay, so the narrower test has to be made first.
      if (v.kind() != K::DateTimeOffset) return std::unexpected(bad(f, args));
      std::int64_t secs = 0;
      std::uint32_t nanos = 0;
      (void)day_time(v, secs, nanos);
      return Value::time_of_day(ir::value::TimeOfDay{static_cast<std::uint32_t>(secs), nanos});
    }
    case Func::Year:
    case Func::Month:
    case Func::Day: {
      ir::value::Date d;
      if (!local_date(v, d)) return std::unexpected(bad(f, args));
      std::int32_t y = 0;
      std::uint32_t m = 0;
      std::uint32_t day = 0;
      d.ymd(y, m, day);
      return Value::int64(f == Func::Year ? std::int64_t{y} : f == Func::Month ? std::int64_t{m} : std::int64_t{day});
    }
    case Func::TotalOffsetMinutes:
      if (v.kind() != K::DateTimeOffset) return std::unexpected(bad(f, args));
      // The offset is held in seconds, so 5400 gives 90 minutes.
      return Value::int64(v.as<ir::value::DateTimeOffset>().offset / 60);
    case Func::TotalSeconds:
      if (v.kind() != K::Duration) return std::unexpected(bad(f, args));
      return nanos_decimal(v.as<ir::value::Duration>().total_nanos());
    default: break;
  }
  // What remains are the functions of the clock: Hour, Minute, Second and FractionalSeconds. They
  // take a date-time or a time of day and refuse a plain Date.
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;
  if (!day_time(v, secs, nanos)) return std::unexpected(bad(f, args));
  switch (f) {
    // For second 3725 of the day this gives hour 1, then 62 % 60 = minute 2, then second 5.
    case Func::Hour: return Value::int64(secs / 3600);
    case Func::Minute: return Value::int64((secs / 60) % 60);
    // Nanoseconds of a billion or more carry one extra second, which is added here and removed
    // from the fraction below. Second 59 with 1500000000 nanoseconds reads as second 60 and
    // fraction 0.5, so the two results must be changed together.
    case Func::Second: return Value::int64(secs % 60 + (nanos >= kBillion ? 1 : 0));
    default: return nanos_decimal(nanos % kBillion);
  }
}

}  // namespace

// The message lists the kinds of all arguments, separated by commas, and not their values.
ExecError bad(Func f, const std::vector<Value>& args) {
  std::string types;
  for (const Value& a : args) {
    if (!types.empty()) types += ", ";
    types += cmp::type_name(a);
  }
  return ExecError::eval("`" + std::string(ir::expr::name(f)) + "` is not defined for (" + types + ")");
}

std::expected<std::size_t, ExecError> index_arg(const Value& arg, std::string_view name) {
  if (arg.kind() != K::Int64) {
    return std::unexpected(ExecError::eval("substring " + std::string(name) + " is " + cmp::type_name(arg)));
  }
  // The sign is tested before the cast, since a negative number would turn into a huge unsigned
  // one and pass as a position past the end.
  if (arg.as_int64() < 0) return std::unexpected(ExecError::eval("substring with a negative " + std::string(name)));
  return static_cast<std::size_t>(arg.as_int64());
}

// The result takes its element type from `source`, and `make` may refuse the items, in which case
// its message becomes the evaluation error.
std::expected<Value, ExecError> collection(const ir::value::CollectionValue& source, std::vector<Value> items) {
  auto c = ir::value::CollectionValue::make(source.element(), std::move(items));
  if (!c) return std::unexpected(ExecError::eval(c.error().message()));
  return Value::collection(std::move(*c));
}

std::expected<std::optional<std::size_t>, ExecError> coll_index_of(const std::vector<Value>& hay,
                                                                   const std::vector<Value>& needle,
                                                                   const collate::Coll* coll) {
  // An empty needle passes this test and matches at position 0, even in an empty `hay`.
  if (needle.size() > hay.size()) return std::optional<std::size_t>();
  for (std::size_t at = 0; at + needle.size() <= hay.size(); ++at) {
    auto eq = run_eq(hay.data() + at, needle.data(), needle.size(), coll);
    // A comparison that fails ends the search at once, even if a later position would have
    // matched.
    if (!eq) return std::unexpected(std::move(eq).error());
    if (*eq) return std::optional<std::size_t>(at);
  }
  return std::optional<std::size_t>();
}

// The caller must guarantee n elements behind both pointers. The first difference or error ends
// the loop, and n = 0 gives true.
std::expected<bool, ExecError> run_eq(const Value* a, const Value* b, std::size_t n, const collate::Coll* coll) {
  for (std::size_t i = 0; i < n; ++i) {
    auto eq = elem_eq(a[i], b[i], coll);
    if (!eq || !*eq) return eq;
  }
  return true;
}

std::expected<Value, ExecError> nanos_decimal(i128 count) {
  // The count is read as billionths, and trailing zeros are dropped to reach the smallest scale.
  // 500000000 loses eight zeros and becomes 5 at scale 1, which is 0.5. Zero would divide forever,
  // so the loop also stops at scale 0.
  std::uint32_t scale = 9;
  while (scale > 0 && count % 10 == 0) {
    count /= 10;
    --scale;
  }
  auto d = ir::decimal::Decimal::make(count, scale);
  if (!d) return std::unexpected(decimal_overflow());
  return Value::decimal(*d);
}

std::string to_upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = 1;
    const auto cp = ir::utf8::decode(text, i, len);
    const UpperEntry* hit = nullptr;
    if (cp) {
      // The search returns the first entry not below the code point, which may belong to another
      // character, so equality is checked before the entry is used.
      const auto* it = std::lower_bound(std::begin(kUpper), std::end(kUpper), *cp,
                                        [](const UpperEntry& e, std::uint32_t c) { return e.cp < c; });
      if (it != std::end(kUpper) && it->cp == *cp) hit = it;
    }
    // Characters without an entry, and bytes that do not decode, are copied unchanged. The output
    // can grow longer than the input when an entry holds several code points.
    if (hit == nullptr) {
      out.append(text.substr(i, len));
    } else {
      for (const std::uint32_t u : hit->upper) {
        if (u != 0) ir::utf8::append(out, u);
      }
    }
    i += len;
  }
  return out;
}

std::string to_lower(std::string_view text) {
  return std::string(ir::collation::fold(ir::collation::CaseMode::Insensitive, text).view());
}

bool is_white_space(std::uint32_t cp) {
  // The search finds the first range that starts after `cp`, so only the range before it can
  // contain `cp`. If there is none before it, the first test fails and `prev` is not evaluated.
  const auto* it = std::upper_bound(std::begin(kSpace), std::end(kSpace), cp,
                                    [](std::uint32_t c, const CpRange& r) { return c < r.first; });
  return it != std::begin(kSpace) && cp <= std::prev(it)->last;
}

std::string trim(std::string_view text) {
  // Trimming goes by characters, as white space may take several bytes. For a text of nothing but
  // spaces `first` meets `last` and the result is empty.
  const auto starts = char_starts(text);
  std::size_t first = 0;
  std::size_t last = starts.size() - 1;  // characters [first, last)
  auto space_at = [&](std::size_t k) {
    std::size_t len = 1;
    // Bytes that do not decode are not white space, so they stop the trimming.
    const auto cp = ir::utf8::decode(text, starts[k], len);
    return cp && is_white_space(*cp);
  };
  while (first < last && space_at(first)) ++first;
  while (last > first && space_at(last - 1)) --last;
  return std::string(text.substr(starts[first], starts[last] - starts[first]));
}

std::expected<Value, ExecError> call(Func f, const std::vector<Value>& args, const collate::Coll* coll,
                                     const Value& now) {
  // The assert is active in debug builds only. The cast to void keeps `n` used where the assert is
  // compiled out.
  auto arity = [&](std::size_t n) {
    assert(args.size() >= n && "validation types every call's argument count");
    (void)n;
  };
  switch (f) {
    case Func::Concat:
      arity(2);
      if (both(args, K::String)) {
        std::string s(args[0].as_string().view());
        s += args[1].as_string().view();
        return Value::string(ir::shared_str::SharedStr(std::move(s)));
      }
      if (both(args, K::Collection)) {
        // The left items are copied before the right ones are appended, as the arguments are
        // const. The joined collection keeps the element type of the left one.
        std::vector<Value> items = args[0].as_collection().items();
        const auto& more = args[1].as_collection().items();
        items.insert(items.end(), more.begin(), more.end());
        return collection(args[0].as_collection(), std::move(items));
      }
      return std::unexpected(bad(f, args));
    case Func::Contains:
    case Func::StartsWith:
    case Func::EndsWith:
    case Func::IndexOf: arity(2); return string_search(f, args, coll);
    case Func::Length:
      arity(1);
      // The length of a string is its number of characters, so "é" counts 1 even when it takes two
      // bytes.
      if (args[0].kind() == K::String)
        return Value::int64(static_cast<std::int64_t>(char_count(args[0].as_string().view())));
      if (args[0].kind() == K::Collection) {
        return Value::int64(static_cast<std::int64_t>(args[0].as_collection().items().size()));
      }
      return std::unexpected(bad(f, args));
    case Func::Substring: arity(2); return substring(args);
    case Func::HasSubset:
    case Func::HasSubsequence: arity(2); return subset(f, args, coll);
    case Func::ToLower:
    case Func::ToUpper:
    case Func::Trim: {
      arity(1);
      if (args[0].kind() != K::String) return std::unexpected(bad(f, args));
      const std::string_view s = args[0].as_string().view();
      std::string out = f == Func::ToLower ? to_lower(s) : f == Func::ToUpper ? to_upper(s) : trim(s);
      return Value::string(ir::shared_str::SharedStr(std::move(out)));
    }
    case Func::Date:
    case Func::Time:
    case Func::Year:
    case Func::Month:
    case Func::Day:
    case Func::Hour:
    case Func::Minute:
    case Func::Second:
    case Func::FractionalSeconds:
    case Func::TotalOffsetMinutes:
    case Func::TotalSeconds: arity(1); return date_time(f, args);
    // The instant comes from the caller and no clock is read here, so calls given the same `now`
    // agree.
    case Func::Now: return now;
    case Func::MinDateTime: {
      const auto d = ir::value::Date::from_ymd(1, 1, 1);
      return Value::date_time_offset(ir::value::DateTimeOffset{static_cast<std::int64_t>(d->days) * kDay, 0, 0});
    }
    case Func::MaxDateTime: {
      const auto d = ir::value::Date::from_ymd(9999, 12, 31);
      // The last second of the day is kDay - 1, and with kBillion - 1 nanoseconds this is
      // 23:59:59.999999999 at offset 0.
      return Value::date_time_offset(
          ir::value::DateTimeOffset{static_cast<std::int64_t>(d->days) * kDay + kDay - 1, kBillion - 1, 0});
    }
    case Func::Ceiling:
    case Func::Floor:
    case Func::Round: arity(1); return rounding(f, args);
    case Func::Has:
      arity(2);
      if (both(args, K::Enum)) {
        // The result is true when no wanted bit is missing. Wanting 5 from 7 leaves 0 and gives
        // true, while wanting 5 from 4 leaves 1 and gives false. Wanting 0 is true for any value.
        const auto want = static_cast<std::uint64_t>(args[1].as<ir::value::EnumValue>().value);
        const auto have = static_cast<std::uint64_t>(args[0].as<ir::value::EnumValue>().value);
        return Value::boolean((want & ~have) == 0);
      }
      return std::unexpected(bad(f, args));
  }
  return std::unexpected(bad(f, args));
}

}  // namespace velid_webdata_residual::funcs
