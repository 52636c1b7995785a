/*
 * Builds, compares, hashes, converts and prints the values of the query IR. Nearly everything here
 * is a switch on the kind, which is the index of the alternative the variant holds, so a new kind
 * must be added to each switch and to the name table. type_of gives the type that the collection
 * factory and the casts check against. Casting a collection runs the scalar cast on each item and
 * then goes back through the checked factory. Equality and hashing read the same fields and must
 * change together.
 */
#include "velid-webdata/ir/value.h"

#include <bit>
#include <cmath>
#include <functional>

#include <nlohmann/json.hpp>

#include "velid-webdata/ir/value_text.h"

namespace velid_webdata_ir::value {

namespace {

using SK = types::ScalarType::Kind;

// One hashing step. The multiplication between inputs makes the order count, so the same items in
// another order normally hash differently. Unsigned arithmetic wraps, so overflow is well defined.
std::size_t mix(std::size_t h, std::size_t v) { return (h ^ v) * 0x100000001B3ULL + 0x9E3779B97F4A7C15ULL; }

// Doubles each single quote of the body so that it cannot be read as the closing one: prefix json
// with body a'b gives json'a''b'. The prefix is written as it stands.
void quoted(std::string& out, std::string_view prefix, std::string_view body) {
  out += prefix;
  out += '\'';
  for (char c : body) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
}

// Null, collections and rows have no scalar type and give nullopt, which cast_scalar turns into a
// refused cast.
std::optional<types::ScalarType> scalar_of(const Value& v) {
  const types::Type t = type_of(v);
  if (t.kind != types::Type::Kind::Scalar) return std::nullopt;
  return t.scalar;
}

}  // namespace

std::string EnumValue::debug_string() const {
  return "EnumValue { ty: \"" + ty.str() + "\", value: " + std::to_string(value) + " }";
}

// Days from civil date, proleptic Gregorian (the well-known era-based formula).
std::optional<Date> Date::from_ymd(std::int32_t year, std::uint32_t month, std::uint32_t day) {
  // The month has to be checked first, because month - 1 indexes the table below.
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  static constexpr std::uint32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const std::uint32_t dim = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day > dim) return std::nullopt;
  // Counts years from March, so that a leap day is the last day of its year and January and
  // February belong to the year before. The sum runs in 64 bits, as a 32-bit year can lead to more
  // days than 32 bits hold.
  const std::int64_t y = static_cast<std::int64_t>(year) - (month <= 2 ? 1 : 0);
  // Division truncates toward zero, so a negative year is shifted first to round down. For y = -1
  // the era is -1 and the year of the era 399, which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Numbers the months from March as 0 to February as 11.
  const std::int64_t mp = (static_cast<std::int64_t>(month) + 9) % 12;
  // (153 * mp + 2) / 5 is the number of days before month mp: 0 for March, 31 for April, 61 for
  // May, 92 for June.
  const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 moves day zero from 0000-03-01 to 1970-01-01.
  // For 1970-01-01 the era is 4 and doe is 135080, so 584388 + 135080 - 719468 gives 0.
  const std::int64_t days = era * 146097 + doe - 719468;
  if (days < INT32_MIN || days > INT32_MAX) return std::nullopt;
  return Date{static_cast<std::int32_t>(days)};
}

// Undoes from_ymd step by step, with the same March-based year and the same rounding down for
// negative eras. The 64-bit sum matters because adding 719468 could overflow a large 32-bit day
// count.
void Date::ymd(std::int32_t& year, std::uint32_t& month, std::uint32_t& day) const {
  const std::int64_t z = static_cast<std::int64_t>(days) + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365, so that the last day of a leap cycle does not
  // spill into the next year. For the last day of an era, 146096 - 100 + 4 - 1 is 145999, which
  // gives year 399 and not 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Finds the month from the day of the year: doy 306 gives 1532 / 153 = 10, which is January, and
  // the day is then 306 - 306 + 1 = 1.
  const std::int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<std::uint32_t>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<std::uint32_t>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<std::int32_t>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

// Refuses totals beyond the limit on either side, which also makes the narrowing of the seconds
// exact. The remainder takes the sign of the total, so a negative one borrows a second:
// -1250000000 splits into -1 and -250000000 and ends as -2 s and 750000000 ns. Each length thus
// has one form, which the field-by-field equality needs.
std::optional<Duration> Duration::from_nanos(int128::i128 total) {
  if (total > kMaxNanos || total < -kMaxNanos) return std::nullopt;
  int128::i128 secs = total / 1000000000;
  int128::i128 nanos = total % 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    secs -= 1;
  }
  return Duration{static_cast<std::int64_t>(secs), static_cast<std::int32_t>(nanos)};
}

// Owned by one collection alone. The pointer to it is null only in a collection that was moved
// from, or in a copy of such a one.
struct CollectionValue::Body {
  types::ScalarType element;
  std::vector<Value> items;
};

// Checks nothing, and is private for that reason: make is the way in that tests the items.
CollectionValue::CollectionValue(types::ScalarType element, std::vector<Value> items)
    : body_(std::make_unique<Body>(Body{std::move(element), std::move(items)})) {}
CollectionValue::CollectionValue(const CollectionValue& other)
    : body_(other.body_ ? std::make_unique<Body>(*other.body_) : nullptr) {}
CollectionValue::CollectionValue(CollectionValue&&) noexcept = default;
CollectionValue& CollectionValue::operator=(const CollectionValue& other) {
  // The new body is built before the old one is released, so a failed allocation leaves the target
  // as it was. The self test only saves a deep copy.
  if (this != &other) body_ = other.body_ ? std::make_unique<Body>(*other.body_) : nullptr;
  return *this;
}
CollectionValue& CollectionValue::operator=(CollectionValue&&) noexcept = default;
CollectionValue::~CollectionValue() = default;

// The reference points into the body and must not outlive it. Without a body a shared default
// takes its place, so a moved-from collection can still be read, compared and printed.
const types::ScalarType& CollectionValue::element() const {
  static const types::ScalarType none;
  return body_ ? body_->element : none;
}

const std::vector<Value>& CollectionValue::items() const {
  static const std::vector<Value> none;
  return body_ ? body_->items : none;
}

// The members of both row types are defined here because copying or destroying their vectors needs
// Value complete, while the header declares them ahead of it.
RowValue::RowValue(std::vector<Value> i) : items(std::move(i)) {}
RowValue::RowValue(const RowValue&) = default;
RowValue::RowValue(RowValue&&) noexcept = default;
RowValue& RowValue::operator=(const RowValue&) = default;
RowValue& RowValue::operator=(RowValue&&) noexcept = default;
RowValue::~RowValue() = default;

RowsValue::RowsValue(std::vector<std::vector<Value>> r) : rows(std::move(r)) {}
RowsValue::RowsValue(const RowsValue&) = default;
RowsValue::RowsValue(RowsValue&&) noexcept = default;
RowsValue& RowsValue::operator=(const RowsValue&) = default;
RowsValue& RowsValue::operator=(RowsValue&&) noexcept = default;
RowsValue::~RowsValue() = default;

std::string CollectionTypeError::message() const {
  return "collection element " + std::to_string(index) + " is " + to_string(actual) + ", expected " +
         to_string(expected);
}

// Stops at the first item that does not fit and reports its index: for int64 the items 1, null,
// 'a' fail at index 2. Null fits every element type, while nested collections and rows never fit,
// as their type is not scalar. The items are moved into the result only after all have passed.
std::expected<CollectionValue, CollectionTypeError> CollectionValue::make(types::ScalarType element,
                                                                          std::vector<Value> items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    const types::Type t = type_of(items[i]);
    if (t.kind == types::Type::Kind::Null) continue;
    if (t.kind == types::Type::Kind::Scalar && kind_eq(t.scalar, element)) continue;
    return std::unexpected(CollectionTypeError{i, t, element});
  }
  return CollectionValue(std::move(element), std::move(items));
}

std::string CollectionValue::debug_string() const {
  std::string out = "CollectionValue { element: " + types::debug_string(element()) + ", items: [";
  for (std::size_t i = 0; i < items().size(); ++i) {
    if (i) out += ", ";
    out += value::debug_string(items()[i]);
  }
  return out + "] }";
}

// The buffer is const because all copies of the value point to the same bytes.
Value Value::binary(std::basic_string<unsigned char> bytes) {
  return binary_shared(std::make_shared<const std::basic_string<unsigned char>>(std::move(bytes)));
}

// The text is only checked, then kept as written, so differences in white space or key order
// remain and count in comparisons. Index 13 must stay the place of JsonText in Storage, as kind()
// is read from that index.
std::optional<Value> Value::json(std::string_view text) {
  if (!nlohmann::json::accept(text)) return std::nullopt;
  return Value(Storage(std::in_place_index<13>, JsonText{shared_str::SharedStr(text)}));
}

std::optional<Value> Value::json(shared_str::SharedStr text) {
  if (!nlohmann::json::accept(text.view())) return std::nullopt;
  return Value(Storage(std::in_place_index<13>, JsonText{std::move(text)}));
}

std::vector<Value> repeat(const Value& v, std::size_t n) { return std::vector<Value>(n, v); }

// Kinds are never converted here, so an int64 1 and a decimal 1 are different values.
bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Null: return true;
    case Value::Kind::Boolean: return a.as_bool() == b.as_bool();
    case Value::Kind::Int64: return a.as_int64() == b.as_int64();
    case Value::Kind::UInt128: return a.as<U128>() == b.as<U128>();
    case Value::Kind::Decimal: return a.as_decimal() == b.as_decimal();
    case Value::Kind::Double:
      // Compares bits, not numbers: a NaN equals a NaN with the same bits, and 0.0 differs from
      // -0.0. This makes a NaN usable as a table key and matches the bits that hash_value mixes.
      return std::bit_cast<std::uint64_t>(a.as_double()) == std::bit_cast<std::uint64_t>(b.as_double());
    case Value::Kind::String: return a.as_string() == b.as_string();
    case Value::Kind::Date: return a.as<Date>() == b.as<Date>();
    case Value::Kind::TimeOfDay: return a.as<TimeOfDay>() == b.as<TimeOfDay>();
    // The offset counts as well as the instant, so 10:00+01:00 and 09:00Z are not equal.
    case Value::Kind::DateTimeOffset: return a.as<DateTimeOffset>() == b.as<DateTimeOffset>();
    case Value::Kind::Duration: return a.as<Duration>() == b.as<Duration>();
    case Value::Kind::Guid: return a.as<Guid>() == b.as<Guid>();
    // Values that share one buffer are equal without reading it. Otherwise both pointers are
    // followed, so neither may be null.
    case Value::Kind::Binary: return a.as_binary() == b.as_binary() || *a.as_binary() == *b.as_binary();
    case Value::Kind::Json: return a.as_json() == b.as_json();
    case Value::Kind::Enum: return a.as<EnumValue>() == b.as<EnumValue>();
    case Value::Kind::Collection:
      // The element type is part of the value: an empty int64 collection does not equal an empty
      // string collection.
      return a.as_collection().element() == b.as_collection().element() &&
             a.as_collection().items() == b.as_collection().items();
    case Value::Kind::Row: return a.as_row() == b.as_row();
    case Value::Kind::Rows: return a.as_rows() == b.as_rows();
  }
  return false;
}

// Starts from the kind, so that equal payloads of different kinds begin from different states.
// Whatever is mixed in must also be compared by ==, or equal values could get different hashes and
// be lost in a table.
std::size_t hash_value(const Value& v) {
  std::size_t h = mix(0xCBF29CE484222325ULL, static_cast<std::size_t>(v.kind()));
  switch (v.kind()) {
    case Value::Kind::Null: break;
    case Value::Kind::Boolean: h = mix(h, v.as_bool()); break;
    case Value::Kind::Int64: h = mix(h, static_cast<std::size_t>(v.as_int64())); break;
    case Value::Kind::UInt128: h = mix(mix(h, v.as<U128>().hi), v.as<U128>().lo); break;
    case Value::Kind::Decimal: h = mix(h, hash_value(v.as_decimal())); break;
    case Value::Kind::Double: h = mix(h, std::bit_cast<std::uint64_t>(v.as_double())); break;
    case Value::Kind::String: h = mix(h, std::hash<shared_str::SharedStr>{}(v.as_string())); break;
    case Value::Kind::Date: h = mix(h, static_cast<std::size_t>(v.as<Date>().days)); break;
    case Value::Kind::TimeOfDay: h = mix(mix(h, v.as<TimeOfDay>().secs), v.as<TimeOfDay>().nanos); break;
    case Value::Kind::DateTimeOffset: {
      const auto& d = v.as<DateTimeOffset>();
      h = mix(mix(mix(h, static_cast<std::size_t>(d.utc_secs)), d.nanos), static_cast<std::size_t>(d.offset));
      break;
    }
    case Value::Kind::Duration:
      h = mix(mix(h, static_cast<std::size_t>(v.as<Duration>().secs)),
              static_cast<std::size_t>(v.as<Duration>().nanos));
      break;
    case Value::Kind::Guid:
      for (auto b : v.as<Guid>().bytes) h = mix(h, b);
      break;
    case Value::Kind::Binary:
      // Hashes the bytes and not the pointer, since equal contents may sit in separate buffers.
      h = mix(h, std::hash<std::string_view>{}(
                     std::string_view(reinterpret_cast<const char*>(v.as_binary()->data()), v.as_binary()->size())));
      break;
    case Value::Kind::Json: h = mix(h, std::hash<shared_str::SharedStr>{}(v.as_json())); break;
    case Value::Kind::Enum:
      h = mix(mix(h, std::hash<shared_str::SharedStr>{}(v.as<EnumValue>().ty)),
              static_cast<std::size_t>(v.as<EnumValue>().value));
      break;
    case Value::Kind::Collection:
      h = mix(h, hash_value(v.as_collection().element()));
      h = mix(h, v.as_collection().items().size());
      for (const auto& i : v.as_collection().items()) h = mix(h, hash_value(i));
      break;
    case Value::Kind::Row:
      h = mix(h, v.as_row().size());
      for (const auto& i : v.as_row()) h = mix(h, hash_value(i));
      break;
    case Value::Kind::Rows:
      h = mix(h, v.as_rows().size());
      for (const auto& r : v.as_rows()) {
        // The length of each row marks where it ends, so the rows (1) (2) and the single row (1 2)
        // feed different sequences into the hash.
        h = mix(h, r.size());
        for (const auto& i : r) h = mix(h, hash_value(i));
      }
      break;
  }
  return h;
}

// Looks at the kind and, for enums and collections, at the type they carry, never at the items. An
// empty collection therefore still has its element type, and rows of any width share one structure
// name.
types::Type type_of(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return types::Type::null();
    case Value::Kind::Boolean: return types::Type::of(SK::Boolean);
    case Value::Kind::Int64: return types::Type::of(SK::Int64);
    case Value::Kind::UInt128: return types::Type::of(SK::UInt128);
    case Value::Kind::Decimal: return types::Type::of(SK::Decimal);
    case Value::Kind::Double: return types::Type::of(SK::Double);
    case Value::Kind::String: return types::Type::of(SK::String);
    case Value::Kind::Date: return types::Type::of(SK::Date);
    case Value::Kind::TimeOfDay: return types::Type::of(SK::TimeOfDay);
    case Value::Kind::DateTimeOffset: return types::Type::of(SK::DateTimeOffset);
    case Value::Kind::Duration: return types::Type::of(SK::Duration);
    case Value::Kind::Guid: return types::Type::of(SK::Guid);
    case Value::Kind::Binary: return types::Type::of(SK::Binary);
    case Value::Kind::Json: return types::Type::of(SK::Json);
    case Value::Kind::Enum: return types::Type::of(types::ScalarType::enumeration(v.as<EnumValue>().ty));
    case Value::Kind::Collection: return types::Type::collection(types::ElementType::of(v.as_collection().element()));
    case Value::Kind::Row: return types::Type::structure(types::kRowStructName);
    case Value::Kind::Rows: return types::Type::collection(types::ElementType::structure(types::kRowStructName));
  }
  return types::Type::null();
}

// Nullopt means the cast is refused, while a Null value is a result: null casts to every target. A
// scalar never becomes a collection, nor a collection a scalar.
std::optional<Value> cast(const Value& v, const types::Type& target) {
  if (v.is_null()) return Value::null();
  if (v.kind() == Value::Kind::Collection && target.kind == types::Type::Kind::Collection) {
    if (target.element.kind != types::ElementType::Kind::Scalar) return std::nullopt;
    const types::ScalarType& to = target.element.scalar;
    // Tested on the element types before any item is read, so an impossible cast is refused even
    // for an empty collection.
    if (!types::can_cast_to(v.as_collection().element(), to)) return std::nullopt;
    // An item that does not convert becomes null, as a failed scalar cast does.
    std::vector<Value> items;
    items.reserve(v.as_collection().items().size());
    for (const auto& item : v.as_collection().items()) {
      items.push_back(cast_scalar(item, to).value_or(Value::null()));
    }
    auto c = CollectionValue::make(to, std::move(items));
    if (!c) return std::nullopt;
    return Value::collection(std::move(*c));
  }
  if (target.kind == types::Type::Kind::Scalar) return cast_scalar(v, target.scalar);
  return std::nullopt;
}

// Asks can_cast_to first, then converts by pairs of source kind and target kind. A pair that is
// allowed can still give nullopt when the particular value does not fit.
std::optional<Value> cast_scalar(const Value& v, const types::ScalarType& target) {
  if (v.is_null()) return Value::null();
  const auto from = scalar_of(v);
  if (!from || !types::can_cast_to(*from, target)) return std::nullopt;
  // Strings leave here for every target, including string itself, so none of the cases below has
  // to handle them.
  if (v.kind() == Value::Kind::String) return parse_canonical(v.as_string().view(), target);
  const Value::Kind k = v.kind();
  switch (target.kind) {
    case SK::Int64:
      if (k == Value::Kind::Int64) return v;
      if (k == Value::Kind::UInt128) {
        const int128::u128 n = v.as<U128>().get();
        // Compared as 128-bit numbers before narrowing; after the cast an oversized number could
        // no longer be told from a small one.
        if (n > static_cast<int128::u128>(INT64_MAX)) return std::nullopt;
        return Value::int64(static_cast<std::int64_t>(n));
      }
      if (k == Value::Kind::Decimal) {
        const auto n = decimal::to_i64_rounded(v.as_decimal());
        if (!n) return std::nullopt;
        return Value::int64(*n);
      }
      if (k == Value::Kind::Double) {
        const double d = v.as_double();
        // Must come before the range test: both comparisons are false for a NaN, which would then
        // reach an undefined conversion to integer.
        if (std::isnan(d)) return std::nullopt;
        const double r = std::round(d);  // halves away from zero
        // The upper bound is excluded because 2^63 is exact as a double but one more than the
        // largest int64; the lower bound -2^63 does fit. So 2.5 gives 3, and 9223372036854775808.0
        // is refused.
        if (r < -9223372036854775808.0 || r >= 9223372036854775808.0) return std::nullopt;
        return Value::int64(static_cast<std::int64_t>(r));
      }
      if (k == Value::Kind::Enum) return Value::int64(v.as<EnumValue>().value);
      break;
    case SK::UInt128:
      if (k == Value::Kind::Int64) {
        // Without this test a negative number would wrap to a huge unsigned one.
        if (v.as_int64() < 0) return std::nullopt;
        return Value::uint128(U128::from(static_cast<int128::u128>(v.as_int64())));
      }
      if (k == Value::Kind::UInt128) return v;
      if (k == Value::Kind::Decimal) {
        const auto n = decimal::to_u128_rounded(v.as_decimal());
        if (!n) return std::nullopt;
        return Value::uint128(U128::from(*n));
      }
      break;
    case SK::Decimal:
      // Every source ends in fit_decimal with the target type. Even a decimal goes through it,
      // unlike the int64 and double cases, which return a value of their own kind as it is.
      if (k == Value::Kind::Int64) return fit_decimal(decimal::Decimal::from_i64(v.as_int64()), target);
      if (k == Value::Kind::UInt128) {
        const auto d = decimal::Decimal::from_parts(v.as<U128>().get(), 0, false);
        if (!d) return std::nullopt;
        return fit_decimal(*d, target);
      }
      if (k == Value::Kind::Decimal) return fit_decimal(v.as_decimal(), target);
      if (k == Value::Kind::Double) {
        const auto d = decimal::Decimal::from_f64_shortest(v.as_double());
        if (!d) return std::nullopt;
        return fit_decimal(*d, target);
      }
      break;
    case SK::Double:
      // Loses precision beyond 2^53: 9007199254740993 becomes 9007199254740992. The cast still
      // succeeds.
      if (k == Value::Kind::Int64) return Value::dbl(static_cast<double>(v.as_int64()));
      if (k == Value::Kind::Decimal) return Value::dbl(decimal::to_f64(v.as_decimal()));
      if (k == Value::Kind::Double) return v;
      break;
    case SK::String: {
      auto s = canonical_string(v);
      if (!s) return std::nullopt;
      return Value::string(shared_str::SharedStr(std::move(*s)));
    }
    case SK::Enum:
      // The enum name comes from the target and the number is taken over as it is; the cast to
      // int64 above gives the same number back.
      if (k == Value::Kind::Int64) return Value::enumeration(EnumValue{target.enum_name, v.as_int64()});
      if (k == Value::Kind::Enum) return v;
      break;
    default: break;
  }
  // Reached by targets without a case of their own and by pairs that no case handled. Only a value
  // already of the target's kind passes, such as a date cast to date.
  if (types::kind_eq(*from, target)) return v;
  return std::nullopt;
}

// The names must stay in the order of Kind, as its number is the index. The views point to static
// text and stay valid.
std::string_view kind_name(Value::Kind k) {
  static constexpr std::string_view kNames[] = {
      "Null",           "Boolean",  "Int64", "UInt128", "Decimal", "Double", "String",     "Date", "TimeOfDay",
      "DateTimeOffset", "Duration", "Guid",  "Binary",  "Json",    "Enum",   "Collection", "Row",  "Rows"};
  return kNames[static_cast<int>(k)];
}

// Also writes the single rows inside a rows value. Items go through write_value, so they may be
// nested; an empty row gives row().
void write_row(std::string& out, const std::vector<Value>& items) {
  out += "row(";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    write_value(out, items[i]);
  }
  out += ')';
}

// Appends to the caller's string, so nested values build one text. The prefixes and suffixes keep
// kinds apart that would look alike: 1 is an int64, 1m a decimal.
void write_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Boolean: out += v.as_bool() ? "true" : "false"; break;
    case Value::Kind::Int64: out += std::to_string(v.as_int64()); break;
    case Value::Kind::UInt128: quoted(out, "uint128", v.as<U128>().to_string()); break;
    case Value::Kind::Decimal:
      out += v.as_decimal().to_string();
      out += 'm';
      break;
    case Value::Kind::Double:
      out += format_double(v.as_double());
      out += 'd';
      break;
    case Value::Kind::String: quoted(out, "", v.as_string().view()); break;
    case Value::Kind::Date: quoted(out, "date", format_date(v.as<Date>())); break;
    case Value::Kind::TimeOfDay: quoted(out, "timeofday", format_time_of_day(v.as<TimeOfDay>())); break;
    case Value::Kind::DateTimeOffset:
      quoted(out, "datetimeoffset", format_date_time_offset(v.as<DateTimeOffset>()));
      break;
    case Value::Kind::Duration: quoted(out, "duration", format_duration(v.as<Duration>())); break;
    case Value::Kind::Guid: quoted(out, "guid", format_guid(v.as<Guid>())); break;
    case Value::Kind::Binary: {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string body;
      for (unsigned char b : *v.as_binary()) {
        // Two digits per byte with the high half first, so 0x0A gives 0a and leading zeros are
        // kept.
        body += kHex[b >> 4];
        body += kHex[b & 15];
      }
      quoted(out, "binary", body);
      break;
    }
    case Value::Kind::Json: quoted(out, "json", v.as_json().view()); break;
    case Value::Kind::Enum:
      // Type and number share one quoted body, so a quote in the type name is doubled too.
      quoted(out, "enum", v.as<EnumValue>().ty.str() + ":" + std::to_string(v.as<EnumValue>().value));
      break;
    case Value::Kind::Collection:
      out += '[';
      // The element type is written even when there are no items, giving [int64:], because nothing
      // else in the text would tell it. Each blank goes before an item, so none trails at the end.
      out += to_string(v.as_collection().element());
      out += ':';
      for (const auto& item : v.as_collection().items()) {
        out += ' ';
        write_value(out, item);
      }
      out += ']';
      break;
    case Value::Kind::Row: write_row(out, v.as_row()); break;
    case Value::Kind::Rows:
      // Two rows of one item each give rows[row(1) row(2)].
      out += "rows[";
      for (std::size_t i = 0; i < v.as_rows().size(); ++i) {
        if (i) out += ' ';
        write_row(out, v.as_rows()[i]);
      }
      out += ']';
      break;
  }
}

std::string to_string(const Value& v) {
  std::string out;
  write_value(out, v);
  return out;
}

// Writes the kind name with the payload in parentheses, and Null as the bare name. Unlike the
// literal text, a string's contents go in without any doubling of quotes, so this form is for
// people to read and not for parsing back.
std::string debug_string(const Value& v) {
  std::string out(kind_name(v.kind()));
  switch (v.kind()) {
    case Value::Kind::Null: return out;
    case Value::Kind::Decimal: return out + "(" + v.as_decimal().debug_string() + ")";
    case Value::Kind::String: return out + "(\"" + v.as_string().str() + "\")";
    case Value::Kind::Enum: return out + "(" + v.as<EnumValue>().debug_string() + ")";
    case Value::Kind::Collection: return out + "(" + v.as_collection().debug_string() + ")";
    case Value::Kind::Row:
    case Value::Kind::Rows: return out + "(" + to_string(v) + ")";
    default: {
      // Prefers the canonical text and falls back to the typed literal for a value that has none.
      const auto s = canonical_string(v);
      return out + "(" + (s ? *s : to_string(v)) + ")";
    }
  }
}

}  // namespace velid_webdata_ir::value
