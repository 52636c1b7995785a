/*
 * Formats a byte amount as text, testing the infinities first because they are stored as extreme
 * integers.
 */
#include "googcc/native/src/api/units/data_size.h"

#include <string>

namespace webrtc {

std::string ToString(DataSize value) {
  if (value.IsPlusInfinity()) return "+inf bytes";
  if (value.IsMinusInfinity()) return "-inf bytes";
  return std::to_string(value.bytes()) + " bytes";
}

}  // namespace webrtc
