// A signed duration in microseconds, with infinities. Milliseconds and
// seconds read from it are rounded to the nearest (halves away from zero).
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "googcc/native/src/api/units/unit_base.h"

namespace webrtc {

class TimeDelta final : public units_internal::RelativeUnit<TimeDelta> {
 public:
  constexpr TimeDelta() = default;

  template <typename T>
  static constexpr TimeDelta Seconds(T value) {
    return TimeDelta(FromCount(value, 1'000'000));
  }
  template <typename T>
  static constexpr TimeDelta Millis(T value) {
    return TimeDelta(FromCount(value, 1'000));
  }
  template <typename T>
  static constexpr TimeDelta Micros(T value) {
    return TimeDelta(FromCount(value, 1));
  }

  template <typename T = std::int64_t>
  constexpr T seconds() const {
    return ToCount<T>(1'000'000);
  }
  template <typename T = std::int64_t>
  constexpr T ms() const {
    return ToCount<T>(1'000);
  }
  template <typename T = std::int64_t>
  constexpr T us() const {
    return ToCount<T>(1);
  }

  constexpr TimeDelta Abs() const { return value_ < 0 ? -*this : *this; }

 private:
  friend class units_internal::UnitBase<TimeDelta>;
  friend class units_internal::RelativeUnit<TimeDelta>;
  constexpr explicit TimeDelta(std::int64_t us) : RelativeUnit(us) {}
};

// "-inf ms", "+inf ms", "0 us", then the coarsest of us / ms / s that keeps
// the value exact.
std::string ToString(TimeDelta value);

}  // namespace webrtc
