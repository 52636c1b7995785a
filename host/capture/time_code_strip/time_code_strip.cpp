#include "host/capture/time_code_strip/time_code_strip.h"

#include <string_view>

#include "platform/env/env.h"

namespace tavric_host::time_code_strip {
namespace {

constexpr std::uint32_t kMinWidth = 194;
constexpr std::uint32_t kRows = 6;

constinit platform::env::Switch<bool> g_switch("TAVRIC_TC_STRIP",
                                               [](const platform::env::Value& v) { return v.bytes() == "1"; });

template <std::size_t BytesPerPixel>
bool draw(std::span<std::uint8_t> bytes, std::size_t stride, std::uint32_t width, std::uint32_t height,
          std::uint64_t time_us) noexcept {
  if (width < kMinWidth || height < kRows || stride < std::size_t{BytesPerPixel} * width ||
      bytes.size() < stride * height) {
    return false;
  }
  const auto bits = column_bits(time_us);
  for (std::uint32_t row = height - kRows; row < height; ++row) {
    std::uint8_t* line = bytes.data() + std::size_t{row} * stride;
    for (std::size_t k = 0; k < bits.size(); ++k) {
      const std::uint8_t level = bits[k] != 0 ? 255 : 0;
      for (std::size_t x = 2 + 3 * k; x < 5 + 3 * k; ++x) {
        std::uint8_t* px = line + x * BytesPerPixel;
        if constexpr (BytesPerPixel == 4) {
          px[0] = level;
          px[1] = level;
          px[2] = level;
          px[3] = 255;
        } else {
          px[0] = level;
        }
      }
    }
  }
  return true;
}

}  // namespace

bool enabled() noexcept { return g_switch.get(); }

std::array<std::uint8_t, 64> column_bits(std::uint64_t time_us) noexcept {
  std::array<std::uint8_t, 64> bits{};
  for (std::size_t k = 0; k < 8; ++k) {
    bits[k] = k % 2 == 0 ? 1 : 0;
  }
  for (std::size_t k = 0; k < 48; ++k) {
    bits[8 + k] = static_cast<std::uint8_t>((time_us >> (47 - k)) & 1U);
  }
  std::uint8_t check = 0;
  for (int byte = 0; byte < 6; ++byte) {
    check ^= static_cast<std::uint8_t>(time_us >> (8 * byte));
  }
  for (std::size_t k = 0; k < 8; ++k) {
    bits[56 + k] = static_cast<std::uint8_t>((check >> (7 - k)) & 1U);
  }
  return bits;
}

bool draw_into_bgra(std::span<std::uint8_t> pixels, std::size_t stride, std::uint32_t width, std::uint32_t height,
                    std::uint64_t time_us) noexcept {
  return draw<4>(pixels, stride, width, height, time_us);
}

bool draw_into_luma(std::span<std::uint8_t> luma, std::size_t stride, std::uint32_t width, std::uint32_t height,
                    std::uint64_t time_us) noexcept {
  return draw<1>(luma, stride, width, height, time_us);
}

namespace testing {
ScopedEnabled::ScopedEnabled(bool on) : previous_(g_switch.exchange_override(on)) {}
ScopedEnabled::~ScopedEnabled() { g_switch.exchange_override(previous_); }
}  // namespace testing

}  // namespace tavric_host::time_code_strip
