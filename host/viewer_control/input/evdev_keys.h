// Linux evdev key codes (what the viewer sends) to macOS virtual key codes.
// Modifier keys are not mapped: they travel as "mods", never as key events.
//
//   input::evdev_to_cgkeycode(30);   // 0, the A key
//   input::evdev_to_cgkeycode(42);   // none: left Shift
#pragma once

#include <cstdint>
#include <optional>

namespace tavric_host::input {

// Codes 1 to 111 may be mapped; 0 and anything above never are.
inline constexpr std::uint32_t kEvdevTableSize = 111;

std::optional<std::uint16_t> evdev_to_cgkeycode(std::uint32_t code) noexcept;

}  // namespace tavric_host::input
