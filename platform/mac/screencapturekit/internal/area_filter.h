// Scaling a BGRA picture by area: each output pixel is the mean of the
// source pixels its footprint covers, weighted by how much of each it
// covers. Every source row and column counts (none is skipped, as nearest
// sampling skips them when shrinking), and an output rectangle depends only
// on the source pixels under it, so a drawing's rectangle rounded outwards
// is all that changes.
//
//   AreaFilter f(1920, 1080, 1280, 720);                 // source, then output size
//   f.apply(src, src_stride, dst, dst_stride, {0, 0, 1280, 720});
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::mac::screencapturekit::internal {

class AreaFilter {
 public:
  AreaFilter(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t width, std::uint32_t height);

  struct Area {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };
  // Writes `area` of the output (clipped to it) from the source picture.
  void apply(const std::uint8_t* src, std::size_t src_stride, std::uint8_t* dst, std::size_t dst_stride,
             Area area) const;

  std::uint32_t width() const noexcept { return static_cast<std::uint32_t>(columns_.size()); }
  std::uint32_t height() const noexcept { return static_cast<std::uint32_t>(rows_.size()); }

 private:
  // The source pixels under one output pixel along an axis, and their
  // weights (summing to kOne) at `at` in the weight list.
  struct Span {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    std::uint32_t at = 0;
  };
  static constexpr std::uint32_t kShift = 14;
  static constexpr std::uint32_t kOne = 1U << kShift;
  static void spans(std::uint32_t source, std::uint32_t out, std::vector<Span>& spans,
                    std::vector<std::uint32_t>& weights);

  std::vector<Span> columns_;
  std::vector<Span> rows_;
  std::vector<std::uint32_t> column_weights_;
  std::vector<std::uint32_t> row_weights_;
};

}  // namespace platform::mac::screencapturekit::internal
