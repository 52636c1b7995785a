/*
 * Resizes a four-channel picture by weighted averaging along two independent axes. The constructor
 * works out, for each output column and row, which source pixels lie under it and their
 * fixed-point weights. Applying the filter only reads those tables, so one filter serves any
 * number of pictures of the same sizes.
 */
#include "platform/mac/screencapturekit/internal/area_filter.h"

#include <algorithm>

namespace platform::mac::screencapturekit::internal {

AreaFilter::AreaFilter(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t width,
                       std::uint32_t height) {
  spans(source_width, width, columns_, column_weights_);
  spans(source_height, height, rows_, row_weights_);
}

void AreaFilter::spans(std::uint32_t source, std::uint32_t out, std::vector<Span>& spans,
                       std::vector<std::uint32_t>& weights) {
  spans.assign(out, {});
  weights.clear();
  // Without source pixels the spans keep a count of 0, so apply sums nothing and writes zero
  // bytes.
  if (source == 0) return;
  // In units of 1/out of a source pixel, output pixel i covers
  // [i * source, (i + 1) * source) and source pixel j [j * out, (j + 1) * out).
  for (std::uint32_t i = 0; i < out; ++i) {
    const std::uint64_t begin = std::uint64_t{i} * source;
    const std::uint64_t end = begin + source;
    const auto first = static_cast<std::uint32_t>(begin / out);
    // The end is exclusive: end - 1 keeps a footprint that stops exactly on a pixel boundary from
    // taking in one more pixel of zero weight.
    const auto last = static_cast<std::uint32_t>(std::min<std::uint64_t>((end - 1) / out, source - 1));
    Span& s = spans[i];
    s.first = first;
    s.count = last - first + 1;
    s.at = static_cast<std::uint32_t>(weights.size());
    // Each weight is the step between the rounded shares covered before and
    // after the pixel, so none is negative and a span sums to kOne.
    const auto share = [&](std::uint64_t to) {
      // From 3 pixels to 2, output 0 covers 0 to 3 and source pixel 0 ends at 2: share(2) is 10923
      // and share(3) is 16384, so the weights are 10923 and 5461.
      return static_cast<std::uint32_t>((((to - begin) * kOne) + (source / 2)) / source);
    };
    for (std::uint32_t j = first; j <= last; ++j) {
      const std::uint64_t lo = std::max<std::uint64_t>(begin, std::uint64_t{j} * out);
      const std::uint64_t hi = std::min<std::uint64_t>(end, (std::uint64_t{j} + 1) * out);
      weights.push_back(share(hi) - share(lo));
    }
  }
}

// Both pointers address the top-left of whole pictures; dst is not the corner of the area.
void AreaFilter::apply(const std::uint8_t* src, std::size_t src_stride, std::uint8_t* dst, std::size_t dst_stride,
                       Area area) const {
  const std::uint32_t x1 = std::min(width(), area.x + area.width);
  const std::uint32_t y1 = std::min(height(), area.y + area.height);
  // Row and column weights multiply to a total of 1 << 28, so a sum can reach 255 << 28 and needs
  // 64 bits. Half of the total rounds to nearest.
  constexpr std::uint64_t kHalf = std::uint64_t{1} << ((2 * kShift) - 1);
  for (std::uint32_t y = area.y; y < y1; ++y) {
    const Span& r = rows_[y];
    std::uint8_t* out = dst + (dst_stride * y);
    for (std::uint32_t x = area.x; x < x1; ++x) {
      const Span& c = columns_[x];
      std::uint64_t sum[4] = {0, 0, 0, 0};
      for (std::uint32_t ty = 0; ty < r.count; ++ty) {
        const std::uint8_t* line = src + (src_stride * (r.first + ty)) + (std::size_t{c.first} * 4);
        const std::uint64_t wy = row_weights_[r.at + ty];
        for (std::uint32_t tx = 0; tx < c.count; ++tx) {
          const std::uint64_t w = wy * column_weights_[c.at + tx];
          const std::uint8_t* p = line + (std::size_t{tx} * 4);
          for (std::size_t k = 0; k < 4; ++k) sum[k] += w * p[k];
        }
      }
      for (std::size_t k = 0; k < 4; ++k)
        out[(std::size_t{x} * 4) + k] = static_cast<std::uint8_t>((sum[k] + kHalf) >> (2 * kShift));
    }
  }
}

}  // namespace platform::mac::screencapturekit::internal
