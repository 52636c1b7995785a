#include "host/tc_strip/tc_strip.h"

#include <atomic>
#include <cstdlib>
#include <string_view>

namespace tavric_host::tc_strip {
namespace {

constexpr std::uint32_t kMinWidth = 194;
constexpr std::uint32_t kRows = 6;

// -1: no override.
std::atomic<int> override_state{-1};

bool from_environment() {
  const char* value = std::getenv("TAVRIC_TC_STRIP");
  return value != nullptr && std::string_view(value) == "1";
}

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

bool enabled() noexcept {
  const int forced = override_state.load(std::memory_order_relaxed);
  if (forced >= 0) {
    return forced == 1;
  }
  static const bool on = from_environment();
  return on;
}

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
ScopedEnabled::ScopedEnabled(bool on) : previous_(override_state.exchange(on ? 1 : 0)) {}
ScopedEnabled::~ScopedEnabled() { override_state.store(previous_); }
}  // namespace testing

}  // namespace tavric_host::tc_strip
