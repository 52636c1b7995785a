// Decimal: the exact decimal number of the query engine, a 96-bit magnitude, a
// sign and a power-of-ten scale from 0 to 28. The scale is part of the value
// (1.5 and 1.50 differ; `cmp_value` compares numerically). Additions and
// subtractions never round; multiplication and division keep as many fractional
// digits as fit and round the rest half to even. Nothing here fails fatally.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "velid-webdata/ir/int128.h"

namespace velid_webdata_ir::decimal {

struct ParseDecimalError {
  static constexpr std::string_view message() { return "not a decimal in canonical form, or out of range"; }
  friend bool operator==(const ParseDecimalError&, const ParseDecimalError&) = default;
};

class Decimal {
 public:
  static constexpr std::uint32_t kMaxScale = 28;
  static constexpr int128::u128 kMaxMagnitude = (static_cast<int128::u128>(1) << 96) - 1;

  constexpr Decimal() = default;  // 0 at scale 0

  // None unless |mantissa| <= 2^96 - 1 and scale <= 28. A zero is never negative.
  static std::optional<Decimal> make(int128::i128 mantissa, std::uint32_t scale);
  static std::optional<Decimal> from_parts(int128::u128 magnitude, std::uint32_t scale, bool negative);
  static Decimal from_i64(std::int64_t v);
  // The canonical grammar: optional "-", digits, optionally "." and digits; exact.
  static std::expected<Decimal, ParseDecimalError> from_str(std::string_view text);
  // Through the shortest text of the double; none for NaN, infinities and
  // values that need more than 28 places or 96 bits.
  static std::optional<Decimal> from_f64_shortest(double x);

  int128::u128 magnitude() const {
    return (static_cast<int128::u128>(hi_) << 64) | (static_cast<int128::u128>(mid_) << 32) | lo_;
  }
  std::uint32_t scale() const { return (flags_ >> 16) & 0xFF; }
  bool negative() const { return (flags_ & 0x80000000u) != 0; }
  bool is_zero() const { return lo_ == 0 && mid_ == 0 && hi_ == 0; }
  int128::i128 mantissa() const {
    return negative() ? -static_cast<int128::i128>(magnitude()) : static_cast<int128::i128>(magnitude());
  }
  // The 16-byte representation: flags (scale in bits 16-23, sign in bit 31), low, middle, high.
  std::array<std::uint32_t, 4> words() const { return {flags_, lo_, mid_, hi_}; }

  std::string to_string() const;     // "1.50", "-0.5", "7"
  std::string debug_string() const;  // "Decimal(1.50)"

  // Representation equality: sign, scale and magnitude.
  friend bool operator==(const Decimal& a, const Decimal& b) = default;

  friend std::optional<Decimal> checked_add(const Decimal& a, const Decimal& b);
  friend std::optional<Decimal> checked_mul(const Decimal& a, const Decimal& b);

 private:
  std::uint64_t low64() const { return (static_cast<std::uint64_t>(mid_) << 32) | lo_; }

  static Decimal raw(int128::u128 magnitude, std::uint32_t scale, bool negative);

  std::uint32_t flags_ = 0;
  std::uint32_t lo_ = 0;
  std::uint32_t mid_ = 0;
  std::uint32_t hi_ = 0;
};

std::size_t hash_value(const Decimal& d);

std::optional<Decimal> checked_add(const Decimal& a, const Decimal& b);
std::optional<Decimal> checked_sub(const Decimal& a, const Decimal& b);
std::optional<Decimal> checked_mul(const Decimal& a, const Decimal& b);

namespace internal {
std::optional<Decimal> checked_add_general(const Decimal& a, const Decimal& b);
std::optional<Decimal> checked_mul_general(const Decimal& a, const Decimal& b);
}  // namespace internal

// The common case inline: equal scales, equal signs and magnitudes below 2^64.
inline std::optional<Decimal> checked_add(const Decimal& a, const Decimal& b) {
  if (a.flags_ == b.flags_ && (a.hi_ | b.hi_) == 0) {
    std::uint64_t sum;
    if (!__builtin_add_overflow(a.low64(), b.low64(), &sum)) {
      Decimal r;
      r.flags_ = a.flags_;
      r.lo_ = static_cast<std::uint32_t>(sum);
      r.mid_ = static_cast<std::uint32_t>(sum >> 32);
      return r;
    }
  }
  return internal::checked_add_general(a, b);
}

// The common case inline: magnitudes below 2^64 whose exact product keeps at most 28 places.
inline std::optional<Decimal> checked_mul(const Decimal& a, const Decimal& b) {
  if ((a.hi_ | b.hi_) == 0) {
    const std::uint32_t scale = ((a.flags_ >> 16) & 0xFF) + ((b.flags_ >> 16) & 0xFF);
    const int128::u128 p = static_cast<int128::u128>(a.low64()) * b.low64();
    if (scale <= Decimal::kMaxScale && p <= Decimal::kMaxMagnitude) {
      Decimal r;
      const bool neg = ((a.flags_ ^ b.flags_) & 0x80000000u) != 0 && p != 0;
      r.flags_ = (scale << 16) | (neg ? 0x80000000u : 0u);
      r.lo_ = static_cast<std::uint32_t>(p);
      r.mid_ = static_cast<std::uint32_t>(p >> 32);
      r.hi_ = static_cast<std::uint32_t>(p >> 64);
      return r;
    }
  }
  return internal::checked_mul_general(a, b);
}
std::optional<Decimal> checked_div(const Decimal& a, const Decimal& b);
std::optional<Decimal> checked_rem(const Decimal& a, const Decimal& b);

// Half away from zero to `scale` places, then padded with zeros up to it (as far
// as the magnitude allows). None when scale > 28.
std::optional<Decimal> round_to_scale(const Decimal& d, std::uint32_t scale);
std::optional<std::int64_t> to_i64_rounded(const Decimal& d);
std::optional<int128::u128> to_u128_rounded(const Decimal& d);
double to_f64(const Decimal& d);
// Digits of the integer part of |d|; 0 when that part is zero.
std::uint32_t integer_digits(const Decimal& d);
std::strong_ordering cmp_value(const Decimal& a, const Decimal& b);

// Why a value does not fit declared facets.
struct DecimalFit {
  enum class Kind : std::uint8_t { Scale, Precision };
  Kind kind = Kind::Scale;
  std::uint32_t scale = 0;     // Scale: the most decimal places allowed
  std::int64_t precision = 0;  // Precision: the most digits allowed before the point
  std::string debug_string() const;
  friend bool operator==(const DecimalFit&, const DecimalFit&) = default;
};

// Re-expresses d with the declared places without ever rounding it.
std::expected<Decimal, DecimalFit> fit_facets(const Decimal& d, std::optional<std::uint32_t> precision,
                                              std::optional<std::uint32_t> scale);

}  // namespace velid_webdata_ir::decimal
