#include "googcc/native/src/api/units/time_delta.h"

#include <string>

namespace webrtc {
namespace units_internal {

// Shared by durations and instants: the two print alike.
std::string MicrosToString(std::int64_t us) {
  if (us == kPlusInfinityValue) return "+inf ms";
  if (us == kMinusInfinityValue) return "-inf ms";
  if (us == 0 || us % 1000 != 0) return std::to_string(us) + " us";
  const std::int64_t ms = us / 1000;
  if (ms % 1000 != 0) return std::to_string(ms) + " ms";
  return std::to_string(ms / 1000) + " s";
}

}  // namespace units_internal

std::string ToString(TimeDelta value) { return units_internal::MicrosToString(value.us()); }

}  // namespace webrtc
