#include "platform/mac/videotoolbox/internal/bgra_to_i420.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace platform::mac::videotoolbox::internal {
namespace {
namespace m = bgra_i420_matrix;

enum class Fill { random, flat, black, white, red, green, blue, ramp };

// A BGRA picture `w` × `h` whose rows lie `stride` bytes apart, held in
// exactly the bytes the last row ends at, so a read past the picture shows
// under the address checker. Spare bytes between rows hold a value no
// pixel of the flat fills has.
struct Source {
  int w, h;
  std::ptrdiff_t stride;
  std::vector<std::uint8_t> bytes;
  Source(int width, int height, std::ptrdiff_t pad, Fill fill, unsigned seed = 1)
      : w(width), h(height), stride((4 * static_cast<std::ptrdiff_t>(width)) + pad) {
    bytes.assign(static_cast<std::size_t>((stride * (h - 1)) + (4 * static_cast<std::ptrdiff_t>(w))), 0xee);
    std::mt19937 rng(seed);
    const std::uint8_t flat[3] = {static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()),
                                  static_cast<std::uint8_t>(rng())};
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        std::uint8_t* p = at(x, y);
        std::uint8_t bgr[3];
        switch (fill) {
          case Fill::random:
            for (auto& c : bgr) c = static_cast<std::uint8_t>(rng());
            break;
          case Fill::flat: std::copy(flat, flat + 3, bgr); break;
          case Fill::black: bgr[0] = bgr[1] = bgr[2] = 0; break;
          case Fill::white: bgr[0] = bgr[1] = bgr[2] = 255; break;
          case Fill::red: bgr[0] = 0, bgr[1] = 0, bgr[2] = 255; break;
          case Fill::green: bgr[0] = 0, bgr[1] = 255, bgr[2] = 0; break;
          case Fill::blue: bgr[0] = 255, bgr[1] = 0, bgr[2] = 0; break;
          case Fill::ramp:
            bgr[0] = static_cast<std::uint8_t>(x * 3 + y);
            bgr[1] = static_cast<std::uint8_t>(x + y * 5);
            bgr[2] = static_cast<std::uint8_t>(255 - x - y);
            break;
        }
        std::copy(bgr, bgr + 3, p);
        p[3] = static_cast<std::uint8_t>(fill == Fill::random ? rng() : 0xff);
      }
    }
  }
  std::uint8_t* at(int x, int y) { return bytes.data() + (y * stride) + (4 * static_cast<std::ptrdiff_t>(x)); }
};

// Planes with rows wider than the picture and a margin all round, filled
// with a marker, so any write outside the picture's samples shows.
struct Out {
  static constexpr int kMargin = 40;
  static constexpr std::uint8_t kMark = 0xa5;
  int w, h, cw, ch;
  std::ptrdiff_t ys, cs;
  std::vector<std::uint8_t> y, u, v;
  Out(int width, int height)
      : w(width),
        h(height),
        cw((width + 1) / 2),
        ch((height + 1) / 2),
        ys(width + 24),
        cs(cw + 8),
        y((static_cast<std::size_t>(ys) * h) + (std::size_t{2} * kMargin), kMark),
        u((static_cast<std::size_t>(cs) * ch) + (std::size_t{2} * kMargin), kMark),
        v((static_cast<std::size_t>(cs) * ch) + (std::size_t{2} * kMargin), kMark) {}
  I420Planes planes() { return {y.data() + kMargin, ys, u.data() + kMargin, cs, v.data() + kMargin, cs}; }
  [[nodiscard]] int sample(int plane, int x, int row) const {
    const auto& p = plane == 0 ? y : plane == 1 ? u : v;
    return p[static_cast<std::size_t>(kMargin + (row * (plane == 0 ? ys : cs)) + x)];
  }
  // Bytes outside the samples that are not the marker.
  [[nodiscard]] int stray() const {
    int n = 0;
    const auto scan = [&](const std::vector<std::uint8_t>& p, int pw, int ph, std::ptrdiff_t s) {
      for (std::size_t i = 0; i < p.size(); ++i) {
        const auto off = static_cast<std::ptrdiff_t>(i) - kMargin;
        const bool inside = off >= 0 && off < s * ph && off % s < pw;
        if (!inside && p[i] != kMark) ++n;
      }
    };
    scan(y, w, h, ys);
    scan(u, cw, ch, cs);
    scan(v, cw, ch, cs);
    return n;
  }
  [[nodiscard]] int differences(const Out& o) const {
    int n = 0;
    for (int plane = 0; plane < 3; ++plane)
      for (int r = 0; r < (plane == 0 ? h : ch); ++r)
        for (int x = 0; x < (plane == 0 ? w : cw); ++x)
          if (sample(plane, x, r) != o.sample(plane, x, r)) ++n;
    return n;
  }
};

// The fixed-point matrix written out sample by sample: a block cut by an
// odd side repeats its last column or row.
Out reference(Source& s) {
  Out o(s.w, s.h);
  auto* yp = o.y.data() + Out::kMargin;
  auto* up = o.u.data() + Out::kMargin;
  auto* vp = o.v.data() + Out::kMargin;
  for (int y = 0; y < s.h; ++y)
    for (int x = 0; x < s.w; ++x) {
      const std::uint8_t* p = s.at(x, y);
      yp[(y * o.ys) + x] = static_cast<std::uint8_t>(
          ((m::kYb * p[0]) + (m::kYg * p[1]) + (m::kYr * p[2]) + (16 << 15) + (1 << 14)) >> 15);
    }
  for (int cy = 0; cy < o.ch; ++cy)
    for (int cx = 0; cx < o.cw; ++cx) {
      int sb = 0, sg = 0, sr = 0;
      for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) {
          const std::uint8_t* p = s.at(std::min((2 * cx) + dx, s.w - 1), std::min((2 * cy) + dy, s.h - 1));
          sb += p[0], sg += p[1], sr += p[2];
        }
      up[(cy * o.cs) + cx] =
          static_cast<std::uint8_t>(((m::kUb * sb) + (m::kUg * sg) + (m::kUr * sr) + (128 << 17) + (1 << 16)) >> 17);
      vp[(cy * o.cs) + cx] =
          static_cast<std::uint8_t>(((m::kVb * sb) + (m::kVg * sg) + (m::kVr * sr) + (128 << 17) + (1 << 16)) >> 17);
    }
  return o;
}

Out converted(Source& s, ConvertPath path) {
  Out o(s.w, s.h);
  bgra_to_i420(s.bytes.data(), s.stride, s.w, s.h, 0, s.h, o.planes(), path);
  return o;
}

struct Case {
  int w, h;
  std::ptrdiff_t pad;
  Fill fill;
};

std::string name(const Case& c) {
  return std::to_string(c.w) + "x" + std::to_string(c.h) + " +" + std::to_string(c.pad) + " fill " +
         std::to_string(static_cast<int>(c.fill));
}

// Sizes on both sides of the vector path's 16 pixels, odd sides, a single
// pixel, rows padded, and whole screens.
const Case kCases[] = {
    {1, 1, 0, Fill::random},       {2, 2, 0, Fill::random},     {3, 3, 4, Fill::random},
    {15, 2, 0, Fill::random},      {16, 2, 0, Fill::random},    {17, 3, 0, Fill::random},
    {31, 5, 12, Fill::random},     {32, 4, 0, Fill::ramp},      {33, 7, 60, Fill::random},
    {64, 48, 0, Fill::flat},       {333, 199, 4, Fill::random}, {1921, 9, 8, Fill::random},
    {1920, 1080, 0, Fill::random}, {48, 6, 0, Fill::black},     {48, 6, 0, Fill::white},
    {47, 5, 0, Fill::red},         {47, 5, 0, Fill::green},     {47, 5, 0, Fill::blue},
    {64, 48, 0, Fill::random},     {334, 200, 4, Fill::random}, {8, 4, 0, Fill::random},
    {333, 200, 0, Fill::random},   {334, 199, 0, Fill::random},
};

// Every path computes the same fixed-point numbers, the vector one
// included, and writes nothing beside the picture's samples.
TEST(BgraToI420, EveryPathGivesTheFixedPointMatrixExactly) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(name(c));
    Source s(c.w, c.h, c.pad, c.fill);
    const Out want = reference(s);
    for (const ConvertPath path : {ConvertPath::fastest, ConvertPath::avx2, ConvertPath::portable}) {
      SCOPED_TRACE(path == ConvertPath::fastest ? "fastest" : path == ConvertPath::avx2 ? "avx2" : "portable");
      const Out got = converted(s, path);
      EXPECT_EQ(got.differences(want), 0);
      EXPECT_EQ(got.stray(), 0);
    }
  }
}

// The codes of black, white and the primaries are BT.709's, limited range:
// the ends of luma's and chroma's ranges.
TEST(BgraToI420, PureColoursReachTheRangeEnds) {
  struct Want {
    Fill fill;
    int y, u, v;
  };
  for (const Want& w :
       {Want{Fill::black, 16, 128, 128}, Want{Fill::white, 235, 128, 128}, Want{Fill::red, 63, 102, 240},
        Want{Fill::green, 173, 42, 26}, Want{Fill::blue, 32, 240, 118}}) {
    SCOPED_TRACE(static_cast<int>(w.fill));
    Source s(35, 5, 0, w.fill);
    const Out got = converted(s, ConvertPath::fastest);
    for (int plane = 0; plane < 3; ++plane)
      for (int r = 0; r < (plane == 0 ? got.h : got.ch); ++r)
        for (int x = 0; x < (plane == 0 ? got.w : got.cw); ++x)
          ASSERT_EQ(got.sample(plane, x, r), plane == 0   ? w.y
                                             : plane == 1 ? w.u
                                                          : w.v)
              << plane << " " << x << "," << r;
  }
}

// The library's conversion, as the encoder had it: the same matrix, range
// and chroma filter.
Out library(Source& s) {
  Out lib(s.w, s.h);
  SwsContext* ctx = sws_getContext(s.w, s.h, AV_PIX_FMT_BGRA, s.w, s.h, AV_PIX_FMT_YUV420P,
                                   SWS_AREA | SWS_FULL_CHR_H_INP, nullptr, nullptr, nullptr);
  EXPECT_NE(ctx, nullptr);
  if (ctx == nullptr) return lib;
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(ctx, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
  const std::uint8_t* src[4] = {s.bytes.data(), nullptr, nullptr, nullptr};
  const int src_stride[4] = {static_cast<int>(s.stride), 0, 0, 0};
  const I420Planes p = lib.planes();
  std::uint8_t* dst[4] = {p.y, p.u, p.v, nullptr};
  const int dst_stride[4] = {static_cast<int>(p.y_stride), static_cast<int>(p.u_stride), static_cast<int>(p.v_stride),
                             0};
  EXPECT_EQ(sws_scale(ctx, src, src_stride, 0, s.h, dst, dst_stride), s.h);
  sws_freeContext(ctx);
  return lib;
}

// `s` at even sides, its last column and row repeated: the picture the
// encoder codes for an odd one.
Source evened(Source& s) {
  Source e(s.w + (s.w % 2), s.h + (s.h % 2), 0, Fill::black);
  for (int y = 0; y < e.h; ++y)
    for (int x = 0; x < e.w; ++x) std::copy_n(s.at(std::min(x, s.w - 1), std::min(y, s.h - 1)), 4, e.at(x, y));
  return e;
}

// Against the library's conversion every luma sample is within one step.
// So is every chroma sample of the picture the encoder codes (an odd side
// repeated to even): the library's own chroma of an odd picture is a
// rescale whose samples drift off their blocks towards the far edge, which
// the repeated edge is not. A picture of one chroma row the library
// filters otherwise than a 2 × 2 mean; its chroma is held to the matrix
// above only.
TEST(BgraToI420, WithinOneStepOfTheLibrarysConversion) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(name(c));
    Source s(c.w, c.h, c.pad, c.fill);
    const Out got = converted(s, ConvertPath::fastest);
    const Out lib = library(s);
    Source even = evened(s);
    const Out lib_even = library(even);
    int worst_y = 0, worst_c = 0;
    for (int r = 0; r < got.h; ++r)
      for (int x = 0; x < got.w; ++x) worst_y = std::max(worst_y, std::abs(got.sample(0, x, r) - lib.sample(0, x, r)));
    for (int plane = 1; plane < 3 && even.h > 2; ++plane)
      for (int r = 0; r < got.ch; ++r)
        for (int x = 0; x < got.cw; ++x)
          worst_c = std::max(worst_c, std::abs(got.sample(plane, x, r) - lib_even.sample(plane, x, r)));
    EXPECT_LE(worst_y, 1);
    EXPECT_LE(worst_c, 1);
  }
}

// A picture converted band by band, in bands of any even height and a
// last one ending at an odd picture's lone row, is exactly the whole
// conversion: no band reads or writes another's rows.
TEST(BgraToI420, BandByBandIsTheWholeConversion) {
  for (const Case& c : {Case{1920, 1080, 0, Fill::random}, Case{333, 199, 4, Fill::random},
                        Case{17, 7, 0, Fill::random}, Case{1, 1, 0, Fill::random}}) {
    for (const int band : {2, 4, 16, 38}) {
      SCOPED_TRACE(name(c) + " band " + std::to_string(band));
      Source s(c.w, c.h, c.pad, c.fill);
      const Out whole = converted(s, ConvertPath::fastest);
      Out banded(c.w, c.h);
      for (int y = 0; y < c.h; y += band)
        bgra_to_i420(s.bytes.data(), s.stride, c.w, c.h, y, std::min(c.h, y + band), banded.planes());
      EXPECT_EQ(banded.differences(whole), 0);
      EXPECT_EQ(banded.stray(), 0);
    }
  }
}

}  // namespace
}  // namespace platform::mac::videotoolbox::internal
