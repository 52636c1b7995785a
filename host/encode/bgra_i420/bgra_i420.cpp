/*
 * Converts 32-bit BGRA or RGBA pixels to planar I420 with fixed-point integer arithmetic. The
 * channel order picks one of two instantiations of a row-pair loop, which writes two luma rows and
 * one chroma row per pass. Two checked entry points sit on top of the unchecked block converter:
 * one passes it the whole frame, the other offsets the source and plane pointers to each merged
 * damage region. Both validate sizes first, because nothing below them does. No state is kept
 * between calls.
 */
#include "host/encode/bgra_i420/bgra_i420.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "platform/log/log.h"

namespace tavric_host::bgra_i420 {
namespace {

constexpr std::string_view kTarget = "tavric_host::bgra_i420";

// BT.709 limited range in 1/32768 units. The chroma rows sum to 0 so grey
// stays exactly at 128.
constexpr int kYR = 5983, kYG = 20127, kYB = 2032;
// The largest weight sets the chroma range: 14392 * 255 / 32768 is just under 112, so after the
// 128 offset and rounding the results stay within 16..240 and need no clamp.
constexpr int kUR = -3298, kUG = -11094, kUB = 14392;
constexpr int kVR = 14392, kVG = -13072, kVB = -1320;
constexpr int kShift = 15;

inline std::uint8_t luma(int r, int g, int b) {
  // The last term is half a unit, so the shift rounds to nearest. The weights add up to 28142, so
  // white gives 28142 * 255 / 32768 = 219 above the offset of 16, which is 235.
  return static_cast<std::uint8_t>((kYR * r + kYG * g + kYB * b + (16 << kShift) + (1 << (kShift - 1))) >> kShift);
}

// r, g and b are sums of four samples.
inline std::uint8_t chroma(int cr, int cg, int cb, int r, int g, int b) {
  // Two extra bits divide the four-sample sum by four in the same shift, so rounding happens once.
  // The 128 offset outweighs the most negative weighted sum, so the shifted value is never
  // negative.
  constexpr int shift = kShift + 2;
  return static_cast<std::uint8_t>((cr * r + cg * g + cb * b + (128 << shift) + (1 << (shift - 1))) >> shift);
}

// R and B byte offsets of the channel order; G is always byte 1.
template <int R, int B>
void convert_rows(const std::uint8_t* src, std::size_t src_stride, std::uint32_t width, std::uint32_t height,
                  const Planes& dst) {
  // For width 5 this is 4: the pair loop covers columns 0 to 3 and the lone-column branch handles
  // column 4, writing chroma sample 2.
  const std::uint32_t even_w = width & ~1u;
  for (std::uint32_t row = 0; row < height; row += 2) {
    const std::uint8_t* s0 = src + row * src_stride;
    // A lone last row pairs with itself.
    const std::uint8_t* s1 = row + 1 < height ? s0 + src_stride : s0;
    std::uint8_t* y0 = dst.y + row * dst.y_stride;
    // Null on a lone last row: chroma may read that row twice, but there is no second luma row in
    // the plane to write.
    std::uint8_t* y1 = row + 1 < height ? y0 + dst.y_stride : nullptr;
    std::uint8_t* u = dst.u + (row / 2) * dst.uv_stride;
    std::uint8_t* v = dst.v + (row / 2) * dst.uv_stride;

    // Luma of both rows: a plain loop the compiler vectorises.
    for (std::uint32_t x = 0; x < width; ++x) y0[x] = luma(s0[4 * x + R], s0[4 * x + 1], s0[4 * x + B]);
    if (y1 != nullptr) {
      for (std::uint32_t x = 0; x < width; ++x) y1[x] = luma(s1[4 * x + R], s1[4 * x + 1], s1[4 * x + B]);
    }
    for (std::uint32_t x = 0; x < even_w; x += 2) {
      const std::uint8_t* a = s0 + std::size_t{4} * x;
      const std::uint8_t* b = s1 + std::size_t{4} * x;
      const int r = a[R] + a[4 + R] + b[R] + b[4 + R];
      const int g = a[1] + a[5] + b[1] + b[5];
      const int bl = a[B] + a[4 + B] + b[B] + b[4 + B];
      u[x / 2] = chroma(kUR, kUG, kUB, r, g, bl);
      v[x / 2] = chroma(kVR, kVG, kVB, r, g, bl);
    }
    if (width & 1u) {  // a lone last column pairs with itself
      const std::uint8_t* a = s0 + std::size_t{4} * even_w;
      const std::uint8_t* b = s1 + std::size_t{4} * even_w;
      // Doubling the two samples makes a sum of four, which is what chroma() divides by.
      const int r = 2 * (a[R] + b[R]);
      const int g = 2 * (a[1] + b[1]);
      const int bl = 2 * (a[B] + b[B]);
      u[even_w / 2] = chroma(kUR, kUG, kUB, r, g, bl);
      v[even_w / 2] = chroma(kVR, kVG, kVB, r, g, bl);
    }
  }
}

std::string_view order_name(ChannelOrder order) { return media_core::frame::debug_name(order); }

// Whether `size` bytes hold `rows` rows `stride` bytes apart, the last one
// only `row_bytes` long: size >= row_bytes + (rows - 1) * stride, compared by
// division so that a huge stride cannot wrap the product into a small size.
bool holds_rows(std::size_t size, std::uint64_t row_bytes, std::uint64_t rows, std::uint64_t stride) {
  // Zero rows must be refused here, or rows - 1 would wrap below. The size test keeps the
  // subtraction from going negative.
  if (rows == 0 || size < row_bytes) return false;
  // One row needs no stride and would divide by zero. Rounding the quotient down does not change
  // the answer: 44 bytes with four 8-byte rows give 36 / 3 = 12, so stride 12 fits and 13 does
  // not.
  return rows == 1 || (size - row_bytes) / (rows - 1) >= stride;
}

}  // namespace

void convert(ChannelOrder order, const std::uint8_t* src, std::size_t src_stride, std::uint32_t width,
             std::uint32_t height, const Planes& dst) {
  // Every order other than Bgra is read with R in byte 0, which is how Rgbx shares the Rgba path.
  if (order == ChannelOrder::Bgra) {
    convert_rows<2, 0>(src, src_stride, width, height, dst);
  } else {
    convert_rows<0, 2>(src, src_stride, width, height, dst);
  }
}

void to_i420(ChannelOrder order, std::span<const std::uint8_t> src, std::size_t stride, std::uint32_t width,
             std::uint32_t height, std::span<std::uint8_t> y, std::span<std::uint8_t> u, std::span<std::uint8_t> v) {
  // Widened so that w * h and 4 * w cannot wrap in 32 bits.
  const std::uint64_t w = width, h = height;
  const std::uint64_t chroma_size = (w / 2) * (h / 2);
  // The last row needs only its pixels, not a whole stride.
  const bool fits = w != 0 && h != 0 && stride >= 4 * w && holds_rows(src.size(), 4 * w, h, stride) &&
                    y.size() >= w * h && u.size() >= chroma_size && v.size() >= chroma_size;
  // Odd dimensions are refused although convert() can handle them: chroma_size rounds down while
  // convert() writes a rounded-up number of samples, so the two agree only for even sizes.
  if (!fits || (width & 1u) || (height & 1u)) {
    TAVRIC_ERROR(kTarget, "to_i420: mis-sized buffers; frame not converted", {"w", width}, {"h", height},
                 {"stride", stride}, {"order", order_name(order)});
    return;
  }
  convert(order, src.data(), stride, width, height, Planes{y.data(), width, u.data(), v.data(), width / 2});
}

std::vector<DamageRect> union_damage(std::span<const DamageRect> rects, std::uint32_t width, std::uint32_t height) {
  // Pins the end of a rectangle at the maximum rather than letting it wrap. With x = 4 and width
  // 4294967295 a plain sum would be 3, in front of the start.
  auto sat_add = [](std::uint32_t a, std::uint32_t b) {
    return a > std::numeric_limits<std::uint32_t>::max() - b ? std::numeric_limits<std::uint32_t>::max() : a + b;
  };
  // The maximum is odd, and rounding it up would wrap to 0.
  auto up_even = [](std::uint32_t a) { return a == std::numeric_limits<std::uint32_t>::max() ? a : a + (a & 1u); };
  struct Box {
    std::uint32_t x0, y0, x1, y1;
  };
  std::vector<Box> out;
  for (const auto& r : rects) {
    const std::uint32_t x0 = std::min(r.x, width) & ~1u;
    const std::uint32_t y0 = std::min(r.y, height) & ~1u;
    const std::uint32_t x1 = up_even(std::min(sat_add(r.x, r.width), width));
    const std::uint32_t y1 = up_even(std::min(sat_add(r.y, r.height), height));
    // Empty in either direction: nothing to convert.
    if (x0 >= x1 || y0 >= y1) continue;
    bool merged = false;
    // The box grows in place, so the output keeps the order of the first rectangles. Since a grown
    // box is not compared with later ones, results may overlap; converting such pixels twice
    // writes the same samples again.
    for (auto& b : out) {
      // Ends are exclusive, so the strict comparisons keep 0..4 and 4..8 apart.
      if (x0 < b.x1 && b.x0 < x1 && y0 < b.y1 && b.y0 < y1) {
        b = Box{std::min(b.x0, x0), std::min(b.y0, y0), std::max(b.x1, x1), std::max(b.y1, y1)};
        merged = true;
        break;
      }
    }
    if (!merged) out.push_back(Box{x0, y0, x1, y1});
  }
  std::vector<DamageRect> result;
  result.reserve(out.size());
  for (const auto& b : out) {
    result.push_back(DamageRect{b.x0, b.y0, b.x1 > b.x0 ? b.x1 - b.x0 : 0, b.y1 > b.y0 ? b.y1 - b.y0 : 0});
  }
  return result;
}

void to_i420_regions(ChannelOrder order, std::span<const std::uint8_t> src, std::size_t stride, std::uint32_t width,
                     std::uint32_t height, std::span<std::uint8_t> y, std::span<std::uint8_t> u,
                     std::span<std::uint8_t> v, std::span<const DamageRect> damage) {
  const std::uint64_t w = width, h = height;
  const std::uint64_t chroma_size = (w / 2) * (h / 2);
  // Even dimensions matter twice here: they make the chroma size exact and keep the rounded-up
  // region ends inside the frame.
  if (w == 0 || h == 0 || (width & 1u) || (height & 1u) || stride < 4 * w || stride > UINT32_MAX ||
      !holds_rows(src.size(), 4 * w, h, stride) || y.size() < w * h || u.size() < chroma_size ||
      v.size() < chroma_size) {
    return;
  }
  for (const auto& r : union_damage(damage, width, height)) {
    // Frame dims are even, so a region aligned outwards stays inside.
    if (r.width == 0 || r.height == 0 || r.x + r.width > width || r.y + r.height > height) continue;
    // Region origins are even, so halving them lands on the first sample of a 2 × 2 block. In a
    // frame 40 wide, a region at (10, 14) starts at luma 14 * 40 + 10 = 570 and chroma 7 * 20 + 5
    // = 145.
    const Planes dst{y.data() + std::size_t{r.y} * width + r.x, width,
                     u.data() + std::size_t{r.y / 2} * (width / 2) + r.x / 2,
                     v.data() + std::size_t{r.y / 2} * (width / 2) + r.x / 2, width / 2};
    // The strides stay those of the full frame; only the start pointers and the block size shrink.
    convert(order, src.data() + std::size_t{r.y} * stride + 4 * std::size_t{r.x}, stride, r.width, r.height, dst);
  }
}

}  // namespace tavric_host::bgra_i420
