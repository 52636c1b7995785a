// Packs one captured BGRA frame into the carrier picture of the 4:4:4 chroma
// layer on the GPU, straight from the frame's surface: a full-range 4:2:0
// bi-planar buffer ('420f') of W × 2H whose luma plane holds Cb of source
// row y in row y and Cr in row H + y (full-range BT.709, one sample per
// source pixel), and whose chroma plane is neutral (128). The chroma
// session encodes that buffer, so full-resolution chroma travels as luma.
//
// One packer serves one source size; the chroma worker makes a new one when
// the size changes. `pack` blocks until the GPU has finished, so it runs on
// the worker's thread, never on the capture queue. A pass that does not
// complete is an error: its pool buffer holds stale or undefined bytes.
//
//   auto packer = MetalChromaPacker::make(1920, 1080);
//   auto packed = packer->pack(captured);        // 1920 × 2160 '420f'
//   encoder.submit(packed->as_ptr(), fid, fid, want_key);
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/mac/corevideo/pixel_buffer.h"
#include "platform/mac/metal/metal.h"

namespace tavric_host::chroma_pack_metal {

// The packer's kernels in Metal Shading Language, compiled when a packer is
// made.
extern const std::string_view kKernelSource;

// One packed picture; owns one reference to the pool buffer. The encoder
// keeps its own once the buffer is submitted.
class RetainedChromaBuffer {
 public:
  explicit RetainedChromaBuffer(platform::mac::corevideo::PixelBufferHandle buffer) : buffer_(std::move(buffer)) {}
  platform::mac::corevideo::PixelBufferRef as_ptr() const noexcept { return buffer_.get(); }

 private:
  platform::mac::corevideo::PixelBufferHandle buffer_;
};

// Wraps `plane` of `buffer` as a texture of `format`; the wrapper must
// outlive every use of the texture in a command buffer.
std::expected<platform::mac::metal::Texture, std::string> wrap(platform::mac::metal::TextureCache& cache,
                                                               platform::mac::corevideo::PixelBufferRef buffer,
                                                               platform::mac::metal::PixelFormat format,
                                                               std::uint32_t width, std::uint32_t height,
                                                               std::size_t plane, bool shader_write);

class MetalChromaPacker {
 public:
  // W must be even and non-zero, H non-zero.
  static std::expected<MetalChromaPacker, std::string> make(std::uint32_t width, std::uint32_t height);
  // The same from other kernel source (a library missing a kernel fails).
  static std::expected<MetalChromaPacker, std::string> make_from_source(std::uint32_t width, std::uint32_t height,
                                                                        std::string_view source);

  std::expected<RetainedChromaBuffer, std::string> pack(platform::mac::corevideo::PixelBufferRef source);

  std::uint32_t width() const noexcept { return width_; }
  std::uint32_t height() const noexcept { return height_; }

 private:
  MetalChromaPacker() = default;

  std::shared_ptr<platform::mac::metal::Device> device_;
  std::shared_ptr<platform::mac::metal::CommandQueue> queue_;
  std::shared_ptr<const platform::mac::metal::ComputePipelineState> pack_pipeline_;
  std::shared_ptr<const platform::mac::metal::ComputePipelineState> fill_pipeline_;
  std::shared_ptr<platform::mac::metal::TextureCache> cache_;
  std::shared_ptr<platform::mac::corevideo::PixelBufferPool> pool_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

}  // namespace tavric_host::chroma_pack_metal
