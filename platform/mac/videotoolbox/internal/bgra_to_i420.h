// BGRA to planar 4:2:0 (BT.709, limited range) at the picture's own size,
// for the encoder's pictures. Not part of the stand-in's interface.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::mac::videotoolbox::internal {

// The three planes written: luma at the picture's size, each chroma plane
// half of it each way, rounded up.
struct I420Planes {
  std::uint8_t* y = nullptr;
  std::ptrdiff_t y_stride = 0;
  std::uint8_t* u = nullptr;
  std::ptrdiff_t u_stride = 0;
  std::uint8_t* v = nullptr;
  std::ptrdiff_t v_stride = 0;
};

// The matrix in 15-bit fixed point, as every path computes it. Luma is
// (kYb·B + kYg·G + kYr·R + 16·2¹⁵ + 2¹⁴) >> 15; each chroma sample takes
// the sums of its 2 × 2 block's B, G and R: (kUb·ΣB + kUg·ΣG + kUr·ΣR +
// 128·2¹⁷ + 2¹⁶) >> 17, and likewise V. A block cut by an odd side repeats
// its last column or row, as the encoder repeats the luma into its padding.
namespace bgra_i420_matrix {
inline constexpr int kShift = 15;
constexpr int fixed(double v) {
  // Rounded half away from zero (std::lround is not constexpr here); each
  // operand below is never negative, so + 0.5 and truncation round it.
  // NOLINTBEGIN(bugprone-incorrect-roundings)
  return v < 0 ? -static_cast<int>((-v * (1 << kShift)) + 0.5) : static_cast<int>((v * (1 << kShift)) + 0.5);
  // NOLINTEND(bugprone-incorrect-roundings)
}
inline constexpr double kKr = 0.2126, kKb = 0.0722;
inline constexpr double kLuma = 219.0 / 255, kChroma = 224.0 / 255;
inline constexpr int kYr = fixed(kKr * kLuma), kYb = fixed(kKb * kLuma);
// The three sum to white's 219 steps over black.
inline constexpr int kYg = fixed(kLuma) - kYr - kYb;
inline constexpr int kUb = fixed(kChroma / 2), kUr = fixed(-kKr * kChroma / (2 * (1 - kKb)));
inline constexpr int kVr = fixed(kChroma / 2), kVb = fixed(-kKb * kChroma / (2 * (1 - kKr)));
// Each chroma row sums to zero, so every grey is exactly 128.
inline constexpr int kUg = -kUb - kUr, kVg = -kVr - kVb;
}  // namespace bgra_i420_matrix

// Which code converts: the fastest the processor runs, the AVX2 one (the
// portable one where the processor lacks it), or the portable one every
// processor runs (the same numbers every way).
enum class ConvertPath { fastest, avx2, portable };

// Whether the processor runs a faster path than the portable one.
bool bgra_i420_vector_path_available();

// Converts rows [first, end) of a `width` × `height` BGRA picture (`src`
// its first row, `src_stride` bytes apart) into `out`: the luma rows and
// the chroma rows of their 2 × 2 blocks. `first` is even and `end` even or
// `height`, so every chroma row written is whole; a row's output depends on
// its own block's rows only, so converting the picture band by band gives
// exactly what converting it whole does. Nothing outside the rows and
// columns of the picture is read or written.
void bgra_to_i420(const std::uint8_t* src, std::ptrdiff_t src_stride, int width, int height, int first, int end,
                  const I420Planes& out, ConvertPath path = ConvertPath::fastest);

}  // namespace platform::mac::videotoolbox::internal
