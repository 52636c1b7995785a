/*
 * Converts between rates, sizes and durations in integer arithmetic, and formats rates as text.
 * Each operator settles infinite and zero operands first, then computes in 128 bits and saturates
 * to an infinity before narrowing to 64 bits. That order matters because infinities are sentinel
 * raw values that must not enter the arithmetic as ordinary numbers.
 */
#include "googcc/native/src/api/units/data_rate.h"

#include <string>

namespace webrtc {
namespace {

// -Wpedantic knows no 128-bit integer; the extension marker keeps it quiet.
__extension__ using Int128 = __int128;

constexpr Int128 kMicrosPerSecond = 1'000'000;

// Sign of a raw value as -1, 0 or 1.
int Sign(std::int64_t v) { return (v > 0) - (v < 0); }

}  // namespace

DataSize operator*(DataRate rate, TimeDelta duration) {
  if (rate.IsInfinite() || duration.IsInfinite()) {
    // The product of signs gives the direction of the infinity, and a zero operand wins: infinity
    // times zero is zero.
    const int sign = Sign(rate.raw()) * Sign(duration.raw());
    if (sign == 0) return DataSize::Zero();
    return sign > 0 ? DataSize::PlusInfinity() : DataSize::MinusInfinity();
  }
  // 128-bit intermediate: a multi-gigabit rate over hours still fits.
  const Int128 product = static_cast<Int128>(rate.bps()) * duration.us();
  // The product is in bit-microseconds, so 8,000,000 make one byte, and adding half of that rounds
  // to nearest. For example, 100 bps for 120 ms gives 12,000,000, or 1.5 bytes, which becomes
  // 16,000,000 / 8,000,000 = 2.
  const Int128 bytes = (product + 4'000'000) / 8'000'000;
  if (bytes >= units_internal::kPlusInfinityValue) return DataSize::PlusInfinity();
  if (bytes <= units_internal::kMinusInfinityValue) return DataSize::MinusInfinity();
  return DataSize::Bytes(static_cast<std::int64_t>(bytes));
}

DataRate operator/(DataSize size, TimeDelta duration) {
  if (size.IsInfinite() || duration.IsZero()) {
    // A zero duration counts as positive, so a positive size over no time is plus infinity while
    // zero over zero is zero. This branch also keeps the division below from dividing by zero.
    const int sign = Sign(size.raw()) * (duration.IsZero() ? 1 : Sign(duration.raw()));
    if (sign == 0) return DataRate::Zero();
    return sign > 0 ? DataRate::PlusInfinity() : DataRate::MinusInfinity();
  }
  if (duration.IsInfinite()) return DataRate::Zero();
  // Integer division truncates here, unlike the rounding in the multiplication: 1 byte over 3 s is
  // 8,000,000 / 3,000,000 = 2 bps.
  const Int128 bps = static_cast<Int128>(size.bytes()) * 8 * kMicrosPerSecond / duration.us();
  if (bps >= units_internal::kPlusInfinityValue) return DataRate::PlusInfinity();
  if (bps <= units_internal::kMinusInfinityValue) return DataRate::MinusInfinity();
  return DataRate::BitsPerSec(static_cast<std::int64_t>(bps));
}

TimeDelta operator/(DataSize size, DataRate rate) {
  if (size.IsInfinite() || rate.IsZero()) {
    const int sign = Sign(size.raw()) * (rate.IsZero() ? 1 : Sign(rate.raw()));
    if (sign == 0) return TimeDelta::Zero();
    return sign > 0 ? TimeDelta::PlusInfinity() : TimeDelta::MinusInfinity();
  }
  if (rate.IsInfinite()) return TimeDelta::Zero();
  // Multiplying before dividing keeps microsecond precision: 1,200 bytes at 1,000,000 bps is 9,600
  // bits, hence 9,600 us.
  const Int128 us = static_cast<Int128>(size.bytes()) * 8 * kMicrosPerSecond / rate.bps();
  if (us >= units_internal::kPlusInfinityValue) return TimeDelta::PlusInfinity();
  if (us <= units_internal::kMinusInfinityValue) return TimeDelta::MinusInfinity();
  return TimeDelta::Micros(static_cast<std::int64_t>(us));
}

std::string ToString(DataRate value) {
  if (value.IsPlusInfinity()) return "+inf bps";
  if (value.IsMinusInfinity()) return "-inf bps";
  // Uses kbps only when nothing is lost: 2000 prints as "2 kbps", 1500 as "1500 bps" and zero as
  // "0 bps".
  if (value.bps() == 0 || value.bps() % 1000 != 0) return std::to_string(value.bps()) + " bps";
  return std::to_string(value.bps() / 1000) + " kbps";
}

}  // namespace webrtc
