// Value: the run-time value of the query IR, the payload of literals,
// parameters and the rows that plans read and return. Copying shares texts and
// bytes and deep-copies collections and rows. Display writes the typed-literal
// text that the IR text form reads back.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velid-webdata/ir/decimal.h"
#include "velid-webdata/ir/int128.h"
#include "velid-webdata/ir/shared_str.h"
#include "velid-webdata/ir/types.h"

namespace velid_webdata_ir::value {

class Value;

// Unsigned 128-bit number as two words, high first.
struct U128 {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
  static U128 from(int128::u128 v) { return {static_cast<std::uint64_t>(v >> 64), static_cast<std::uint64_t>(v)}; }
  int128::u128 get() const { return (static_cast<int128::u128>(hi) << 64) | lo; }
  std::string to_string() const { return int128::u128_to_string(get()); }
  friend bool operator==(const U128&, const U128&) = default;
};

struct EnumValue {
  shared_str::SharedStr ty;
  std::int64_t value = 0;
  std::string debug_string() const;
  friend bool operator==(const EnumValue&, const EnumValue&) = default;
};

// A calendar date (proleptic Gregorian), held as days since 1970-01-01.
struct Date {
  std::int32_t days = 0;
  static std::optional<Date> from_ymd(std::int32_t year, std::uint32_t month, std::uint32_t day);
  void ymd(std::int32_t& year, std::uint32_t& month, std::uint32_t& day) const;
  friend bool operator==(const Date&, const Date&) = default;
};

struct TimeOfDay {
  std::uint32_t secs = 0;   // since midnight, below 86400
  std::uint32_t nanos = 0;  // below 10^9
  friend bool operator==(const TimeOfDay&, const TimeOfDay&) = default;
};

// An instant (UTC) and the offset east of UTC it was written with.
struct DateTimeOffset {
  std::int64_t utc_secs = 0;  // since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;
  std::int32_t offset = 0;  // seconds east of UTC
  friend bool operator==(const DateTimeOffset&, const DateTimeOffset&) = default;
};

// seconds + nanos / 10^9, nanos always in [0, 10^9): -0.5 s is -1 s + 5e8 ns.
struct Duration {
  std::int64_t secs = 0;
  std::int32_t nanos = 0;
  // The range of a signed 64-bit count of milliseconds, in nanoseconds.
  static constexpr int128::i128 kMaxNanos = static_cast<int128::i128>(INT64_MAX) * 1000000;
  static std::optional<Duration> from_nanos(int128::i128 total);
  int128::i128 total_nanos() const { return static_cast<int128::i128>(secs) * 1000000000 + nanos; }
  friend bool operator==(const Duration&, const Duration&) = default;
};

struct Guid {
  std::array<std::uint8_t, 16> bytes{};
  friend bool operator==(const Guid&, const Guid&) = default;
};

struct JsonText {
  shared_str::SharedStr text;
};

struct CollectionTypeError {
  std::size_t index = 0;
  types::Type actual;
  types::ScalarType expected;
  // "collection element 2 is string, expected int64"
  std::string message() const;
};

// A typed collection: every item is Null or of the element's kind.
class CollectionValue {
 public:
  static std::expected<CollectionValue, CollectionTypeError> make(types::ScalarType element, std::vector<Value> items);
  const types::ScalarType& element() const;
  const std::vector<Value>& items() const;
  std::string debug_string() const;

  // Declared here and defined where Value is complete, so that this record
  // can sit inside Value's own variant.
  CollectionValue(const CollectionValue&);
  CollectionValue(CollectionValue&&) noexcept;
  CollectionValue& operator=(const CollectionValue&);
  CollectionValue& operator=(CollectionValue&&) noexcept;
  ~CollectionValue();

 private:
  CollectionValue(types::ScalarType element, std::vector<Value> items);
  // Held apart, so that a collection takes no more room in a value than a
  // text does (rows of values stay small); a moved-from collection is empty.
  struct Body;
  std::unique_ptr<Body> body_;
};

struct RowValue {
  std::vector<Value> items;
  explicit RowValue(std::vector<Value> i);
  RowValue(const RowValue&);
  RowValue(RowValue&&) noexcept;
  RowValue& operator=(const RowValue&);
  RowValue& operator=(RowValue&&) noexcept;
  ~RowValue();
};

struct RowsValue {
  std::vector<std::vector<Value>> rows;
  explicit RowsValue(std::vector<std::vector<Value>> r);
  RowsValue(const RowsValue&);
  RowsValue(RowsValue&&) noexcept;
  RowsValue& operator=(const RowsValue&);
  RowsValue& operator=(RowsValue&&) noexcept;
  ~RowsValue();
};

class Value {
 public:
  enum class Kind : std::uint8_t {
    Null,
    Boolean,
    Int64,
    UInt128,
    Decimal,
    Double,
    String,
    Date,
    TimeOfDay,
    DateTimeOffset,
    Duration,
    Guid,
    Binary,
    Json,
    Enum,
    Collection,
    Row,
    Rows,
  };
  // Alternatives in the order of Kind.
  using Storage = std::variant<std::monostate, bool, std::int64_t, U128, velid_webdata_ir::decimal::Decimal, double,
                               shared_str::SharedStr, velid_webdata_ir::value::Date, velid_webdata_ir::value::TimeOfDay,
                               velid_webdata_ir::value::DateTimeOffset, velid_webdata_ir::value::Duration,
                               velid_webdata_ir::value::Guid, shared_str::SharedBytes, JsonText, EnumValue,
                               CollectionValue, RowValue, RowsValue>;

  Value() = default;
  static Value null() { return Value(); }
  static Value boolean(bool b) { return Value(Storage(std::in_place_index<1>, b)); }
  static Value int64(std::int64_t v) { return Value(Storage(std::in_place_index<2>, v)); }
  static Value uint128(U128 v) { return Value(Storage(std::in_place_index<3>, v)); }
  static Value decimal(velid_webdata_ir::decimal::Decimal d) { return Value(Storage(std::in_place_index<4>, d)); }
  static Value dbl(double d) { return Value(Storage(std::in_place_index<5>, d)); }
  static Value string(shared_str::SharedStr s) { return Value(Storage(std::in_place_index<6>, std::move(s))); }
  static Value date(velid_webdata_ir::value::Date d) { return Value(Storage(std::in_place_index<7>, d)); }
  static Value time_of_day(velid_webdata_ir::value::TimeOfDay t) { return Value(Storage(std::in_place_index<8>, t)); }
  static Value date_time_offset(velid_webdata_ir::value::DateTimeOffset t) {
    return Value(Storage(std::in_place_index<9>, t));
  }
  static Value duration(velid_webdata_ir::value::Duration d) { return Value(Storage(std::in_place_index<10>, d)); }
  static Value guid(velid_webdata_ir::value::Guid g) { return Value(Storage(std::in_place_index<11>, g)); }
  static Value binary(std::basic_string<unsigned char> bytes);
  static Value binary_shared(shared_str::SharedBytes bytes) {
    return Value(Storage(std::in_place_index<12>, std::move(bytes)));
  }
  // None unless the text is exactly one well-formed JSON value (white space around it allowed).
  static std::optional<Value> json(std::string_view text);
  static std::optional<Value> json(shared_str::SharedStr text);
  static std::optional<Value> json(const char* text) { return json(std::string_view(text)); }
  static Value enumeration(EnumValue e) { return Value(Storage(std::in_place_index<14>, std::move(e))); }
  static Value collection(CollectionValue c) { return Value(Storage(std::in_place_index<15>, std::move(c))); }
  static Value row(std::vector<Value> items) {
    return Value(Storage(std::in_place_index<16>, RowValue{std::move(items)}));
  }
  static Value rows(std::vector<std::vector<Value>> rows) {
    return Value(Storage(std::in_place_index<17>, RowsValue{std::move(rows)}));
  }

  Kind kind() const { return static_cast<Kind>(storage_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  const Storage& storage() const { return storage_; }
  template <class T>
  const T& as() const {
    return std::get<T>(storage_);
  }

  bool as_bool() const { return std::get<1>(storage_); }
  std::int64_t as_int64() const { return std::get<2>(storage_); }
  const velid_webdata_ir::decimal::Decimal& as_decimal() const { return std::get<4>(storage_); }
  double as_double() const { return std::get<5>(storage_); }
  const shared_str::SharedStr& as_string() const { return std::get<6>(storage_); }
  const shared_str::SharedBytes& as_binary() const { return std::get<12>(storage_); }
  const shared_str::SharedStr& as_json() const { return std::get<13>(storage_).text; }
  const CollectionValue& as_collection() const { return std::get<15>(storage_); }
  const std::vector<Value>& as_row() const { return std::get<16>(storage_).items; }
  const std::vector<std::vector<Value>>& as_rows() const { return std::get<17>(storage_).rows; }

  friend bool operator==(const Value& a, const Value& b);

 private:
  explicit Value(Storage s) : storage_(std::move(s)) {}
  Storage storage_;
};

// A list of n equal values.
std::vector<Value> repeat(const Value& v, std::size_t n);

types::Type type_of(const Value& v);
std::optional<Value> cast(const Value& v, const types::Type& target);
std::optional<Value> cast_scalar(const Value& v, const types::ScalarType& target);

// Hashing agrees with ==; for in-memory tables only, not stable across runs.
std::size_t hash_value(const Value& v);
struct ValueHash {
  std::size_t operator()(const Value& v) const { return hash_value(v); }
};

// The typed-literal text: 1.50m, 'it''s', date'2024-01-31', [int64: 1 null 3].
std::string to_string(const Value& v);
void write_value(std::string& out, const Value& v);
// "row(" items separated by blanks ")".
void write_row(std::string& out, const std::vector<Value>& items);
std::string debug_string(const Value& v);
std::string_view kind_name(Value::Kind k);

}  // namespace velid_webdata_ir::value
