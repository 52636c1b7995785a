// Downscales a captured BGRA pixel buffer with the GPU's Lanczos kernel into a
// pooled BGRA buffer of the target size, so text stays sharp in the scaled
// base encoder. One scaler per scaled encoder, used on the capture queue;
// `scale` blocks until the GPU has finished.
//
//   auto scaler = LanczosScaler::make(1792, 1168);
//   auto scaled = scaler->scale(captured, 3584, 2336, 1792, 1168);
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "platform/mac/corevideo/pixel_buffer.h"
#include "platform/mac/metal/metal.h"

namespace tavric_host::lanczos_metal {

class LanczosScaler {
 public:
  static std::expected<LanczosScaler, std::string> make(std::uint32_t width, std::uint32_t height);

  // A retained destination buffer from the pool; the pool is remade only
  // when the target size changes.
  std::expected<platform::mac::corevideo::PixelBufferHandle, std::string> scale(
      platform::mac::corevideo::PixelBufferRef src, std::uint32_t src_width, std::uint32_t src_height,
      std::uint32_t target_width, std::uint32_t target_height);

  std::uint32_t pool_width() const noexcept { return pool_->width(); }
  std::uint32_t pool_height() const noexcept { return pool_->height(); }
  std::uint64_t pools_made() const noexcept { return pools_made_; }

 private:
  LanczosScaler() = default;

  std::shared_ptr<platform::mac::metal::Device> device_;
  std::shared_ptr<platform::mac::metal::CommandQueue> queue_;
  std::shared_ptr<platform::mac::metal::LanczosScale> kernel_;
  std::shared_ptr<platform::mac::metal::TextureCache> cache_;
  std::shared_ptr<platform::mac::corevideo::PixelBufferPool> pool_;
  std::uint64_t pools_made_ = 0;
};

}  // namespace tavric_host::lanczos_metal
