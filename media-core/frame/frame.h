// A captured picture and its changed regions.
//
// `Frame` is what copying capture paths and the readback of a retained buffer
// hand to encoders. Its pixel buffer is shared and immutable, so cloning a
// frame or handing it to several consumers never copies pixels.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "media-core/frame/shared_bytes.h"

namespace media_core::frame {

// Byte order of one 32-bit pixel in memory.
enum class ChannelOrder : std::uint8_t {
  Bgra = 0,  // blue, green, red, alpha
  Rgbx = 1,  // red, green, blue, ignored byte
  Rgba = 2,  // red, green, blue, alpha
};

constexpr std::string_view debug_name(ChannelOrder order) noexcept {
  switch (order) {
    case ChannelOrder::Bgra: return "Bgra";
    case ChannelOrder::Rgbx: return "Rgbx";
    case ChannelOrder::Rgba: return "Rgba";
  }
  return "?";
}

// One changed rectangle in buffer pixels, origin top-left.
struct DamageRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const DamageRect&, const DamageRect&) = default;
};

struct Frame {
  ChannelOrder order = ChannelOrder::Bgra;
  // stride × height bytes; each row starts with width 4-byte pixels.
  SharedBytes pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  // When the picture was captured (the capture sample's time).
  std::chrono::steady_clock::time_point timestamp{};
  // The same moment on the wall-clock time base, µs.
  std::uint64_t capture_wallclock_us = 0;
  // Changes since the previous frame of this source; empty means unknown,
  // and consumers then treat the whole frame as changed.
  std::vector<DamageRect> damage_rects;
};

}  // namespace media_core::frame
