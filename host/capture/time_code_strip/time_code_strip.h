// The time-code strip: an opt-in measurement aid that burns a frame's capture
// time into the bottom six rows of the picture, as 64 black and white blocks,
// so the capture time can be read back from the decoded picture.
//
// Columns 0-7 carry the sync pattern 10101010, columns 8-55 bits 47..0 of the
// time in µs, columns 56-63 the XOR of its six low bytes. Column k covers
// x = 2 + 3k .. 4 + 3k.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tavric_host::time_code_strip {

// `TAVRIC_TC_STRIP` is exactly "1"; read once.
bool enabled() noexcept;

std::array<std::uint8_t, 64> column_bits(std::uint64_t time_us) noexcept;

// Draw into a BGRA picture or an 8-bit luma plane. False, drawing nothing,
// when the picture is narrower than 194 pixels, lower than 6 rows, its stride
// is too small or the byte area is shorter than stride × height.
bool draw_into_bgra(std::span<std::uint8_t> pixels, std::size_t stride, std::uint32_t width, std::uint32_t height,
                    std::uint64_t time_us) noexcept;
bool draw_into_luma(std::span<std::uint8_t> luma, std::size_t stride, std::uint32_t width, std::uint32_t height,
                    std::uint64_t time_us) noexcept;

namespace testing {
// Overrides the switch while alive.
class ScopedEnabled {
 public:
  explicit ScopedEnabled(bool on);
  ~ScopedEnabled();
  ScopedEnabled(const ScopedEnabled&) = delete;
  ScopedEnabled& operator=(const ScopedEnabled&) = delete;

 private:
  std::optional<bool> previous_;
};
}  // namespace testing

}  // namespace tavric_host::time_code_strip
