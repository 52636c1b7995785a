// Posted events reaching the X display TAVRIC_X11_DISPLAY selects
// (x_desktop.h), through XTest: the pointer moved to the event's location
// (points are root pixels there), buttons pressed and released, the wheel
// turned, keys pressed by the X keycode of their key. Unset, nothing here is
// used and posted events are only recorded.
//
// Virtual key codes are taken back to the evdev codes the host made them
// from (the modifier keys too), and those are X keycodes under the server's
// evdev rules. A key event carrying a string types the characters a US
// keyboard has by their keys (with Shift where they need it), and any other
// character on a spare keycode given its keysym.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/mac/coregraphics/event.h"

namespace platform::mac::coregraphics::x_input {

// The evdev key code of a macOS virtual key code; none for a key the host
// never sends.
std::optional<std::uint16_t> evdev_of(std::uint16_t virtual_key) noexcept;

// The evdev key code and whether Shift is needed to type `c` on a US keyboard.
struct TypedKey {
  std::uint16_t evdev = 0;
  bool shift = false;
};
std::optional<TypedKey> typed_key(char16_t c) noexcept;

// Wheel pixels that make one X wheel click.
inline constexpr std::int32_t kPixelsPerClick = 50;

// Posts `event` to the selected display. An error names the display (lost,
// or without XTest); the next post tries a fresh connection.
std::expected<void, std::string> post(const Event& event);

}  // namespace platform::mac::coregraphics::x_input
