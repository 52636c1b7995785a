// A data rate in bits per second, with infinities, and its products with
// sizes and durations:
//   rate x duration = bytes, rounded to the nearest:
//     (bps x us + 4,000,000) / 8,000,000
//   size / duration = rate and size / rate = duration (truncated toward zero).
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "googcc/native/src/api/units/data_size.h"
#include "googcc/native/src/api/units/time_delta.h"
#include "googcc/native/src/api/units/unit_base.h"

namespace webrtc {

class DataRate final : public units_internal::RelativeUnit<DataRate> {
 public:
  constexpr DataRate() = default;

  template <typename T>
  static constexpr DataRate BitsPerSec(T value) {
    return DataRate(FromCount(value, 1));
  }
  template <typename T>
  static constexpr DataRate BytesPerSec(T value) {
    return DataRate(FromCount(value, 8));
  }
  template <typename T>
  static constexpr DataRate KilobitsPerSec(T value) {
    return DataRate(FromCount(value, 1'000));
  }
  static constexpr DataRate Infinity() { return PlusInfinity(); }

  template <typename T = std::int64_t>
  constexpr T bps() const {
    return ToCount<T>(1);
  }
  // Kilobits per second; the integer form rounds to the nearest.
  template <typename T = std::int64_t>
  constexpr T kbps() const {
    return ToCount<T>(1'000);
  }

 private:
  friend class units_internal::UnitBase<DataRate>;
  friend class units_internal::RelativeUnit<DataRate>;
  constexpr explicit DataRate(std::int64_t bps) : RelativeUnit(bps) {}
};

// Bytes sent at `rate` during `duration`, rounded to the nearest byte. An
// infinite operand gives an infinite size of the product's sign.
DataSize operator*(DataRate rate, TimeDelta duration);
inline DataSize operator*(TimeDelta duration, DataRate rate) { return rate * duration; }
// Rate that carries `size` in `duration`; zero or infinite durations give
// infinite or zero rates rather than faulting.
DataRate operator/(DataSize size, TimeDelta duration);
// Time needed to carry `size` at `rate`.
TimeDelta operator/(DataSize size, DataRate rate);

// "-inf bps", "+inf bps", "0 bps", "<n> bps" or, for whole kilobits, "<n> kbps".
std::string ToString(DataRate value);

}  // namespace webrtc
