/*
 * Paints numbered test frames and reports which rectangles changed since the frame painted before.
 * Positions are computed from the frame number alone, so any frame can be drawn without its
 * predecessors, and an earlier frame's rectangles can be worked out again instead of being stored.
 * The only state that moves between frames is the number of the last one rendered, which makes the
 * reported changes depend on the order of calls. Reading the counter back relies on the same unit
 * size and segment layout as drawing it, so the two must change together.
 */
#include "platform/mac/screencapturekit/pattern.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <utility>

#include "platform/mac/screencapturekit/bar_picture.h"

namespace platform::mac::screencapturekit {
namespace {

constexpr std::uint32_t kDigits = 8;
// Segments a..g of each decimal digit, bit 0 = a.
constexpr std::array<std::uint8_t, 10> kSegments = {0x3f, 0x06, 0x5b, 0x4f, 0x66, 0x6d, 0x7d, 0x07, 0x7f, 0x6f};

struct Box {
  std::uint32_t x, y, w, h;
};

// Side of the grid square that the digits are built from, at least 1 pixel: 1920 x 1080 gives 4,
// and 640 x 360 gives 1. Drawing and reading both derive it from the picture size, so a scaled
// picture may need a different unit from the one it was drawn with.
std::uint32_t unit_for(std::uint32_t width, std::uint32_t height) {
  return std::max<std::uint32_t>(1, std::min(width / 480, height / 270));
}

// Segment boxes of a digit cell of unit u (cell 10u × 18u, thickness 2u).
std::array<Box, 7> segment_boxes(std::uint32_t u) {
  // The boxes follow the bit order of kSegments: top, upper right, lower right, bottom, lower
  // left, upper left, middle. Reordering either one alone would garble the digits.
  const std::uint32_t t = 2 * u, w = 10 * u, h = 18 * u;
  return {{{t, 0, w - 2 * t, t},
           {w - t, t, t, h / 2 - t},
           {w - t, h / 2, t, h / 2 - t},
           {t, h - t, w - 2 * t, t},
           {0, h / 2, t, h / 2 - t},
           {0, t, t, h / 2 - t},
           {t, h / 2 - t / 2, w - 2 * t, t}}};
}

void fill(std::uint8_t* base, std::size_t stride, std::uint32_t width, std::uint32_t height, std::int64_t x,
          std::int64_t y, std::int64_t w, std::int64_t h, std::uint32_t bgra) {
  // Clamping both edges, in signed arithmetic, lets a box hang over any side of the picture or
  // miss it altogether; the latter leaves an empty range.
  const std::int64_t x0 = std::clamp<std::int64_t>(x, 0, width), x1 = std::clamp<std::int64_t>(x + w, 0, width);
  const std::int64_t y0 = std::clamp<std::int64_t>(y, 0, height), y1 = std::clamp<std::int64_t>(y + h, 0, height);
  for (std::int64_t row = y0; row < y1; ++row) {
    // Written as a little-endian word, 0xAARRGGBB lands in memory as the bytes B, G, R, A.
    auto* p = reinterpret_cast<std::uint32_t*>(base + static_cast<std::size_t>(row) * stride);
    std::fill(p + x0, p + x1, bgra);
  }
}

// Position on a bouncing path of `range` pixels.
std::int64_t bounce(std::int64_t start, std::int64_t velocity, std::uint64_t counter, std::int64_t range) {
  // A shape as large as the picture has no room to move and stays at 0.
  if (range <= 0) return 0;
  const std::int64_t period = 2 * range;
  // One period goes out and back. Reducing the counter by the period first keeps the product small
  // and leaves the result unchanged, as whole periods cancel. With start 0, velocity 3, range 10
  // and counter 5, p is 15 and the position is 20 - 15 = 5.
  std::int64_t p =
      (start + velocity * static_cast<std::int64_t>(counter % static_cast<std::uint64_t>(period))) % period;
  if (p < 0) p += period;
  return p < range ? p : period - p;
}

}  // namespace

// A period's end tick is no longer idle, and overlapping periods do no harm. Rendering does not
// ask this: it paints whatever counter it is given.
bool PatternScript::idle_at(std::uint64_t tick) const noexcept {
  return std::any_of(idle.begin(), idle.end(), [tick](const IdlePeriod& p) { return tick >= p.begin && tick < p.end; });
}

PatternSource::PatternSource(std::uint32_t width, std::uint32_t height, std::uint32_t seed, PatternScript script)
    : width_(width), height_(height), script_(std::move(script)), pool_(width, height, corevideo::kPixelFormat32BGRA) {
  const std::uint32_t palette[] = {0xffe04040, 0xff40e040, 0xff4040e0, 0xffe0e040, 0xffe040e0};
  // The script parameter has been moved from by now, so the member is read here. Sizes shrink and
  // speeds grow with the index, and the floor of 2 pixels keeps shapes visible in tiny pictures.
  for (std::uint32_t i = 0; i < script_.shapes; ++i) {
    Shape s;
    s.w = std::max<std::uint32_t>(2, width / (6 + i));
    s.h = std::max<std::uint32_t>(2, height / (7 + i));
    s.vx = static_cast<std::int32_t>(3 + 2 * i + seed % 3);
    s.vy = static_cast<std::int32_t>(2 + i);
    s.colour = palette[(i + seed) % std::size(palette)];
    shapes_.push_back(s);
  }
  backdrop_.resize(static_cast<std::size_t>(width) * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = &backdrop_[(static_cast<std::size_t>(y) * width + x) * 4];
      // Blue rises from left to right and green from top to bottom, each staying below 200, while
      // red is one value from 40 to 159 set by the seed.
      p[0] = static_cast<std::uint8_t>(x * 200 / std::max<std::uint32_t>(width, 1));
      p[1] = static_cast<std::uint8_t>(y * 200 / std::max<std::uint32_t>(height, 1));
      p[2] = static_cast<std::uint8_t>(40 + (seed * 37) % 120);
      p[3] = 0xff;
    }
  }
}

corevideo::DirtyRect PatternSource::shape_rect(const Shape& s, std::uint64_t counter) const noexcept {
  // The colour also serves as the starting offset, so shapes of different colours tend to start
  // apart. The range is the picture less the shape, which keeps the shape inside.
  const auto x = bounce(static_cast<std::int64_t>(s.colour % 97), s.vx, counter,
                        static_cast<std::int64_t>(width_) - static_cast<std::int64_t>(s.w));
  const auto y = bounce(static_cast<std::int64_t>(s.colour % 53), s.vy, counter,
                        static_cast<std::int64_t>(height_) - static_cast<std::int64_t>(s.h));
  return {static_cast<double>(x), static_cast<double>(y), static_cast<double>(s.w), static_cast<double>(s.h)};
}

corevideo::DirtyRect PatternSource::counter_box() const noexcept {
  const std::uint32_t u = unit_for(width_, height_);
  // Eight cells at a pitch of 12u plus 2u make 98u: a 2u margin on the left, and the last 10u
  // digit ends 2u short of the right edge. The height is an 18u digit with 2u above and below.
  return {static_cast<double>(6 * u), static_cast<double>(6 * u), static_cast<double>(kDigits * 12 * u + 2 * u),
          static_cast<double>(22 * u)};
}

std::vector<corevideo::DirtyRect> PatternSource::bar_changes(std::uint32_t width, std::uint32_t height,
                                                             std::optional<std::uint64_t> previous,
                                                             std::uint64_t counter) {
  const auto band = static_cast<double>(bar_band(height));
  // Below the band nothing ever changes.
  if (!previous) return {{0, 0, static_cast<double>(width), band}};
  const std::uint32_t bw = bar_width(width);
  const std::uint32_t old_left = bar_left(width, static_cast<std::uint32_t>(*previous));
  const std::uint32_t new_left = bar_left(width, static_cast<std::uint32_t>(counter));
  // The right edges are cut at the picture's width, so no rectangle reaches past it.
  const std::uint32_t old_right = std::min(width, old_left + bw), new_right = std::min(width, new_left + bw);
  // Spans that merely share an edge count as touching: with 16 to 56 and 56 to 96, one rectangle
  // from 16, 80 wide, is returned.
  if (old_left <= new_right && new_left <= old_right) {
    const std::uint32_t left = std::min(old_left, new_left), right = std::max(old_right, new_right);
    return {{static_cast<double>(left), 0, static_cast<double>(right - left), band}};
  }
  return {{static_cast<double>(old_left), 0, static_cast<double>(old_right - old_left), band},
          {static_cast<double>(new_left), 0, static_cast<double>(new_right - new_left), band}};
}

corevideo::PixelBufferHandle PatternSource::render(std::uint64_t counter, std::vector<corevideo::DirtyRect>* dirty) {
  corevideo::PixelBufferRef raw = nullptr;
  // Failing here leaves last_rendered_ alone, so the next frame's changes are still measured from
  // the last one that was really painted.
  if (pool_.create_pixel_buffer(&raw) != corevideo::kReturnSuccess) return {};
  auto made = corevideo::PixelBufferHandle::adopt(raw);
  corevideo::PixelBufferRef pb = made.get();
  corevideo::lock_base_address(pb, 0);
  std::uint8_t* base = corevideo::base_address(pb);
  const std::size_t stride = corevideo::bytes_per_row(pb);
  // The frame shown before this one; frames skipped while idle never showed.
  const std::optional<std::uint64_t> previous = std::exchange(last_rendered_, counter);
  if (script_.bars) {
    // A pool buffer holds an older frame: every row is painted anew.
    paint_bar_picture_bgra(base, stride, width_, height_, static_cast<std::uint32_t>(counter));
    if (dirty) std::ranges::copy(bar_changes(width_, height_, previous, counter), std::back_inserter(*dirty));
    if (script_.bar_grain) {
      paint_bar_grain_bgra(base, stride, width_, height_, static_cast<std::uint32_t>(counter));
      const RowSpan grain = bar_grain_rows(height_);
      // An empty previous compares unequal to any counter, so the first frame reports the grain
      // too; rendering the same frame twice does not.
      if (dirty && previous != counter && grain.rows > 0)
        dirty->push_back(
            {0, static_cast<double>(grain.top), static_cast<double>(width_), static_cast<double>(grain.rows)});
    }
    if (script_.bar_counter) {
      paint_bar_counter_bgra(base, stride, width_, height_, static_cast<std::uint32_t>(counter));
      // Its strips change with every frame shown.
      if (dirty && previous != counter) {
        for (const RowSpan& strip : bar_counter_strips(height_))
          dirty->push_back(
              {0, static_cast<double>(strip.top), static_cast<double>(width_), static_cast<double>(strip.rows)});
      }
    }
    corevideo::unlock_base_address(pb, 0);
    return made;
  }
  // Copied row by row because the buffer's stride may be wider than the picture. This also wipes
  // whatever a recycled buffer held.
  for (std::uint32_t y = 0; y < height_; ++y)
    std::memcpy(base + y * stride, &backdrop_[static_cast<std::size_t>(y) * width_ * 4],
                static_cast<std::size_t>(width_) * 4);
  for (const Shape& s : shapes_) {
    const auto r = shape_rect(s, counter);
    fill(base, stride, width_, height_, static_cast<std::int64_t>(r.x), static_cast<std::int64_t>(r.y), s.w, s.h,
         s.colour);
    if (dirty) {
      // With no earlier frame, the step from counter - 1 stands in for it; at counter 0 the
      // shape's own rectangle is reported.
      const auto prev = shape_rect(s, previous.value_or(counter == 0 ? 0 : counter - 1));
      // The union covers both the backdrop uncovered at the old place and the new place: moving
      // from x 10 to 14 at width 50 reports 10, width 54.
      const double x0 = std::min(prev.x, r.x), y0 = std::min(prev.y, r.y);
      const double x1 = std::max(prev.x, r.x) + r.width, y1 = std::max(prev.y, r.y) + r.height;
      dirty->push_back({x0, y0, x1 - x0, y1 - y0});
    }
  }
  if (script_.counter) {
    const auto box = counter_box();
    // Drawn after the shapes, so none can hide a digit, and on black, so unlit segments read as
    // dark.
    fill(base, stride, width_, height_, static_cast<std::int64_t>(box.x), static_cast<std::int64_t>(box.y),
         static_cast<std::int64_t>(box.width), static_cast<std::int64_t>(box.height), 0xff000000);
    const std::uint32_t u = unit_for(width_, height_);
    const auto segs = segment_boxes(u);
    std::uint64_t value = counter;
    for (std::uint32_t i = 0; i < kDigits; ++i) {
      const std::uint32_t digit = static_cast<std::uint32_t>(value % 10);
      value /= 10;
      const std::int64_t unit = u;
      // Digits come out lowest first, so i = 0 goes in the rightmost cell. Only eight fit:
      // 123456789 shows as 23456789, while small numbers get leading zeros.
      const std::int64_t cx = static_cast<std::int64_t>(box.x) + 2 * unit + std::int64_t{kDigits - 1 - i} * 12 * unit;
      const std::int64_t cy = static_cast<std::int64_t>(box.y) + 2 * unit;
      for (std::uint32_t s = 0; s < 7; ++s) {
        if (!(kSegments[digit] & (1u << s))) continue;
        fill(base, stride, width_, height_, cx + segs[s].x, cy + segs[s].y, segs[s].w, segs[s].h, 0xffffffff);
      }
    }
    if (dirty) dirty->push_back(box);
  }
  corevideo::unlock_base_address(pb, 0);
  return made;
}

std::optional<std::uint64_t> PatternSource::read_counter(const std::uint8_t* bgra, std::size_t stride,
                                                         std::uint32_t width, std::uint32_t height) {
  const std::uint32_t u = unit_for(width, height);
  const std::uint32_t bx = 6 * u + 2 * u, by = 6 * u + 2 * u;
  // A picture too small for all eight cells is refused before any sample could fall outside it.
  if (bx + kDigits * 12 * u > width || by + 18 * u > height) return std::nullopt;
  const auto segs = segment_boxes(u);
  std::uint64_t value = 0;
  for (std::uint32_t i = 0; i < kDigits; ++i) {
    std::uint8_t lit = 0;
    for (std::uint32_t s = 0; s < 7; ++s) {
      // One pixel at the middle of each segment is sampled, away from edges that scaling or
      // compression may blur. Cells are read from the left, so the highest digit comes first.
      const std::uint32_t x = bx + i * 12 * u + segs[s].x + segs[s].w / 2;
      const std::uint32_t y = by + segs[s].y + segs[s].h / 2;
      const std::uint8_t* p = bgra + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4;
      // Lit segments are drawn at 255 and dark ones at 0, so a mean above 128 leaves wide room for
      // decoding errors.
      if ((p[0] + p[1] + p[2]) / 3 > 128) lit |= static_cast<std::uint8_t>(1u << s);
    }
    const auto it = std::find(kSegments.begin(), kSegments.end(), lit);
    // Only the ten exact patterns count: 0x06 is 1, but a single misread segment that matches no
    // digit rejects the whole number.
    if (it == kSegments.end()) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(it - kSegments.begin());
  }
  return value;
}

}  // namespace platform::mac::screencapturekit
