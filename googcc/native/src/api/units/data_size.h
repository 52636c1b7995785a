// An amount of data in bytes, with infinities.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "googcc/native/src/api/units/unit_base.h"

namespace webrtc {

// Arithmetic, comparison and saturation come from the base templates; this class adds the byte
// factories and readers.
class DataSize final : public units_internal::RelativeUnit<DataSize> {
 public:
  constexpr DataSize() = default;

  template <typename T>
  static constexpr DataSize Bytes(T value) {
    return DataSize(FromCount(value, 1));
  }
  static constexpr DataSize Infinity() { return PlusInfinity(); }

  template <typename T = std::int64_t>
  constexpr T bytes() const {
    return ToCount<T>(1);
  }
  // A kilobyte here is 1,000 bytes. The integer form rounds, so 1499 bytes read as 1 and 1500 as
  // 2, while kilobytes<double>() gives 1.5.
  template <typename T = std::int64_t>
  constexpr T kilobytes() const {
    return ToCount<T>(1'000);
  }

 private:
  // The base templates build results through the private constructor, so both need friendship.
  friend class units_internal::UnitBase<DataSize>;
  friend class units_internal::RelativeUnit<DataSize>;
  constexpr explicit DataSize(std::int64_t bytes) : RelativeUnit(bytes) {}
};

// "-inf bytes", "+inf bytes", else "<n> bytes".
std::string ToString(DataSize value);

}  // namespace webrtc
