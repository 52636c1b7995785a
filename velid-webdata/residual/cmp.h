// How the in-memory evaluator orders and equates values: the semantic
// comparison behind filters (`compare`, `sem_cmp`), the total order behind
// sorting (`sort_cmp`), and the normalised keys behind every hash-based
// grouping, join, distinct set and index (`norm_key`, `NormKey`). Kinds the
// typing pass should have kept apart fail as evaluation errors, never crash.
//
//   auto t = cmp::compare(CompareOp::Eq, a, b, &coll);        // Truth
//   auto k = cmp::norm_key(v, CaseMode::Insensitive, false, false);
//   std::unordered_set<cmp::KeyList, cmp::KeyHash> seen(0, cmp::KeyHash::random());
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "velid-webdata/ir/collation.h"
#include "velid-webdata/ir/decimal.h"
#include "velid-webdata/ir/expr.h"
#include "velid-webdata/ir/int128.h"
#include "velid-webdata/ir/shared_str.h"
#include "velid-webdata/ir/value.h"
#include "velid-webdata/residual/collate.h"
#include "velid-webdata/residual/error.h"

namespace velid_webdata_residual::cmp {

enum class Ordering : std::uint8_t { Less, Equal, Greater, Unordered };

// Three-valued logic; Unknown is what the evaluator calls null.
enum class Truth : std::uint8_t { False, Unknown, True };

struct NormKey {
  struct Null {
    friend bool operator==(Null, Null) = default;
  };
  struct Bool {
    std::uint8_t value = 0;
    friend bool operator==(Bool, Bool) = default;
  };
  // Integers and decimals by exact value: trailing zeros removed, so equal
  // numbers of any scale meet.
  struct Num {
    velid_webdata_ir::int128::i128 mantissa = 0;
    std::uint32_t scale = 0;
    friend bool operator==(Num, Num) = default;
  };
  // Unsigned 128-bit values of 2^127 and more, which no Num holds.
  struct BigUnsigned {
    velid_webdata_ir::int128::u128 value = 0;
    friend bool operator==(BigUnsigned, BigUnsigned) = default;
  };
  // The double's bits, -0.0 stored as 0.0 and every NaN as one quiet NaN.
  struct Float {
    std::uint64_t bits = 0;
    friend bool operator==(Float, Float) = default;
  };
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Date {
    std::int32_t days = 0;
    friend bool operator==(Date, Date) = default;
  };
  struct Time {
    std::uint32_t secs = 0;
    std::uint32_t nanos = 0;
    friend bool operator==(Time, Time) = default;
  };
  // The instant in UTC; the offset it was written with does not count.
  struct DateTime {
    std::int32_t days = 0;
    std::uint32_t secs = 0;
    std::uint32_t nanos = 0;
    friend bool operator==(DateTime, DateTime) = default;
  };
  struct Duration {
    std::int64_t secs = 0;
    std::int32_t nanos = 0;
    friend bool operator==(Duration, Duration) = default;
  };
  struct Guid {
    std::array<std::uint8_t, 16> bytes{};
    friend bool operator==(const Guid&, const Guid&) = default;
  };
  struct Binary {
    velid_webdata_ir::shared_str::SharedBytes bytes;
    friend bool operator==(const Binary& a, const Binary& b) {
      if (a.bytes == b.bytes) return true;
      if (!a.bytes || !b.bytes) return false;
      return *a.bytes == *b.bytes;
    }
  };
  struct Enum {
    velid_webdata_ir::shared_str::SharedStr type;
    std::int64_t value = 0;
    friend bool operator==(const Enum&, const Enum&) = default;
  };

  using Storage =
      std::variant<Null, Bool, Num, BigUnsigned, Float, Text, Date, Time, DateTime, Duration, Guid, Binary, Enum>;
  Storage v;

  friend bool operator==(const NormKey&, const NormKey&) = default;
};

using KeyList = std::vector<NormKey>;

// A keyed hash of keys and key lists. Every map or set of keys takes its own
// random seed, so that colliding keys cannot be chosen ahead of time.
class KeyHash {
 public:
  explicit KeyHash(std::uint64_t k0 = 0, std::uint64_t k1 = 0) : k0_(k0), k1_(k1) {}
  // Seeds from the system's random source.
  static KeyHash random();
  std::size_t operator()(const NormKey& k) const;
  std::size_t operator()(const KeyList& ks) const;

 private:
  std::uint64_t k0_;
  std::uint64_t k1_;
};

// The operator's truth for two values. The collation is needed for strings.
std::expected<Truth, error::ExecError> compare(velid_webdata_ir::expr::CompareOp op,
                                               const velid_webdata_ir::value::Value& left,
                                               const velid_webdata_ir::value::Value& right, const collate::Coll* coll);
// Two non-null values; Unordered when a NaN takes part.
std::expected<Ordering, error::ExecError> sem_cmp(const velid_webdata_ir::value::Value& left,
                                                  const velid_webdata_ir::value::Value& right,
                                                  const collate::Coll* coll);
// As sem_cmp, but NaN sorts after every number and equals NaN: never Unordered.
std::expected<Ordering, error::ExecError> sort_cmp(const velid_webdata_ir::value::Value& left,
                                                   const velid_webdata_ir::value::Value& right,
                                                   const collate::Coll* coll);
// No key for a null or NaN unless `keep`; `double_mode` makes integers,
// decimals and doubles meet as doubles (unsigned 128-bit values stay exact).
std::expected<std::optional<NormKey>, error::ExecError> norm_key(
    const velid_webdata_ir::value::Value& v, std::optional<velid_webdata_ir::collation::CaseMode> mode,
    bool double_mode, bool keep);
// Trailing zeros of the mantissa removed while the scale is above 0.
velid_webdata_ir::decimal::Decimal normalize_decimal(const velid_webdata_ir::decimal::Decimal& d);
// The value's IR type as text, for messages: "int64", "decimal", ...
std::string type_name(const velid_webdata_ir::value::Value& v);

}  // namespace velid_webdata_residual::cmp
