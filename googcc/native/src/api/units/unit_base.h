// Shared arithmetic of the controller's unit values (rates, sizes, durations,
// instants). Each value is one signed 64-bit integer whose extremes stand for
// plus and minus infinity, so "no limit" and "never" need no separate flag.
//
// Infinities propagate through sums and differences: the first infinite
// operand decides. Finite sums that would leave the 64-bit range saturate to
// the matching infinity rather than wrapping.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace webrtc::units_internal {

inline constexpr std::int64_t kPlusInfinityValue = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t kMinusInfinityValue = std::numeric_limits<std::int64_t>::min();

// Sum of two raw values following the infinity rules.
constexpr std::int64_t AddRaw(std::int64_t a, std::int64_t b) {
  if (a == kPlusInfinityValue || a == kMinusInfinityValue) return a;
  if (b == kPlusInfinityValue || b == kMinusInfinityValue) return b;
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? kPlusInfinityValue : kMinusInfinityValue;
  return out;
}

// Difference of two raw values following the infinity rules.
constexpr std::int64_t SubRaw(std::int64_t a, std::int64_t b) {
  if (a == kPlusInfinityValue || a == kMinusInfinityValue) return a;
  if (b == kPlusInfinityValue) return kMinusInfinityValue;
  if (b == kMinusInfinityValue) return kPlusInfinityValue;
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? kPlusInfinityValue : kMinusInfinityValue;
  return out;
}

// Rounds a real value to the nearest integer, halves away from zero; values
// beyond the 64-bit range (and infinities) become the infinities, NaN zero.
inline std::int64_t RoundToRaw(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 9.2233720368547748e18) return kPlusInfinityValue;
  if (value <= -9.2233720368547748e18) return kMinusInfinityValue;
  return std::llround(value);
}

// Truncates a real value toward zero with the same range handling.
inline std::int64_t TruncateToRaw(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 9.2233720368547748e18) return kPlusInfinityValue;
  if (value <= -9.2233720368547748e18) return kMinusInfinityValue;
  return static_cast<std::int64_t>(value);
}

// Integer division rounding to the nearest, halves away from zero.
constexpr std::int64_t DivideRoundToNearest(std::int64_t value, std::int64_t divisor) {
  const std::int64_t half = divisor / 2;
  return value >= 0 ? (value + half) / divisor : (value - half) / divisor;
}

// Common operations of a unit type `Unit` (CRTP). Comparisons are plain
// integer comparisons, so plus infinity is above every finite value.
template <class Unit>
class UnitBase {
 public:
  constexpr bool IsZero() const { return value_ == 0; }
  constexpr bool IsFinite() const { return !IsInfinite(); }
  constexpr bool IsInfinite() const { return value_ == kPlusInfinityValue || value_ == kMinusInfinityValue; }
  constexpr bool IsPlusInfinity() const { return value_ == kPlusInfinityValue; }
  constexpr bool IsMinusInfinity() const { return value_ == kMinusInfinityValue; }

  static constexpr Unit Zero() { return Unit(0); }
  static constexpr Unit PlusInfinity() { return Unit(kPlusInfinityValue); }
  static constexpr Unit MinusInfinity() { return Unit(kMinusInfinityValue); }

  friend constexpr auto operator<=>(const UnitBase&, const UnitBase&) = default;
  friend constexpr bool operator==(const UnitBase&, const UnitBase&) = default;

  // The stored integer, in the unit's base unit, and back.
  constexpr std::int64_t raw() const { return value_; }
  static constexpr Unit FromRaw(std::int64_t value) { return Unit(value); }

 protected:
  constexpr UnitBase() = default;
  constexpr explicit UnitBase(std::int64_t value) : value_(value) {}

  // Base value converted to a coarser unit, rounded to the nearest (halves
  // away from zero); infinities stay infinite.
  constexpr std::int64_t ToRoundedMultiple(std::int64_t denominator) const {
    if (IsInfinite()) return value_;
    return DivideRoundToNearest(value_, denominator);
  }
  constexpr double ToFraction(double denominator) const {
    if (IsPlusInfinity()) return std::numeric_limits<double>::infinity();
    if (IsMinusInfinity()) return -std::numeric_limits<double>::infinity();
    return static_cast<double>(value_) / denominator;
  }
  // A count of a coarser unit converted to the base unit, saturating.
  static constexpr std::int64_t FromMultiple(std::int64_t count, std::int64_t factor) {
    if (count == kPlusInfinityValue || count == kMinusInfinityValue) return count;
    std::int64_t out = 0;
    if (__builtin_mul_overflow(count, factor, &out)) return count > 0 ? kPlusInfinityValue : kMinusInfinityValue;
    return out;
  }
  static std::int64_t FromFraction(double count, double factor) {
    if (std::isinf(count)) return count > 0 ? kPlusInfinityValue : kMinusInfinityValue;
    return RoundToRaw(count * factor);
  }

  // A count of `factor` base units: an integer count saturates, a
  // floating-point one is rounded to the nearest base unit.
  template <typename T>
  static constexpr std::int64_t FromCount(T count, std::int64_t factor) {
    if constexpr (std::is_floating_point_v<T>)
      return FromFraction(count, static_cast<double>(factor));
    else
      return FromMultiple(static_cast<std::int64_t>(count), factor);
  }
  // The value in units of `factor` base units: exact as floating point,
  // rounded to the nearest as an integer.
  template <typename T>
  constexpr T ToCount(std::int64_t factor) const {
    if constexpr (std::is_floating_point_v<T>)
      return static_cast<T>(ToFraction(static_cast<double>(factor)));
    else
      return static_cast<T>(ToRoundedMultiple(factor));
  }

  std::int64_t value_ = 0;
};

// Sum, difference, scaling and ratio of two values of the same unit. Used by
// the relative units (rate, size, duration); instants define their own.
template <class Unit>
class RelativeUnit : public UnitBase<Unit> {
 public:
  constexpr Unit Clamped(Unit min_value, Unit max_value) const {
    const Unit self(this->value_);
    return self < min_value ? min_value : (self > max_value ? max_value : self);
  }

  friend constexpr Unit operator+(Unit a, Unit b) { return Unit::FromRaw(AddRaw(a.raw(), b.raw())); }
  friend constexpr Unit operator-(Unit a, Unit b) { return Unit::FromRaw(SubRaw(a.raw(), b.raw())); }
  friend constexpr Unit operator-(Unit a) {
    if (a.IsPlusInfinity()) return Unit::MinusInfinity();
    if (a.IsMinusInfinity()) return Unit::PlusInfinity();
    return Unit::FromRaw(-a.raw());
  }
  constexpr Unit& operator+=(Unit other) { return static_cast<Unit&>(*this) = static_cast<Unit&>(*this) + other; }
  constexpr Unit& operator-=(Unit other) { return static_cast<Unit&>(*this) = static_cast<Unit&>(*this) - other; }

  // Ratio of two values; infinities give infinite ratios.
  friend constexpr double operator/(Unit a, Unit b) {
    auto as_double = [](Unit u) {
      if (u.IsPlusInfinity()) return std::numeric_limits<double>::infinity();
      if (u.IsMinusInfinity()) return -std::numeric_limits<double>::infinity();
      return static_cast<double>(u.raw());
    };
    return as_double(a) / as_double(b);
  }
  // Scaling by a real factor rounds to the nearest, halves away from zero.
  friend Unit operator*(Unit a, double factor) {
    if (a.IsInfinite()) return factor < 0 ? -a : a;
    return Unit::FromRaw(RoundToRaw(static_cast<double>(a.raw()) * factor));
  }
  friend Unit operator*(double factor, Unit a) { return a * factor; }
  template <typename T>
  requires std::is_integral_v<T>
  friend constexpr Unit operator*(Unit a, T factor) {
    const auto f = static_cast<std::int64_t>(factor);
    if (a.IsInfinite()) return f < 0 ? -a : a;
    std::int64_t out = 0;
    if (__builtin_mul_overflow(a.raw(), f, &out))
      return (a.raw() > 0) == (f > 0) ? Unit::PlusInfinity() : Unit::MinusInfinity();
    return Unit::FromRaw(out);
  }
  template <typename T>
  requires std::is_integral_v<T>
  friend constexpr Unit operator*(T factor, Unit a) { return a * factor; }
  friend Unit operator/(Unit a, double divisor) { return a * (1.0 / divisor); }
  // Integer division truncates toward zero.
  template <typename T>
  requires std::is_integral_v<T>
  friend constexpr Unit operator/(Unit a, T divisor) {
    const auto d = static_cast<std::int64_t>(divisor);
    if (a.IsInfinite()) return d < 0 ? -a : a;
    return Unit::FromRaw(a.raw() / d);
  }

 protected:
  using UnitBase<Unit>::UnitBase;
};

}  // namespace webrtc::units_internal
