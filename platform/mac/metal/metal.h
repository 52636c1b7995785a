// Stand-in for the Metal and Metal Performance Shaders calls of the host's
// GPU Lanczos scaler: a device and command queue, the Lanczos kernel, a
// texture cache wrapping pixel buffers as textures, and command buffers.
// The work runs on the CPU when a command buffer is committed; the kernel is
// a separable Lanczos-3 filter, widened when it downscales so it does not
// alias. Failures of every step can be scripted from tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/mac/corevideo/pixel_buffer.h"

namespace platform::mac::metal {

struct Device {};
struct CommandQueue {};
struct TextureCache {
  std::uint64_t flushes = 0;
};
// The kernel with its scale transform.
struct LanczosScale {
  double scale_x = 1, scale_y = 1, translate_x = 0, translate_y = 0;
};
// A BGRA8Unorm texture over plane 0 of a pixel buffer.
struct Texture {
  corevideo::PixelBufferHandle buffer;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool writable = false;
};
class CommandBuffer {
 public:
  // How a committed buffer ended; only `Completed` means its outputs hold
  // what was encoded.
  enum class Status : std::uint8_t { NotCommitted, Completed, Error };

  void add(std::function<void()> work) { work_.push_back(std::move(work)); }
  void commit();
  void wait_until_completed() const noexcept {}

  Status status() const noexcept { return status_; }
  // The GPU's own times of the buffer and of its kernels, in seconds on the
  // host's monotonic clock; 0 before completion.
  double gpu_start_time() const noexcept { return gpu_start_s_; }
  double gpu_end_time() const noexcept { return gpu_end_s_; }
  double kernel_start_time() const noexcept { return gpu_start_s_; }
  double kernel_end_time() const noexcept { return gpu_end_s_; }

 private:
  std::vector<std::function<void()>> work_;
  Status status_ = Status::NotCommitted;
  double gpu_start_s_ = 0;
  double gpu_end_s_ = 0;
};

// Null on a scripted failure, as the platform answers nil.
std::shared_ptr<Device> create_system_default_device();
std::shared_ptr<CommandQueue> new_command_queue(const Device& device);
bool lanczos_class_available();
std::shared_ptr<LanczosScale> new_lanczos_scale(const Device& device);
std::shared_ptr<CommandBuffer> command_buffer(CommandQueue& queue);

// CVReturn-style status: 0 is success.
std::int32_t texture_cache_create(const Device& device, std::shared_ptr<TextureCache>* out);
std::int32_t texture_from_image(TextureCache& cache, corevideo::PixelBufferRef buffer, std::uint32_t width,
                                std::uint32_t height, bool shader_write, std::optional<Texture>* out);
void flush(TextureCache& cache);

// Encodes the kernel from `src` to `dst` with its scale transform.
void encode_lanczos(const LanczosScale& kernel, CommandBuffer& commands, const Texture& src, const Texture& dst);

// The CPU kernel: BGRA `src` (sw × sh) into `dst` (dw × dh).
void lanczos3_bgra(const std::uint8_t* src, std::uint32_t sw, std::uint32_t sh, std::size_t src_stride,
                   std::uint8_t* dst, std::uint32_t dw, std::uint32_t dh, std::size_t dst_stride);

namespace testing {
struct Faults {
  bool no_device = false;
  bool no_queue = false;
  bool no_lanczos_class = false;
  bool lanczos_init_nil = false;
  std::int32_t texture_cache_status = 0;
  std::int32_t texture_status = 0;
  bool command_buffer_nil = false;
  // Committed buffers end in error without running their work.
  bool command_buffer_error = false;
};
void set_faults(const Faults& faults);
void clear_faults();
}  // namespace testing

}  // namespace platform::mac::metal
