/*
 * Scales source pixel buffers into pooled BGRA buffers through one VideoToolbox transfer session.
 * Creation makes the session and a first pool; each scale call then draws a buffer from the pool,
 * replacing the pool first if the size changed. The scaler owns the session and tears it down
 * once.
 */
#include "host/encode/encode_vt_mac/pixel_scaler.h"

#include <fmt/format.h>

namespace tavric_host::encode_vt_mac {
namespace vt = platform::mac::videotoolbox;
namespace cv = platform::mac::corevideo;

std::expected<cv::PixelBufferPool, Error> build_bgra_pool(std::uint32_t width, std::uint32_t height) {
  // A zero side is refused before a pool is constructed, with the error worded as a failed pool
  // creation.
  if (width == 0 || height == 0) {
    return std::unexpected(Error{fmt::format("CVPixelBufferPoolCreate failed: {}", cv::kReturnInvalidArgument)});
  }
  return cv::PixelBufferPool(width, height, cv::kPixelFormat32BGRA);
}

std::expected<VtPixelScaler, Error> VtPixelScaler::create(std::uint32_t width, std::uint32_t height) {
  vt::TransferRef transfer = nullptr;
  if (vt::OSStatus s = vt::create_pixel_transfer_session(&transfer); s != vt::kNoErr) {
    return std::unexpected(Error{fmt::format("VTPixelTransferSessionCreate failed: {}", s)});
  }
  auto pool = build_bgra_pool(width, height);
  // No scaler exists yet to own the session, so it must be released by hand here.
  if (!pool) {
    vt::invalidate(transfer);
    vt::release(transfer);
    return std::unexpected(pool.error());
  }
  return VtPixelScaler(transfer, std::move(*pool));
}

VtPixelScaler::VtPixelScaler(VtPixelScaler&& o) noexcept
    : transfer_(o.transfer_), pool_(std::move(o.pool_)), pools_built_(o.pools_built_) {
  // The emptied source skips the teardown in its destructor, so the session is not released twice.
  o.transfer_ = nullptr;
}

VtPixelScaler::~VtPixelScaler() {
  pool_.reset();
  if (transfer_) {
    vt::invalidate(transfer_);
    vt::release(transfer_);
  }
}

std::expected<ScaledBuffer, Error> VtPixelScaler::scale(cv::PixelBufferRef source, std::uint32_t width,
                                                        std::uint32_t height) {
  // One pool is held at a time: starting at 1280x720, going to 640x360 and back brings
  // pools_built_ to 3. If the new pool fails, the old one stays in place.
  if (width != pool_->width() || height != pool_->height()) {
    auto pool = build_bgra_pool(width, height);
    if (!pool) return std::unexpected(pool.error());
    pool_.emplace(std::move(*pool));
    ++pools_built_;
  }
  cv::PixelBufferRef out = nullptr;
  if (cv::CVReturn r = pool_->create_pixel_buffer(&out); r != cv::kReturnSuccess || out == nullptr) {
    return std::unexpected(Error{fmt::format("CVPixelBufferPoolCreatePixelBuffer failed: {}", r)});
  }
  // Adopted before the transfer, so a failed transfer still releases the buffer on return.
  auto handle = cv::PixelBufferHandle::adopt(out);
  if (vt::OSStatus s = vt::transfer_image(transfer_, source, out); s != vt::kNoErr) {
    return std::unexpected(Error{fmt::format("VTPixelTransferSessionTransferImage failed: {}", s)});
  }
  return ScaledBuffer(std::move(handle));
}

}  // namespace tavric_host::encode_vt_mac
