// The last pad state a viewer reported in its "gpad" message: buttons in the
// W3C standard mapping's bits (the triggers apart), triggers 0 to 255 and
// sticks -32768 to 32767, as the control message schema decodes them.
#pragma once

#include <cstdint>

namespace tavric_host::gamepad {

struct GpadState {
  std::uint32_t b = 0;
  std::uint8_t lt = 0;
  std::uint8_t rt = 0;
  std::int16_t lx = 0;
  std::int16_t ly = 0;
  std::int16_t rx = 0;
  std::int16_t ry = 0;
  bool operator==(const GpadState&) const = default;
};

}  // namespace tavric_host::gamepad
