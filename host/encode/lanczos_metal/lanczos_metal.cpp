/*
 * Runs one blocking Metal pass per picture: the source and a pooled destination are wrapped as
 * textures, the kernel is encoded, and the result is checked after the wait. `make` builds the
 * device objects once and `scale` reuses them, replacing only the pool. A failing step returns a
 * string naming it, so the caller gets neither a half-built scaler nor an unfinished picture.
 * `scale` writes the shared kernel's factors and may swap the pool, so calls on one scaler must
 * not overlap.
 */
#include "host/encode/lanczos_metal/lanczos_metal.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "host/platform/logging/log_budget.h"
#include "host/policy/base_au_diag/base_au_diag.h"
#include "platform/log/log.h"

namespace tavric_host::lanczos_metal {
namespace cv = platform::mac::corevideo;
namespace mtl = platform::mac::metal;

namespace {

// The steady clock never runs backwards, so the difference cannot be negative and the cast to
// unsigned is sound.
std::uint64_t since_us(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

}  // namespace

std::expected<LanczosScaler, std::string> LanczosScaler::make(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return std::unexpected(fmt::format("LanczosScaler: bad dims {}×{}", width, height));
  LanczosScaler s;
  s.device_ = mtl::create_system_default_device();
  if (!s.device_) return std::unexpected(std::string("MTLCreateSystemDefaultDevice nil"));
  s.queue_ = mtl::new_command_queue(*s.device_);
  if (!s.queue_) return std::unexpected(std::string("newCommandQueue nil"));
  // Asked before the kernel is built, so that a missing class and a failed initialiser give
  // different messages.
  if (!mtl::lanczos_class_available()) return std::unexpected(std::string("MPSImageLanczosScale class not found"));
  s.kernel_ = mtl::new_lanczos_scale(*s.device_);
  if (!s.kernel_) return std::unexpected(std::string("MPSImageLanczosScale initWithDevice returned nil"));
  if (const auto status = mtl::texture_cache_create(*s.device_, &s.cache_); status != 0) {
    return std::unexpected(fmt::format("CVMetalTextureCacheCreate failed: {}", status));
  }
  // Made here so that `pool_` is non-null for the size comparison in `scale` and for the width and
  // height getters, which dereference it unchecked.
  s.pool_ = std::make_shared<cv::PixelBufferPool>(width, height, cv::kPixelFormat32BGRA);
  s.pools_made_ = 1;
  return s;
}

std::expected<cv::PixelBufferHandle, std::string> LanczosScaler::scale(cv::PixelBufferRef src, std::uint32_t src_width,
                                                                       std::uint32_t src_height,
                                                                       std::uint32_t target_width,
                                                                       std::uint32_t target_height) {
  if (src_width == 0 || src_height == 0 || target_width == 0 || target_height == 0) {
    return std::unexpected(fmt::format("LanczosScaler: bad dims {}×{}", target_width, target_height));
  }
  // At most 512 scale calls of the process are timed; costs one load once
  // they are spent or the diagnostics are off.
  const std::optional<std::chrono::steady_clock::time_point> start =
      base_au_diag::stage_timer(logging::process_budget(logging::Budget::timed_scales));
  // Only the latest size is kept: repeated calls at one size share a pool, while alternating
  // between two sizes would build a new pool on every call.
  if (target_width != pool_->width() || target_height != pool_->height()) {
    pool_ = std::make_shared<cv::PixelBufferPool>(target_width, target_height, cv::kPixelFormat32BGRA);
    ++pools_made_;
  }
  cv::PixelBufferRef raw = nullptr;
  if (const auto status = pool_->create_pixel_buffer(&raw); status != 0) {
    return std::unexpected(fmt::format("CVPixelBufferPoolCreatePixelBuffer failed: {}", status));
  }
  // The handle takes over the reference from the create call, so the error returns below give the
  // buffer back without an explicit release.
  auto dst = cv::PixelBufferHandle::adopt(raw);
  std::optional<mtl::Texture> src_tex, dst_tex;
  if (const auto status = mtl::texture_from_image(*cache_, src, src_width, src_height, false, &src_tex); status != 0) {
    return std::unexpected(fmt::format("CVMetalTextureCacheCreateTextureFromImage failed: {}", status));
  }
  if (const auto status = mtl::texture_from_image(*cache_, dst.get(), target_width, target_height, true, &dst_tex);
      status != 0) {
    return std::unexpected(fmt::format("CVMetalTextureCacheCreateTextureFromImage failed: {}", status));
  }
  // Each mark counts from `start`, not from the previous mark: wrapped 40 and encoded 65 mean that
  // encoding took 25 µs. Without a timer the marks stay 0 and are not logged.
  const std::uint64_t wrapped_us = start ? since_us(*start) : 0;
  auto commands = mtl::command_buffer(*queue_);
  if (!commands) return std::unexpected(std::string("commandBuffer nil"));
  // The cast keeps this from being an integer division, which would give 0 for any downscale; 3584
  // to 1792 gives 0.5. The axes are independent, so the aspect ratio may change.
  kernel_->scale_x = static_cast<double>(target_width) / src_width;
  kernel_->scale_y = static_cast<double>(target_height) / src_height;
  kernel_->translate_x = 0;
  kernel_->translate_y = 0;
  mtl::encode_lanczos(*kernel_, *commands, *src_tex, *dst_tex);
  const std::uint64_t encoded_us = start ? since_us(*start) : 0;
  commands->commit();
  const std::uint64_t committed_us = start ? since_us(*start) : 0;
  // The destination holds the picture only once the GPU has finished, and the status and GPU times
  // read below are final only then.
  commands->wait_until_completed();
  const std::uint64_t completed_us = start ? since_us(*start) : 0;
  // Lets the cache drop textures no longer in use. It stands before the status check, so failed
  // passes flush too.
  mtl::flush(*cache_);
  // Also logged for a pass that failed, because the status is checked afterwards. The marks are in
  // microseconds, the GPU and kernel times in seconds.
  if (start) {
    TAVRIC_INFO("tavric_host::lanczos_metal", "BASE Lanczos cumulative stage diag", {"sw", src_width},
                {"sh", src_height}, {"tw", target_width}, {"th", target_height}, {"wrapped_us", wrapped_us},
                {"encoded_us", encoded_us}, {"committed_us", committed_us}, {"completed_us", completed_us},
                {"flushed_us", since_us(*start)}, {"gpu_start_s", commands->gpu_start_time()},
                {"gpu_end_s", commands->gpu_end_time()}, {"kernel_start_s", commands->kernel_start_time()},
                {"kernel_end_s", commands->kernel_end_time()});
  }
  // A pass that did not complete leaves the pool buffer stale or
  // uninitialised; it must not be encoded as if it were the frame.
  if (commands->status() != mtl::CommandBuffer::Status::Completed) {
    return std::unexpected(std::string("Lanczos command buffer did not complete"));
  }
  return dst;
}

}  // namespace tavric_host::lanczos_metal
