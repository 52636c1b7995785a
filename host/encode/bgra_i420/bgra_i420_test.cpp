/*
 * Tests the converter against three kinds of truth: reference files made with FFmpeg, known values
 * for plain colours, and its own output for the same pixels under another layout or split into
 * regions. Refusals are checked by filling the planes with 7 beforehand; luma and chroma results
 * never fall below 16, so a single written sample would show. Tests that count log events install
 * a recording receiver globally and reset it at the end.
 */
#include "host/encode/bgra_i420/bgra_i420.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "platform/log/formatted_receiver.h"
#include "platform/log/receiver.h"

namespace tavric_host::bgra_i420 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A missing file marks the test as failed but still returns, with empty bytes, since a fatal
// assertion cannot be used in a function that returns a value. The size assertions in the caller
// then stop the test.
Bytes read_file(const std::string& name) {
  std::ifstream in(std::string(TAVRIC_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Planes of exactly the size to_i420 demands for even dimensions. v takes its length from u, so u
// has to stay declared before it.
struct I420 {
  Bytes y, u, v;
  I420(std::uint32_t w, std::uint32_t h, std::uint8_t fill = 0)
      : y(std::size_t{w} * h, fill), u(std::size_t{w / 2} * (h / 2), fill), v(u.size(), fill) {}
};

// A synthetic BGRA frame with every row `stride` bytes long.
Bytes pattern(std::uint32_t w, std::uint32_t h, std::size_t stride, int seed) {
  Bytes out(stride * h, 0xEE);  // padding bytes must never reach the output
  // The standard fixes this generator's sequence, so a seed gives the same frame on every
  // platform.
  std::minstd_rand random(static_cast<std::minstd_rand::result_type>(seed));
  for (std::uint32_t y = 0; y < h; ++y) {
    // Only the 4 * w pixel bytes are random; the rest of each row keeps the filler.
    for (std::uint32_t x = 0; x < 4 * w; ++x) out[y * stride + x] = static_cast<std::uint8_t>(random());
  }
  return out;
}

// Largest absolute difference between two planes. The bytes are promoted to int before
// subtracting, so the sign is not lost. Differing lengths fail the test, and only the common part
// is compared.
int max_diff(const Bytes& a, const Bytes& b) {
  EXPECT_EQ(a.size(), b.size());
  int d = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) d = std::max(d, std::abs(a[i] - b[i]));
  return d;
}

// Keeps the text of each event, message and fields together, so a test can count events and search
// them.
class RecordingReceiver final : public platform::log::Receiver {
 public:
  void on_event(const platform::log::Event& event) noexcept override {
    std::string payload;
    platform::log::append_payload(payload, event.message, event.fields);
    lines.push_back(payload);
  }
  std::vector<std::string> lines;
};

// FFmpeg's BT.709 limited-range conversion of the same frames (see
// testdata/make_fixtures.sh) agrees within one code value everywhere.
TEST(BgraI420, MatchesFfmpegWithinOne) {
  struct Size {
    std::uint32_t w, h;
  };
  // The sizes also form the fixture names, so a new entry needs both a .bgra and a .ffmpeg.yuv
  // file. All are even, as to_i420 requires.
  for (const auto& s : std::vector<Size>{{64, 36}, {130, 74}, {66, 38}, {34, 18}, {8, 8}, {4, 4}}) {
    const std::string stem = "frame_" + std::to_string(s.w) + "x" + std::to_string(s.h);
    SCOPED_TRACE(stem);
    const Bytes bgra = read_file(stem + ".bgra");
    const Bytes ref = read_file(stem + ".ffmpeg.yuv");
    ASSERT_EQ(bgra.size(), std::size_t{4} * s.w * s.h);
    // The reference holds the Y, U and V planes back to back. For 64 × 36 that is 2304 + 576 + 576
    // bytes, and the slices below cut it at these offsets.
    const std::size_t ys = std::size_t{s.w} * s.h, cs = std::size_t{s.w / 2} * (s.h / 2);
    ASSERT_EQ(ref.size(), ys + 2 * cs);

    I420 out(s.w, s.h);
    to_i420(ChannelOrder::Bgra, bgra, std::size_t{4} * s.w, s.w, s.h, out.y, out.u, out.v);
    EXPECT_LE(max_diff(out.y, Bytes(ref.begin(), ref.begin() + ys)), 1);
    EXPECT_LE(max_diff(out.u, Bytes(ref.begin() + ys, ref.begin() + ys + cs)), 1);
    EXPECT_LE(max_diff(out.v, Bytes(ref.begin() + ys + cs, ref.end())), 1);

    // The same pixels as RGBA (and RGBX) convert identically.
    Bytes rgba = bgra;
    // Exchanges bytes 0 and 2 of each pixel, turning B, G, R into R, G, B and leaving the fourth
    // byte in place.
    for (std::size_t i = 0; i < rgba.size(); i += 4) std::swap(rgba[i], rgba[i + 2]);
    for (ChannelOrder order : {ChannelOrder::Rgba, ChannelOrder::Rgbx}) {
      I420 other(s.w, s.h);
      to_i420(order, rgba, std::size_t{4} * s.w, s.w, s.h, other.y, other.u, other.v);
      // Exact equality, unlike the FFmpeg comparison: the same sums are formed from the same
      // samples, only read from other offsets.
      EXPECT_EQ(other.y, out.y);
      EXPECT_EQ(other.u, out.u);
      EXPECT_EQ(other.v, out.v);
    }
  }
}

TEST(BgraI420, LimitedRangeEndpoints) {
  struct Case {
    std::uint8_t b, g, r;
    std::uint8_t y, u, v;
  };
  // Black and white pin the ends of luma, red and blue the upper end of V and U. For red, luma is
  // 5983 * 255 / 32768 = 46.6 above 16, which rounds to 63.
  for (const auto& c : std::vector<Case>{{0, 0, 0, 16, 128, 128},
                                         {255, 255, 255, 235, 128, 128},
                                         {128, 128, 128, 126, 128, 128},
                                         {0, 0, 255, 63, 102, 240},
                                         {255, 0, 0, 32, 240, 118}}) {
    // Four equal pixels, so the chroma average is the colour itself. The fourth byte is 0 and must
    // not darken the result.
    const Bytes px = {c.b, c.g, c.r, 0, c.b, c.g, c.r, 0, c.b, c.g, c.r, 0, c.b, c.g, c.r, 0};
    I420 out(2, 2);
    to_i420(ChannelOrder::Bgra, px, 8, 2, 2, out.y, out.u, out.v);
    EXPECT_EQ(out.y[0], c.y) << int{c.r} << "," << int{c.g} << "," << int{c.b};
    EXPECT_EQ(out.u[0], c.u) << int{c.r} << "," << int{c.g} << "," << int{c.b};
    EXPECT_EQ(out.v[0], c.v) << int{c.r} << "," << int{c.g} << "," << int{c.b};
  }
}

// A source whose last row ends right after its pixels converts exactly like
// one with a full last stride, and row padding never reaches the output.
TEST(BgraI420, ShortLastRowAndPadding) {
  const std::uint32_t w = 30, h = 10;
  // Rows of 120 bytes sit 144 apart, so the full buffer has 1440 bytes and the shortened one 9 *
  // 144 + 120 = 1416.
  const std::size_t row = std::size_t{4} * w, stride = row + 24;
  const Bytes full = pattern(w, h, stride, 3);
  const Bytes shorter(full.begin(), full.begin() + static_cast<std::ptrdiff_t>((h - 1) * stride + row));
  Bytes tight;
  for (std::uint32_t y = 0; y < h; ++y) {
    // Copies the pixel bytes alone, giving the same image without padding.
    const auto pixels = std::span(full).subspan(y * stride, row);
    tight.insert(tight.end(), pixels.begin(), pixels.end());
  }
  I420 a(w, h), b(w, h), c(w, h);
  to_i420(ChannelOrder::Bgra, full, stride, w, h, a.y, a.u, a.v);
  to_i420(ChannelOrder::Bgra, shorter, stride, w, h, b.y, b.u, b.v);
  to_i420(ChannelOrder::Bgra, tight, row, w, h, c.y, c.u, c.v);
  // a against b covers the short last row; a against c covers the padding, as only a has filler
  // between its rows.
  EXPECT_EQ(a.y, b.y);
  EXPECT_EQ(a.u, b.u);
  EXPECT_EQ(a.v, b.v);
  EXPECT_EQ(a.y, c.y);
  EXPECT_EQ(a.u, c.u);
  EXPECT_EQ(a.v, c.v);
}

TEST(BgraI420, MisSizedBuffersAreLoggedAndLeftUntouched) {
  auto log = std::make_shared<RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  const std::uint32_t w = 8, h = 4;
  // For 8 × 4 pixels: 32 bytes per source row, 32 luma samples and 8 samples in each chroma plane.
  const std::size_t row = std::size_t{4} * w, ys = std::size_t{w} * h;
  const Bytes src = pattern(w, h, row, 1);
  struct Case {
    const char* name;
    std::size_t src_len, stride, y_len, uv_len;
    std::uint32_t w, h;
  };
  // Each case breaks a single condition and leaves the others satisfied. One missing source byte
  // gives (127 - 32) / 3 = 31, below the stride of 32. Height 3 fits every buffer and is refused
  // for being odd alone.
  for (const auto& c : std::vector<Case>{
           {"Y plane one byte short", src.size(), row, ys - 1, 8, w, h},
           {"U plane short", src.size(), row, ys, 7, w, h},
           {"source one byte short", src.size() - 1, row, ys, 8, w, h},
           {"stride below the row", src.size(), row - 4, ys, 8, w, h},
           {"zero width", src.size(), row, ys, 8, 0, h},
           {"odd height", src.size(), row, ys, 8, w, h - 1},
       }) {
    Bytes y(c.y_len, 7), u(c.uv_len, 7), v(8, 7);
    // The receiver is shared by all cases, so the count has to start from zero each time.
    log->lines.clear();
    to_i420(ChannelOrder::Bgra, std::span(src).first(c.src_len), c.stride, c.w, c.h, y, u, v);
    EXPECT_EQ(y, Bytes(c.y_len, 7)) << c.name;
    EXPECT_EQ(u, Bytes(c.uv_len, 7)) << c.name;
    // Fatal, because the next line indexes the first entry.
    ASSERT_EQ(log->lines.size(), 1u) << c.name;
    EXPECT_NE(log->lines[0].find("to_i420: mis-sized buffers; frame not converted"), std::string::npos);
  }
  platform::log::testing::reset_global();
}

// The source must hold 4·w + (h − 1)·stride bytes. A stride near the top of
// size_t wraps that sum into a small number, which must not let a one-row
// buffer through (the conversion would then read whole strides past it).
TEST(BgraI420, HugeStridesCannotWrapTheSourceCheck) {
  auto log = std::make_shared<RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  const std::uint32_t w = 2;
  struct Case {
    const char* name;
    std::uint32_t h;
    std::size_t src_len, stride;
    bool converted;
  };
  // The first four strides would pass a plain sum check or come close to it; the division rejects
  // them. The later cases bracket the exact limit from both sides, and their strides need not be
  // multiples of 4, as rows are addressed in bytes.
  for (const auto& c : std::vector<Case>{
           {"stride SIZE_MAX over one row (the sum wraps to 7)", 2, 8, kMax, false},
           {"stride SIZE_MAX - 7 (the sum wraps to 0)", 2, 8, kMax - 7, false},
           {"stride SIZE_MAX - 8 (the sum is SIZE_MAX)", 2, 8, kMax - 8, false},
           {"three strides of 2^64/3 + 1 (the sum wraps to 10)", 4, 16, 0x5555'5555'5555'5556u, false},
           {"stride 2^32 (above u32)", 2, 16, std::size_t{1} << 32, false},
           {"stride one byte short of the source", 2, 20, 11, true},
           {"stride ending exactly at the source's end", 2, 20, 12, true},
           {"stride one byte past the source's end", 2, 20, 13, false},
           {"three strides ending exactly at the end", 4, 44, 12, true},
           {"three strides one byte past the end", 4, 44, 13, false},
       }) {
    SCOPED_TRACE(c.name);
    // With every byte equal, the expected output does not depend on where rows start. The cases
    // therefore test whether a stride is accepted, not how rows are addressed.
    const Bytes src(c.src_len, 0xFF);  // white: Y 235, U and V 128
    // The frame is two pixels wide, so each chroma row has one sample.
    const std::size_t ys = std::size_t{w} * c.h, cs = c.h / 2;
    const Bytes white_y(ys, 235), white_uv(cs, 128), untouched_y(ys, 7), untouched_uv(cs, 7);

    I420 whole(w, c.h, 7);
    log->lines.clear();
    to_i420(ChannelOrder::Bgra, src, c.stride, w, c.h, whole.y, whole.u, whole.v);
    EXPECT_EQ(whole.y, c.converted ? white_y : untouched_y);
    EXPECT_EQ(whole.u, c.converted ? white_uv : untouched_uv);
    EXPECT_EQ(whole.v, c.converted ? white_uv : untouched_uv);
    EXPECT_EQ(log->lines.size(), c.converted ? 0u : 1u);

    I420 regions(w, c.h, 7);
    // Damage covering the whole frame makes the region path convert everything, so both entry
    // points must agree on each stride.
    const std::vector<DamageRect> damage{{0, 0, w, c.h}};
    to_i420_regions(ChannelOrder::Bgra, src, c.stride, w, c.h, regions.y, regions.u, regions.v, damage);
    EXPECT_EQ(regions.y, c.converted ? white_y : untouched_y);
    EXPECT_EQ(regions.u, c.converted ? white_uv : untouched_uv);
  }
  platform::log::testing::reset_global();
}

TEST(BgraI420, UnionDamage) {
  using R = DamageRect;
  struct Case {
    const char* name;
    std::vector<R> in;
    std::vector<R> out;
  };
  // Traced for the 10 × 10 frame: {9, 9, 5, 5} ends at 14, is clamped to 10 and starts at 8 after
  // rounding down, leaving 2 × 2. In the propagation case the third rectangle becomes 0..8 and
  // joins the first, which then overlaps the second, yet both remain.
  for (const auto& c : std::vector<Case>{
           {"aligned outwards", {{1, 1, 3, 3}}, {{0, 0, 4, 4}}},
           {"clamped at the edge", {{9, 9, 5, 5}}, {{8, 8, 2, 2}}},
           {"outside", {{10, 0, 4, 4}}, {}},
           {"empty in one direction", {{2, 2, 4, 0}}, {}},
           {"overlapping merge", {{0, 0, 4, 4}, {2, 2, 4, 4}}, {{0, 0, 6, 6}}},
           {"touching stay apart", {{0, 0, 4, 4}, {4, 0, 4, 4}}, {{0, 0, 4, 4}, {4, 0, 4, 4}}},
           {"a merge is not propagated", {{0, 0, 2, 2}, {6, 0, 2, 2}, {1, 0, 6, 2}}, {{0, 0, 8, 2}, {6, 0, 2, 2}}},
           {"saturating ends", {{4, 4, 4294967295u, 4294967295u}}, {{4, 4, 6, 6}}},
       }) {
    // Vectors are compared element by element, so the order of the regions is checked as well.
    EXPECT_EQ(union_damage(c.in, 10, 10), c.out) << c.name;
  }
}

// Converting the damaged regions of a new frame over the planes of the
// previous one gives the full conversion inside the merged regions and the
// old samples everywhere else.
TEST(BgraI420, RegionsMatchTheFullConversion) {
  const std::uint32_t w = 40, h = 24;
  const std::size_t stride = 4 * w + 8;
  // Different seeds make the frames differ, so stale and fresh samples can be told apart.
  const Bytes old_frame = pattern(w, h, stride, 5);
  const Bytes new_frame = pattern(w, h, stride, 6);
  I420 full_old(w, h), full_new(w, h);
  to_i420(ChannelOrder::Bgra, old_frame, stride, w, h, full_old.y, full_old.u, full_old.v);
  to_i420(ChannelOrder::Bgra, new_frame, stride, w, h, full_new.y, full_new.u, full_new.v);
  struct Case {
    const char* name;
    std::vector<DamageRect> damage;
  };
  for (const auto& c : std::vector<Case>{
           {"middle", {{5, 3, 7, 9}}},
           {"bottom two rows only", {{0, 22, 40, 2}}},
           {"bottom edge, taller", {{10, 15, 9, 9}}},
           {"two regions", {{0, 0, 3, 3}, {30, 10, 10, 14}}},
           {"whole frame", {{0, 0, 40, 24}}},
           {"nothing", {}},
       }) {
    SCOPED_TRACE(c.name);
    // Starts from the old frame's planes, the state an encoder would hold when a new frame
    // arrives.
    I420 out = full_old;
    to_i420_regions(ChannelOrder::Bgra, new_frame, stride, w, h, out.y, out.u, out.v, c.damage);
    // The expected area comes from union_damage, not from the raw input. Damage {5, 3, 7, 9}
    // becomes x 4..12 and y 2..12, so pixel (4, 2) must be new although it lies outside the given
    // rectangle.
    const auto regions = union_damage(c.damage, w, h);
    auto inside = [&](std::uint32_t x, std::uint32_t y) {
      for (const auto& r : regions) {
        if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) return true;
      }
      return false;
    };
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        const auto& want = inside(x, y) ? full_new : full_old;
        ASSERT_EQ(out.y[y * w + x], want.y[y * w + x]) << x << "," << y;
        // Each 2 × 2 block has one chroma sample, so it is checked once, at the block's even
        // corner. Pixel (4, 2) maps to 1 * 20 + 2 = 22.
        if (x % 2 == 0 && y % 2 == 0) {
          const std::size_t ci = (y / 2) * (w / 2) + x / 2;
          ASSERT_EQ(out.u[ci], want.u[ci]) << x << "," << y;
          ASSERT_EQ(out.v[ci], want.v[ci]) << x << "," << y;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tavric_host::bgra_i420
