/*
 * Prints an instant through the same formatter that durations use.
 */
#include "googcc/native/src/api/units/timestamp.h"

#include <string>

namespace webrtc {
namespace units_internal {
// Defined in time_delta.cpp; this signature must match it or linking fails.
std::string MicrosToString(std::int64_t us);
}  // namespace units_internal

std::string ToString(Timestamp value) { return units_internal::MicrosToString(value.us()); }

}  // namespace webrtc
