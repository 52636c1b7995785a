// BGRA buffers at a session's coded size: an IOSurface-backed pool and a
// pixel-transfer scaler that keeps one pool per size.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "host/encode/encode_vt_mac/error.h"
#include "platform/mac/corevideo/pixel_buffer.h"
#include "platform/mac/videotoolbox/session.h"

namespace tavric_host::encode_vt_mac {

std::expected<platform::mac::corevideo::PixelBufferPool, Error> build_bgra_pool(std::uint32_t width,
                                                                                std::uint32_t height);

// One pool buffer, released when dropped.
class ScaledBuffer {
 public:
  explicit ScaledBuffer(platform::mac::corevideo::PixelBufferHandle buffer) : buffer_(std::move(buffer)) {}
  // For submission; the encoder takes its own reference.
  platform::mac::corevideo::PixelBufferRef as_ptr() const noexcept { return buffer_.get(); }

 private:
  platform::mac::corevideo::PixelBufferHandle buffer_;
};

class VtPixelScaler {
 public:
  static std::expected<VtPixelScaler, Error> create(std::uint32_t width, std::uint32_t height);
  VtPixelScaler(VtPixelScaler&& other) noexcept;
  VtPixelScaler& operator=(VtPixelScaler&&) = delete;
  ~VtPixelScaler();

  std::expected<ScaledBuffer, Error> scale(platform::mac::corevideo::PixelBufferRef source, std::uint32_t width,
                                           std::uint32_t height);
  std::uint32_t pool_width() const noexcept { return pool_->width(); }
  std::uint32_t pool_height() const noexcept { return pool_->height(); }
  // Pools built so far (the first included).
  std::uint32_t pools_built() const noexcept { return pools_built_; }

 private:
  VtPixelScaler(platform::mac::videotoolbox::TransferRef transfer, platform::mac::corevideo::PixelBufferPool pool)
      : transfer_(transfer), pool_(std::move(pool)) {}
  platform::mac::videotoolbox::TransferRef transfer_ = nullptr;
  std::optional<platform::mac::corevideo::PixelBufferPool> pool_;
  std::uint32_t pools_built_ = 1;
};

}  // namespace tavric_host::encode_vt_mac
