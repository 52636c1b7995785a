// An instant on the controller session's clock, in microseconds, with
// infinities ("never" and "always"). Differences of instants are durations.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "googcc/native/src/api/units/time_delta.h"
#include "googcc/native/src/api/units/unit_base.h"

namespace webrtc {

// Derives from UnitBase rather than RelativeUnit, so adding two instants or scaling one does not
// compile. A default-constructed instant is time zero, not an infinity.
class Timestamp final : public units_internal::UnitBase<Timestamp> {
 public:
  constexpr Timestamp() = default;

  template <typename T>
  static constexpr Timestamp Seconds(T value) {
    return Timestamp(FromCount(value, 1'000'000));
  }
  // Millis(5) stores 5000. An integer count whose product leaves the 64-bit range becomes the
  // infinity of its sign.
  template <typename T>
  static constexpr Timestamp Millis(T value) {
    return Timestamp(FromCount(value, 1'000));
  }
  template <typename T>
  static constexpr Timestamp Micros(T value) {
    return Timestamp(FromCount(value, 1));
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

  // AddRaw lets an infinite instant win over any duration and saturates finite overflow.
  friend constexpr Timestamp operator+(Timestamp t, TimeDelta d) {
    return Timestamp(units_internal::AddRaw(t.value_, d.raw()));
  }
  friend constexpr Timestamp operator+(TimeDelta d, Timestamp t) { return t + d; }
  friend constexpr Timestamp operator-(Timestamp t, TimeDelta d) {
    return Timestamp(units_internal::SubRaw(t.value_, d.raw()));
  }
  // The raw difference already follows the infinity rules, and Micros passes its extremes through
  // unchanged. Two equal infinite instants therefore differ by an infinity, not by zero: plus
  // infinity minus itself is plus infinity.
  friend constexpr TimeDelta operator-(Timestamp a, Timestamp b) {
    return TimeDelta::Micros(units_internal::SubRaw(a.value_, b.value_));
  }
  constexpr Timestamp& operator+=(TimeDelta d) { return *this = *this + d; }
  constexpr Timestamp& operator-=(TimeDelta d) { return *this = *this - d; }

 private:
  friend class units_internal::UnitBase<Timestamp>;
  // Takes raw microseconds; private so that outside callers have to name a unit.
  constexpr explicit Timestamp(std::int64_t us) : UnitBase(us) {}
};

// Same text form as a duration: "+inf ms", "0 us", "1500 us", "2 ms", "3 s".
std::string ToString(Timestamp value);

}  // namespace webrtc
