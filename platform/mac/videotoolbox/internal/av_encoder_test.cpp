#include "platform/mac/videotoolbox/internal/av_encoder.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/mac/screencapturekit/bar_picture.h"

namespace platform::mac::videotoolbox::internal {
namespace {
namespace cv = corevideo;
namespace sck = screencapturekit;

// A BGRA buffer `w` × `h` with `pad` spare bytes at the end of each row
// (filled with a value no pixel has, so reading them shows). `blocks`: the
// colour changes every 8 pixels each way, else from pixel to pixel.
cv::PixelBufferHandle pattern(std::uint32_t w, std::uint32_t h, std::size_t pad, bool blocks) {
  auto pb = cv::make(w, h, cv::kPixelFormat32BGRA, {.bytes_per_row = 4 * std::size_t{w} + pad, .surface_backed = true});
  EXPECT_TRUE(pb.has_value());
  cv::lock_base_address(pb->get(), 0);
  std::uint8_t* base = cv::base_address(pb->get());
  const std::size_t stride = cv::bytes_per_row(pb->get());
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint8_t* row = base + y * stride;
    for (std::uint32_t x = 0; x < w; ++x) {
      if (blocks) {
        const std::uint32_t bx = x / 8, by = y / 8;
        row[4 * x + 0] = static_cast<std::uint8_t>(bx * 53 + by * 17);
        row[4 * x + 1] = static_cast<std::uint8_t>(bx * 29 + by * 91);
        row[4 * x + 2] = static_cast<std::uint8_t>(bx * 71 + by * 37);
        row[4 * x + 3] = 0x5a;
        continue;
      }
      row[4 * x + 0] = static_cast<std::uint8_t>((x * 7) ^ (y * 3));
      row[4 * x + 1] = static_cast<std::uint8_t>(((x / 5) + (y / 3)) % 2 == 0 ? 230 : 20);
      row[4 * x + 2] = static_cast<std::uint8_t>(x * 255 / (w > 1 ? w - 1 : 1));
      row[4 * x + 3] = 0x5a;
    }
    for (std::size_t i = 4 * std::size_t{w}; i < stride; ++i) row[i] = 0xee;
  }
  cv::unlock_base_address(pb->get(), 0);
  return *pb;
}

struct Planes {
  AVFrame* frame = av_frame_alloc();
  Planes(int w, int h) {
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = w;
    frame->height = h;
    EXPECT_EQ(av_frame_get_buffer(frame, 0), 0);
  }
  ~Planes() { av_frame_free(&frame); }
  Planes(const Planes&) = delete;
  Planes& operator=(const Planes&) = delete;
  int at(int plane, int x, int y) const { return frame->data[plane][y * frame->linesize[plane] + x]; }
};

// BT.709, limited range, of one pixel, in real numbers.
struct Yuv {
  double y, u, v;
};
Yuv bt709(double r, double g, double b) {
  const double ey = (0.2126 * r) + (0.7152 * g) + (0.0722 * b);
  return {16 + (219 * ey / 255), 128 + (224 * (b - ey) / (1.8556 * 255)), 128 + (224 * (r - ey) / (1.5748 * 255))};
}

// The picture split into bands of rows on several threads comes out exactly
// as on one, whatever the sizes (odd ones have a lone last chroma row and
// column; a source of another size is scaled) and however wide the rows are
// padded; and it is BT.709 limited range of the source within the library's
// rounding, its chroma the mean of each 2 × 2 block. The encoder's pictures
// are even-sized: the chroma of an odd picture is placed a little off its
// blocks (and its lone last samples are taken partly from beyond the row),
// so there only chroma amid one colour is held to the matrix.
TEST(ScalerTest, ThreadedConversionMatchesOneThreadAndTheMatrix) {
  struct Case {
    std::uint32_t w, h;
    std::size_t pad;
    int out_w = 0, out_h = 0;  // 0: the source's size
  };
  for (const Case c : {Case{1920, 1080, 0}, Case{1921, 1081, 12}, Case{333, 199, 4}, Case{64, 48, 60}, Case{7, 5, 0},
                       Case{1921, 1081, 8, 1280, 720}, Case{333, 199, 0, 666, 398}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " +" + std::to_string(c.pad) + " -> " +
                 std::to_string(c.out_w) + "x" + std::to_string(c.out_h));
    const bool scaled = c.out_w != 0;
    const int w = scaled ? c.out_w : static_cast<int>(c.w), h = scaled ? c.out_h : static_cast<int>(c.h);
    Scaler four(4), one(1);

    // Edges between every two pixels, so a band's first or last row read
    // from the wrong place shows.
    const auto busy = pattern(c.w, c.h, c.pad, false);
    Planes threaded(w, h), single(w, h);
    ASSERT_TRUE(four.to_i420(busy.get(), threaded.frame));
    ASSERT_TRUE(one.to_i420(busy.get(), single.frame));
    int mismatches = 0;
    for (int plane = 0; plane < 3; ++plane) {
      const int pw = plane == 0 ? w : (w + 1) / 2, ph = plane == 0 ? h : (h + 1) / 2;
      for (int y = 0; y < ph; ++y)
        for (int x = 0; x < pw; ++x)
          if (threaded.at(plane, x, y) != single.at(plane, x, y)) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0);
    if (scaled) continue;
    // An even picture, as the encoder's always are: each chroma sample is
    // the matrix of its 2 × 2 block's mean, as the host's own converter
    // makes it, however different the four pixels.
    if (w % 2 == 0 && h % 2 == 0) {
      cv::lock_base_address(busy.get(), cv::kLockReadOnly);
      const std::uint8_t* base = cv::base_address(busy.get());
      const std::size_t stride = cv::bytes_per_row(busy.get());
      double worst = 0;
      for (int y = 0; y < h / 2; ++y) {
        for (int x = 0; x < w / 2; ++x) {
          double r = 0, g = 0, b = 0;
          for (int dy = 0; dy < 2; ++dy) {
            for (int dx = 0; dx < 2; ++dx) {
              const std::uint8_t* p = base + (static_cast<std::size_t>((2 * y) + dy) * stride) +
                                      (std::size_t{4} * static_cast<std::size_t>((2 * x) + dx));
              r += p[2];
              g += p[1];
              b += p[0];
            }
          }
          const Yuv want = bt709(r / 4, g / 4, b / 4);
          worst = std::max({worst, std::abs(threaded.at(1, x, y) - want.u), std::abs(threaded.at(2, x, y) - want.v)});
        }
      }
      cv::unlock_base_address(busy.get(), cv::kLockReadOnly);
      EXPECT_LE(worst, 1.0);
    }

    // Blocks of one colour, into the same context again: each sample is the
    // matrix of its pixels (chroma where its neighbourhood is one colour,
    // whatever the library's filter).
    const auto blocks = pattern(c.w, c.h, c.pad, true);
    ASSERT_TRUE(four.to_i420(blocks.get(), threaded.frame));
    cv::lock_base_address(blocks.get(), cv::kLockReadOnly);
    const std::uint8_t* base = cv::base_address(blocks.get());
    const std::size_t stride = cv::bytes_per_row(blocks.get());
    const auto px = [&](int x, int y) {
      return base + (static_cast<std::size_t>(y) * stride) + (std::size_t{4} * static_cast<std::size_t>(x));
    };
    double worst_y = 0, worst_c = 0;
    int chroma_checked = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const std::uint8_t* p = px(x, y);
        worst_y = std::max(worst_y, std::abs(threaded.at(0, x, y) - bt709(p[2], p[1], p[0]).y));
      }
    }
    for (int y = 0; y < h / 2; ++y) {
      for (int x = 0; x < w / 2; ++x) {
        const std::uint8_t* p = px(2 * x, 2 * y);
        bool uniform = true;
        for (int sy = std::max(0, (2 * y) - 2); sy <= std::min(h - 1, (2 * y) + 3); ++sy)
          for (int sx = std::max(0, (2 * x) - 2); sx <= std::min(w - 1, (2 * x) + 3); ++sx)
            uniform = uniform && std::equal(p, p + 3, px(sx, sy));
        if (!uniform) continue;
        ++chroma_checked;
        const Yuv want = bt709(p[2], p[1], p[0]);
        worst_c = std::max({worst_c, std::abs(threaded.at(1, x, y) - want.u), std::abs(threaded.at(2, x, y) - want.v)});
      }
    }
    cv::unlock_base_address(blocks.get(), cv::kLockReadOnly);
    EXPECT_GT(chroma_checked, 0);
    EXPECT_LE(worst_y, 1.5);
    EXPECT_LE(worst_c, 1.5);
  }
}

// A picture converted after its last one, with only the rows that changed
// converted again, comes out exactly as the same picture converted whole:
// rows changed anywhere (the first, an odd one, the last of an odd height,
// far apart), nothing changed, and every row changed; padded rows too.
TEST(ScalerTest, ChangedRowsConvertedAloneMatchAWholeConversion) {
  struct Change {
    const char* what;
    std::uint32_t w, h;
    std::size_t pad;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> rows;  // [first, last] rows rewritten
  };
  const std::vector<Change> changes = {
      {"a glyph", 1920, 1080, 0, {{500, 515}}},
      {"the first row", 1920, 1080, 16, {{0, 0}}},
      {"one odd row", 640, 480, 0, {{101, 101}}},
      {"the last row of an odd height", 333, 199, 4, {{198, 198}}},
      {"two far apart", 1920, 1080, 0, {{3, 9}, {1000, 1079}}},
      {"nothing", 640, 480, 0, {}},
      {"every row", 640, 480, 8, {{0, 479}}},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    const int w = static_cast<int>(c.w), h = static_cast<int>(c.h);
    const auto before = pattern(c.w, c.h, c.pad, true);
    const auto after = pattern(c.w, c.h, c.pad, true);
    cv::lock_base_address(after.get(), 0);
    std::uint8_t* base = cv::base_address(after.get());
    const std::size_t stride = cv::bytes_per_row(after.get());
    for (const auto& [first, last] : c.rows)
      for (std::uint32_t y = first; y <= last; ++y)
        for (std::uint32_t x = 0; x < c.w; ++x) base[(y * stride) + (std::size_t{4} * x) + ((x + y) % 3)] ^= 0x5c;
    cv::unlock_base_address(after.get(), 0);

    Scaler incremental(4), whole(4);
    Planes changed(w, h), fresh(w, h);
    ASSERT_TRUE(incremental.to_i420(before.get(), changed.frame));
    ASSERT_TRUE(incremental.to_i420(after.get(), changed.frame, true));
    ASSERT_TRUE(whole.to_i420(after.get(), fresh.frame));
    int mismatches = 0;
    for (int plane = 0; plane < 3; ++plane) {
      const int pw = plane == 0 ? w : (w + 1) / 2, ph = plane == 0 ? h : (h + 1) / 2;
      for (int y = 0; y < ph; ++y)
        for (int x = 0; x < pw; ++x)
          if (changed.at(plane, x, y) != fresh.at(plane, x, y)) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0);
    // And back: the rows changed return to the first picture.
    ASSERT_TRUE(incremental.to_i420(before.get(), changed.frame, true));
    ASSERT_TRUE(whole.to_i420(before.get(), fresh.frame));
    for (int plane = 0; plane < 3; ++plane) {
      const int pw = plane == 0 ? w : (w + 1) / 2, ph = plane == 0 ? h : (h + 1) / 2;
      for (int y = 0; y < ph; ++y)
        for (int x = 0; x < pw; ++x)
          if (changed.at(plane, x, y) != fresh.at(plane, x, y)) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0);
  }
}

// A run of pictures that change whole, then in a few rows, then whole again
// (the whole ones take the scratch picture's buffers for the frame's):
// each comes out as converted whole, and the blocks called unchanged are
// exactly those equal in the two whole conversions. Also where the frame is
// allocated wider than the picture, as the encoder's is for an odd width.
TEST(ScalerTest, WholeAndPartialChangesInTurnMatchWholeConversions) {
  struct Size {
    const char* what;
    std::uint32_t w, h;
    int frame_w;  // allocated width of the frame (the picture's or wider)
  };
  const std::vector<Size> sizes = {
      {"1080p", 1920, 1080, 1920},
      {"odd width in a frame one wider", 333, 200, 334},
      {"small", 64, 48, 64},
  };
  // Which rows each picture rewrites (all, a band, none) from the one before.
  struct Step {
    const char* what;
    std::uint32_t first, last;  // last < first: none
  };
  for (const auto& size : sizes) {
    SCOPED_TRACE(size.what);
    const std::uint32_t w = size.w, h = size.h;
    const std::vector<Step> steps = {
        {"whole", 0, h - 1}, {"a band", h / 3, (h / 3) + 9}, {"whole again", 0, h - 1},
        {"none", 1, 0},      {"a row", h - 1, h - 1},        {"whole a third time", 0, h - 1},
    };
    Scaler incremental(4), whole(4);
    Planes held(size.frame_w, static_cast<int>(h)), fresh(static_cast<int>(w), static_cast<int>(h)),
        previous(static_cast<int>(w), static_cast<int>(h));
    held.frame->width = static_cast<int>(w);
    auto picture = pattern(w, h, 12, false);
    ASSERT_TRUE(incremental.to_i420(picture.get(), held.frame));
    ASSERT_TRUE(whole.to_i420(picture.get(), previous.frame));
    for (std::size_t n = 0; n < steps.size(); ++n) {
      const Step& step = steps[n];
      SCOPED_TRACE(step.what);
      auto next = pattern(w, h, 12, false);
      cv::lock_base_address(next.get(), 0);
      cv::lock_base_address(picture.get(), cv::kLockReadOnly);
      std::uint8_t* base = cv::base_address(next.get());
      const std::size_t stride = cv::bytes_per_row(next.get());
      // Every picture so far differs from the first where rewritten, and a
      // rewrite differs from the one before (n + 1 is never the same twice).
      for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint8_t* was = cv::base_address(picture.get()) + (y * stride);
        const bool rewritten = step.first <= step.last && y >= step.first && y <= step.last;
        for (std::uint32_t x = 0; x < w; ++x)
          for (std::size_t k = 0; k < 4; ++k)
            base[(y * stride) + (std::size_t{4} * x) + k] =
                rewritten
                    ? static_cast<std::uint8_t>((x * 13) + (y * 7) + (static_cast<std::size_t>(n + 1) * 41) + (k * 5))
                    : was[(std::size_t{4} * x) + k];
      }
      cv::unlock_base_address(picture.get(), cv::kLockReadOnly);
      cv::unlock_base_address(next.get(), 0);
      ASSERT_TRUE(incremental.to_i420(next.get(), held.frame, true));
      ASSERT_TRUE(whole.to_i420(next.get(), fresh.frame));
      int mismatches = 0;
      for (int plane = 0; plane < 3; ++plane) {
        const int pw = plane == 0 ? int(w) : int(w + 1) / 2, ph = plane == 0 ? int(h) : int(h + 1) / 2;
        for (int y = 0; y < ph; ++y)
          for (int x = 0; x < pw; ++x)
            if (held.at(plane, x, y) != fresh.at(plane, x, y)) ++mismatches;
      }
      EXPECT_EQ(mismatches, 0);
      // The blocks called unchanged: equal in every plane between this
      // picture's whole conversion and the last one's.
      const std::size_t across = (w + 15) / 16, down = (h + 15) / 16;
      ASSERT_EQ(incremental.unchanged_blocks().size(), across * down);
      int wrong_blocks = 0;
      for (std::size_t b = 0; b < across * down; ++b) {
        bool same = true;
        for (int plane = 0; plane < 3 && same; ++plane) {
          const int side = plane == 0 ? 16 : 8;
          const int pw = plane == 0 ? int(w) : int(w + 1) / 2, ph = plane == 0 ? int(h) : int(h + 1) / 2;
          const int x0 = int(b % across) * side, y0 = int(b / across) * side;
          for (int y = y0; y < std::min(ph, y0 + side) && same; ++y)
            for (int x = x0; x < std::min(pw, x0 + side); ++x)
              if (fresh.at(plane, x, y) != previous.at(plane, x, y)) same = false;
        }
        if ((incremental.unchanged_blocks()[b] != 0) != same) ++wrong_blocks;
      }
      EXPECT_EQ(wrong_blocks, 0);
      ASSERT_TRUE(whole.to_i420(next.get(), previous.frame));
      picture = next;
    }
  }
}

// One row changes and then changes back, the producer's note naming it each
// time, there being none, or none on the first picture only (the second's
// note then follows nothing held): each picture comes out as converted whole, and
// the row's blocks are called changed both times. A change the 4:2:0 picture
// cannot show (the padding byte alone) leaves every block unchanged and
// the picture as it was.
TEST(ScalerTest, ARowThatChangesAndChangesBackIsNeverLeftStale) {
  constexpr std::uint32_t kW = 96, kH = 64, kRow = 37;
  constexpr std::uint64_t kSource = 11;
  struct Case {
    const char* what;
    bool noted;
    bool first_noted;
    std::size_t byte;  // of each pixel of the row, flipped
    bool visible;
  };
  const std::vector<Case> cases = {
      {"blue, noted", true, true, 0, true},
      {"red, without a note", false, false, 2, true},
      {"green, the first picture without a note", true, false, 1, true},
      {"the padding byte, noted", true, true, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto first = pattern(kW, kH, 8, false);
    const auto changed = pattern(kW, kH, 8, false);
    const auto back = pattern(kW, kH, 8, false);
    cv::lock_base_address(changed.get(), 0);
    for (std::uint32_t x = 0; x < kW; ++x)
      cv::base_address(changed.get())[(kRow * cv::bytes_per_row(changed.get())) + (std::size_t{4} * x) + c.byte] ^=
          0x40;
    cv::unlock_base_address(changed.get(), 0);
    if (c.first_noted) cv::note_picture(first.get(), {kSource, 1, {{1, true, {}}}});
    if (c.noted) {
      cv::note_picture(changed.get(), {kSource, 2, {{1, true, {}}, {2, false, {{kRow, kRow + 1}}}}});
      cv::note_picture(back.get(), {kSource, 3, {{2, false, {{kRow, kRow + 1}}}, {3, false, {{kRow, kRow + 1}}}}});
    }
    Scaler scaler(2), whole(2);
    Planes planes(kW, kH), fresh(kW, kH);
    ASSERT_TRUE(scaler.to_i420(first.get(), planes.frame));
    for (const auto* picture : {&changed, &back}) {
      SCOPED_TRACE(picture == &changed ? "changed" : "back");
      ASSERT_TRUE(scaler.to_i420(picture->get(), planes.frame, true));
      ASSERT_TRUE(whole.to_i420(picture->get(), fresh.frame));
      int mismatches = 0;
      for (int plane = 0; plane < 3; ++plane) {
        const int pw = plane == 0 ? int{kW} : int{kW} / 2, ph = plane == 0 ? int{kH} : int{kH} / 2;
        for (int y = 0; y < ph; ++y)
          for (int x = 0; x < pw; ++x)
            if (planes.at(plane, x, y) != fresh.at(plane, x, y)) ++mismatches;
      }
      EXPECT_EQ(mismatches, 0);
      const std::size_t across = kW / 16;
      ASSERT_EQ(scaler.unchanged_blocks().size(), across * (kH / 16));
      for (std::size_t i = 0; i < scaler.unchanged_blocks().size(); ++i) {
        const bool in_row = i / across == kRow / 16;
        EXPECT_EQ(scaler.unchanged_blocks()[i] == 0, c.visible && in_row) << "block " << i;
      }
    }
  }
}

// A producer's note on a buffer (see corevideo::PictureNote) lets the
// conversion compare only the rows it names: trusted when it follows the
// picture held (same source, every step since it there and none whole);
// otherwise, or when the buffer was written after the note, every row is
// compared as without one. The change is rows 40-47 of a 64 × 96 picture;
// a note naming other rows is trusted to the point of missing it, which is
// how the test sees which rows were compared.
TEST(ScalerTest, APicturesNoteNarrowsTheRowsCompared) {
  constexpr std::uint32_t kW = 64, kH = 96;
  constexpr std::uint64_t kSource = 7;
  struct Case {
    const char* what;
    std::uint64_t source;  // the second picture's note's source
    std::uint64_t picture;
    std::vector<cv::PictureStep> steps;
    bool written_after;  // the buffer locked for writing after its note
    bool change_seen;
  };
  const std::vector<Case> cases = {
      {"the next picture, its rows named", kSource, 3, {{2, true, {}}, {3, false, {{40, 48}}}}, false, true},
      {"the next picture, other rows named", kSource, 3, {{3, false, {{0, 8}}}}, false, false},
      {"two pictures on, both steps there", kSource, 4, {{3, false, {{0, 8}}}, {4, false, {{60, 62}}}}, false, false},
      {"two pictures on, a step missing", kSource, 4, {{4, false, {{0, 8}}}}, false, true},
      {"a whole step between", kSource, 4, {{3, true, {}}, {4, false, {{0, 8}}}}, false, true},
      {"the same picture again", kSource, 2, {{2, false, {{0, 8}}}}, false, false},
      {"an older picture", kSource, 1, {{1, false, {{0, 8}}}}, false, true},
      {"another source", kSource + 1, 3, {{3, false, {{0, 8}}}}, false, true},
      {"written after the note", kSource, 3, {{3, false, {{0, 8}}}}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = pattern(kW, kH, 0, true);
    const auto after = pattern(kW, kH, 0, true);
    cv::note_picture(before.get(), {kSource, 2, {{2, true, {}}}});
    cv::lock_base_address(after.get(), 0);
    for (std::uint32_t y = 40; y < 48; ++y)
      for (std::uint32_t x = 0; x < kW; ++x)
        cv::base_address(after.get())[(y * cv::bytes_per_row(after.get())) + (std::size_t{4} * x)] ^= 0x40;
    cv::unlock_base_address(after.get(), 0);
    cv::note_picture(after.get(), {c.source, c.picture, c.steps});
    if (c.written_after) {
      cv::lock_base_address(after.get(), 0);
      cv::unlock_base_address(after.get(), 0);
    }
    Scaler scaler(2), whole(2);
    Planes planes(kW, kH), fresh(kW, kH);
    ASSERT_TRUE(scaler.to_i420(before.get(), planes.frame));
    ASSERT_TRUE(scaler.to_i420(after.get(), planes.frame, true));
    ASSERT_TRUE(whole.to_i420(after.get(), fresh.frame));
    int mismatches = 0;
    for (int y = 0; y < static_cast<int>(kH); ++y)
      for (int x = 0; x < static_cast<int>(kW); ++x)
        if (planes.at(0, x, y) != fresh.at(0, x, y)) ++mismatches;
    const std::size_t across = kW / 16;
    ASSERT_EQ(scaler.unchanged_blocks().size(), across * (kH / 16));
    // Rows 40-47 are block row 2.
    const bool blocks_changed = scaler.unchanged_blocks()[2 * across] == 0;
    EXPECT_EQ(mismatches == 0, c.change_seen);
    EXPECT_EQ(blocks_changed, c.change_seen);
  }
}

// The steps a note keeps answer which rows changed since an earlier picture
// only when every step after it is there and none is whole.
TEST(PictureNoteTest, RowsChangedSinceAPictureNeedEveryStepAfterIt) {
  const cv::PictureNote note{3, 12, {{10, false, {{0, 2}}}, {11, false, {{5, 6}}}, {12, false, {{9, 10}, {1, 3}}}}};
  const cv::PictureNote whole_step{3, 12, {{11, true, {}}, {12, false, {{9, 10}}}}};
  struct Case {
    const char* what;
    const cv::PictureNote* note;
    std::uint64_t held;
    std::optional<std::vector<cv::RowBand>> rows;
  };
  const std::vector<Case> cases = {
      {"the same picture", &note, 12, std::vector<cv::RowBand>{}},
      {"the one before", &note, 11, std::vector<cv::RowBand>{{9, 10}, {1, 3}}},
      {"three before", &note, 9, std::vector<cv::RowBand>{{0, 2}, {5, 6}, {9, 10}, {1, 3}}},
      {"further back than the steps", &note, 8, std::nullopt},
      {"a later picture", &note, 13, std::nullopt},
      {"a whole step after it", &whole_step, 10, std::nullopt},
      {"after the whole step", &whole_step, 11, std::vector<cv::RowBand>{{9, 10}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cv::rows_changed_since(*c.note, c.held), c.rows);
  }
}

// The scripted display's counted, grainy frame `index`, as the screen
// capture paints it: the bar, noise from below the first counter strip to
// the middle, and the frame's number in both strips.
cv::PixelBufferHandle counted_frame(std::uint32_t w, std::uint32_t h, std::uint32_t index) {
  auto pb = cv::make(w, h, cv::kPixelFormat32BGRA, {.surface_backed = true});
  EXPECT_TRUE(pb.has_value());
  cv::lock_base_address(pb->get(), 0);
  std::uint8_t* base = cv::base_address(pb->get());
  const std::size_t stride = cv::bytes_per_row(pb->get());
  sck::paint_bar_picture_bgra(base, stride, w, h, index);
  sck::paint_bar_grain_bgra(base, stride, w, h, index);
  sck::paint_bar_counter_bgra(base, stride, w, h, index);
  cv::unlock_base_address(pb->get(), 0);
  return *pb;
}

// After a conversion of the changed rows, the blocks the encoder is told are
// unchanged are exactly those no changed pixel falls in (16 × 16, the last
// ones partial); any other conversion tells none.
TEST(ScalerTest, UnchangedBlocksAreThoseNoChangedPixelFallsIn) {
  struct Case {
    const char* what;
    std::uint32_t w, h;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pixels;  // (x, y) changed
    std::vector<std::size_t> changed_blocks;                      // row-major, blocks_across() a row
  };
  const std::vector<Case> cases = {
      {"one pixel", 64, 48, {{17, 33}}, {9}},
      {"a block's corners", 64, 48, {{16, 16}, {31, 31}}, {5}},
      {"across a block edge", 64, 48, {{15, 0}, {16, 0}}, {0, 1}},
      {"the last partial block", 70, 50, {{69, 49}}, {19}},
      {"nothing", 64, 48, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = pattern(c.w, c.h, 0, true);
    const auto after = pattern(c.w, c.h, 0, true);
    cv::lock_base_address(after.get(), 0);
    for (const auto& [x, y] : c.pixels)
      cv::base_address(after.get())[(y * cv::bytes_per_row(after.get())) + (std::size_t{4} * x)] ^= 0x40;
    cv::unlock_base_address(after.get(), 0);
    Scaler scaler(2);
    Planes planes(static_cast<int>(c.w), static_cast<int>(c.h));
    ASSERT_TRUE(scaler.to_i420(before.get(), planes.frame));
    EXPECT_TRUE(scaler.unchanged_blocks().empty()) << "a whole conversion knows of no unchanged block";
    ASSERT_TRUE(scaler.to_i420(after.get(), planes.frame, true));
    const std::size_t across = (c.w + 15) / 16, down = (c.h + 15) / 16;
    ASSERT_EQ(scaler.blocks_across(), across);
    ASSERT_EQ(scaler.unchanged_blocks().size(), across * down);
    std::vector<std::size_t> changed;
    for (std::size_t i = 0; i < scaler.unchanged_blocks().size(); ++i)
      if (scaler.unchanged_blocks()[i] == 0) changed.push_back(i);
    EXPECT_EQ(changed, c.changed_blocks);
  }
}

// A 60 fps H.264 encoder at the host's limits: a ceiling at the average
// over one second.
std::unique_ptr<AvEncoder> at_host_limits(std::uint32_t w, std::uint32_t h, std::int32_t rate) {
  return AvEncoder::open(
      {.width = w, .height = h, .bitrate = rate, .max_bitrate = rate, .buffer_bits = rate, .fps = 60});
}

// Decodes one H.264 unit after another into the same picture.
class H264Decoder {
 public:
  H264Decoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    ctx_ = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (ctx_ && avcodec_open2(ctx_, codec, nullptr) < 0) avcodec_free_context(&ctx_);
  }
  ~H264Decoder() {
    av_frame_free(&picture_);
    av_packet_free(&packet_);
    avcodec_free_context(&ctx_);
  }
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;

  // The unit's picture; null when it did not decode into one.
  const AVFrame* decode(const EncodedOutput& unit) {
    if (!ctx_ || !packet_ || !picture_) return nullptr;
    std::vector<std::uint8_t> annexb;
    const auto put = [&annexb](const std::uint8_t* p, std::size_t n) {
      annexb.insert(annexb.end(), {0, 0, 0, 1});
      annexb.insert(annexb.end(), p, p + n);
    };
    for (const auto& set : unit.parameter_sets) put(set.data(), set.size());
    const auto& d = unit.length_prefixed;
    for (std::size_t i = 0; i + 4 <= d.size();) {
      const std::size_t n =
          (std::size_t{d[i]} << 24) | (std::size_t{d[i + 1]} << 16) | (std::size_t{d[i + 2]} << 8) | d[i + 3];
      if (n > d.size() - i - 4) return nullptr;
      put(d.data() + i + 4, n);
      i += 4 + n;
    }
    packet_->data = annexb.data();
    packet_->size = static_cast<int>(annexb.size());
    if (avcodec_send_packet(ctx_, packet_) < 0 || avcodec_receive_frame(ctx_, picture_) < 0) return nullptr;
    return picture_;
  }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVPacket* packet_ = av_packet_alloc();
  AVFrame* picture_ = av_frame_alloc();
};

// What a decoded counted picture shows, read from its luma as the viewer's
// torn-frame check reads the painted canvas: each strip's number at its
// cells' centres on its middle row (none when a cell is neither clearly
// dark nor clearly light) and the bar's left edge on the band's middle row.
struct Shown {
  std::optional<std::uint32_t> top, bottom;
  int bar = -1;
};
Shown shown_in(const AVFrame* picture) {
  const auto luma = [picture](int x, int y) { return int{picture->data[0][(y * picture->linesize[0]) + x]}; };
  const auto w = static_cast<std::uint32_t>(picture->width);
  const auto strips = sck::bar_counter_strips(static_cast<std::uint32_t>(picture->height));
  const auto read = [&](sck::RowSpan strip) -> std::optional<std::uint32_t> {
    const std::uint32_t cell = w / sck::kCounterBits;
    const int y = static_cast<int>(strip.top + (strip.rows / 2));
    std::uint32_t value = 0;
    for (std::uint32_t bit = 0; bit < sck::kCounterBits; ++bit) {
      const int l = luma(static_cast<int>((bit * cell) + (cell / 2)), y);
      if (l > 170) {
        value = (value << 1) | 1U;
      } else if (l < 85) {
        value <<= 1;
      } else {
        return std::nullopt;
      }
    }
    return value;
  };
  Shown s{read(strips[0]), read(strips[1])};
  const int band_row = static_cast<int>(sck::bar_band(static_cast<std::uint32_t>(picture->height)) / 2);
  for (int x = 0; x < picture->width && s.bar < 0; ++x)
    if (luma(x, band_row) > 160) s.bar = x;
  return s;
}

// Every picture of the counted, grainy 1080p screen decodes as its own
// frame, whole: both strips read its number and the bar stands where it
// put it, through forced keys and a drop of the rate to half and back (a
// capacity probe), at the host's limits (a ceiling at the average over one
// second). The noisy band wants more than the rate affords; libx264 held
// its buffer by raising a cheap slice's quantiser (the bottom strip's) to
// its last step, where every residual is dropped, and sent it as skipped
// blocks frame after frame, rate restored or not: that band of the picture
// stood still until the next key, whose successors stood still again.
TEST(AvEncoderPicture, EveryPictureOfABusyScreenShowsItsOwnFrameThroughKeysAndARateDrop) {
  constexpr std::uint32_t kW = 1920, kH = 1080;
  constexpr std::int32_t kRate = 24'000'000;
  auto enc = at_host_limits(kW, kH, kRate);
  ASSERT_NE(enc, nullptr);
  H264Decoder decoder;
  struct Step {
    std::uint32_t at;
    std::int32_t bps;  // 0: the rate stays
    bool key;
  };
  const std::vector<Step> script = {{20, 0, true}, {40, kRate / 2, false}, {70, 23'900'000, false}, {100, 0, true}};
  std::vector<std::string> wrong;
  for (std::uint32_t i = 0; i < 140; ++i) {
    bool key = false;
    for (const Step& s : script) {
      if (s.at != i) continue;
      if (s.bps > 0) enc->set_bitrate(s.bps, s.bps, s.bps);
      key = s.key;
    }
    const auto image = counted_frame(kW, kH, i);
    const auto unit = enc->encode(image.get(), key, std::int64_t{i} * 1'000'000 / 60);
    ASSERT_TRUE(unit.has_value()) << "frame " << i;
    const AVFrame* picture = decoder.decode(*unit);
    ASSERT_NE(picture, nullptr) << "frame " << i;
    const Shown s = shown_in(picture);
    const auto want_bar = static_cast<int>(sck::bar_left(kW, i));
    if (s.top == i && s.bottom == i && std::abs(s.bar - want_bar) <= 3) continue;
    const auto number = [](std::optional<std::uint32_t> v) { return v ? std::to_string(*v) : std::string("?"); };
    wrong.push_back("frame " + std::to_string(i) + ": top " + number(s.top) + ", bottom " + number(s.bottom) +
                    ", bar " + std::to_string(s.bar) + " (want " + std::to_string(want_bar) + ")");
  }
  const std::size_t listed = std::min<std::size_t>(wrong.size(), 8);
  std::string first;
  for (std::size_t k = 0; k < listed; ++k) first += "\n  " + wrong[k];
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " pictures were not their own frame; the first:" << first;
}

// A still terminal typed on, one glyph a picture: libx264 is told which
// blocks did not change, and every decoded picture is still the screen it
// was made from (the glyph at once, the rest as it was, refined after each
// key as before), through a key in the middle.
TEST(AvEncoderPicture, TypedGlyphsShowAtOnceAndTheUnchangedRestStays) {
  constexpr std::uint32_t kW = 1920, kH = 1080;
  constexpr std::int32_t kRate = 24'000'000;
  auto enc = at_host_limits(kW, kH, kRate);
  ASSERT_NE(enc, nullptr);
  H264Decoder decoder;
  // Grey glyphs (their luma is known) over the top rows, typing on row 40.
  std::vector<std::uint8_t> screen(std::size_t{kW} * kH, 20);
  std::uint32_t seed = 7;
  const auto glyph = [&](std::uint32_t cx, std::uint32_t cy) {
    seed = (seed * 1103515245U) + 12345U;
    for (std::uint32_t y = 0; y < 16; ++y)
      for (std::uint32_t x = 0; x < 8; ++x)
        screen[((cy * 16) + y) * kW + (cx * 8) + x] = ((seed >> ((x / 2) + (4 * (y / 4)))) & 1U) != 0 ? 230 : 20;
  };
  for (std::uint32_t cy = 0; cy < 20; ++cy)
    for (std::uint32_t cx = 0; cx < kW / 8; ++cx) glyph(cx, cy);
  const auto luma_of = [](std::uint8_t grey) { return 16 + (219.0 * grey / 255); };
  for (std::uint32_t i = 0; i < 40; ++i) {
    if (i > 0) glyph(i, 40);
    auto pb = cv::make(kW, kH, cv::kPixelFormat32BGRA, {.bytes_per_row = 0, .surface_backed = true});
    ASSERT_TRUE(pb.has_value());
    cv::lock_base_address(pb->get(), 0);
    std::uint8_t* base = cv::base_address(pb->get());
    for (std::size_t p = 0; p < screen.size(); ++p)
      std::fill_n(base + ((p / kW) * cv::bytes_per_row(pb->get())) + ((p % kW) * 4), 3, screen[p]);
    cv::unlock_base_address(pb->get(), 0);
    const bool key = i == 0 || i == 20;
    const auto unit = enc->encode(pb->get(), key, std::int64_t{i} * 1'000'000 / 60);
    ASSERT_TRUE(unit.has_value()) << "picture " << i;
    EXPECT_EQ(unit->key, key) << "picture " << i;
    const AVFrame* picture = decoder.decode(*unit);
    ASSERT_NE(picture, nullptr) << "picture " << i;
    double worst = 0;
    for (std::uint32_t y = 0; y < kH; y += (y >= 630 && y < 660) ? 1 : 3)
      for (std::uint32_t x = 0; x < kW; ++x)
        worst =
            std::max(worst, std::abs(picture->data[0][(y * picture->linesize[0]) + x] - luma_of(screen[(y * kW) + x])));
    EXPECT_LT(worst, 40) << "picture " << i << " is not the screen it was made from";
  }
}

// The entropy coder follows the rate a session opens at: CAVLC where bits
// are plentiful (0.1 bit a pixel of each picture and up), CABAC where they are
// scarce; the picture decodes either way. The flag is the bit after the
// picture parameter set's two ids (both 0, one bit each).
TEST(AvEncoderPicture, TheEntropyCoderFollowsTheOpeningRate) {
  struct Case {
    std::uint32_t w, h;
    std::int32_t rate;
    int cabac;
  };
  const Case cases[] = {
      {1920, 1080, 24'000'000, 0}, {1920, 1080, 12'500'000, 0}, {1920, 1080, 12'000'000, 1}, {1280, 720, 2'000'000, 1}};
  for (const Case& c : cases) {
    auto enc = at_host_limits(c.w, c.h, c.rate);
    ASSERT_NE(enc, nullptr);
    const auto unit = enc->encode(counted_frame(c.w, c.h, 0).get(), true, 0);
    ASSERT_TRUE(unit.has_value());
    int flag = -1;
    for (const auto& set : unit->parameter_sets)
      if (set.size() > 1 && (set[0] & 0x1F) == 8) flag = (set[1] >> 5) & 1;
    EXPECT_EQ(flag, c.cabac) << c.w << "x" << c.h << " at " << c.rate;
    EXPECT_NE(H264Decoder().decode(*unit), nullptr) << c.w << "x" << c.h << " at " << c.rate;
  }
}

}  // namespace
}  // namespace platform::mac::videotoolbox::internal
