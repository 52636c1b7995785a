// Stand-in for the Metal and Metal Performance Shaders calls of the host's
// GPU work: a device and command queue, the Lanczos kernel, compute
// pipelines built from Metal Shading Language source, a texture cache
// wrapping pixel-buffer planes as textures, and command buffers.
// The work runs on the CPU when a command buffer is committed. The Lanczos
// kernel is a separable Lanczos-3 filter, widened when it downscales so it
// does not alias. A compiled library offers the kernels its source declares
// (`kernel void name(`) that have a CPU counterpart here: `pack_chroma` (Cb
// above Cr of a BGRA texture, full-range BT.709) and `fill_uv` (neutral
// chroma); any other name is not found. Failures of every step, and the
// status a committed buffer ends in, can be scripted from tests.
//
//   std::string error;
//   auto lib = new_library_with_source(*device, source, &error);
//   auto fn = new_function_with_name(*lib, "pack_chroma");
//   auto pipeline = new_compute_pipeline_state(*device, *fn, &error);
//   auto commands = command_buffer(*queue);
//   auto enc = compute_command_encoder(*commands);
//   enc->set_compute_pipeline_state(pipeline);
//   enc->set_texture(src, 0); enc->set_texture(dst, 1);
//   enc->dispatch_threadgroups({(w + 7) / 8, (h + 7) / 8, 1}, {8, 8, 1});
//   enc->end_encoding(); commands->commit(); commands->wait_until_completed();
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
// Texture formats over 8-bit planes; reads and writes are normalised to
// 0..1, and a BGRA8Unorm texture presents red, green and blue in r, g, b.
enum class PixelFormat : std::uint8_t { BGRA8Unorm, R8Unorm, RG8Unorm };

// A texture over one plane of a pixel buffer (plane 0 of a single-plane one).
struct Texture {
  corevideo::PixelBufferHandle buffer;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool writable = false;
  PixelFormat format = PixelFormat::BGRA8Unorm;
  std::size_t plane = 0;
};

// A compiled library: the kernels its source declares.
struct Library {
  std::vector<std::string> kernels;
};
struct Function {
  std::string name;
};
struct ComputePipelineState {
  std::string function;
};

struct Size {
  std::uint32_t width = 1, height = 1, depth = 1;
};
class CommandBuffer {
 public:
  // How a committed buffer ended; only `Completed` means its outputs hold
  // what was encoded.
  enum class Status : std::uint8_t { NotCommitted, Completed, Error };

  void add(std::function<void()> work) { work_.push_back(std::move(work)); }
  // True once commit ran: nothing may be encoded into it any more.
  bool committed() const noexcept { return status_ != Status::NotCommitted; }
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

// Records dispatches into its command buffer; each runs, with the pipeline,
// textures and bytes bound when it was recorded, when the buffer commits.
class ComputeCommandEncoder {
 public:
  explicit ComputeCommandEncoder(CommandBuffer& commands) : commands_(&commands) {}
  void set_compute_pipeline_state(std::shared_ptr<const ComputePipelineState> pipeline);
  void set_texture(const Texture& texture, std::size_t index);
  void set_bytes(const void* bytes, std::size_t length, std::size_t index);
  // Runs the kernel for every thread of groups × threads_per_group (2-D).
  void dispatch_threadgroups(Size groups, Size threads_per_group);
  void end_encoding() noexcept { commands_ = nullptr; }

  static constexpr std::size_t kSlots = 8;
  struct Bindings {
    std::shared_ptr<const ComputePipelineState> pipeline;
    std::optional<Texture> textures[kSlots];
    std::vector<std::uint8_t> bytes[kSlots];
  };

 private:
  CommandBuffer* commands_;
  Bindings bound_;
};

// Null on a scripted failure, as the platform answers nil.
std::shared_ptr<Device> create_system_default_device();
std::shared_ptr<CommandQueue> new_command_queue(const Device& device);
bool lanczos_class_available();
std::shared_ptr<LanczosScale> new_lanczos_scale(const Device& device);
std::shared_ptr<CommandBuffer> command_buffer(CommandQueue& queue);
std::shared_ptr<ComputeCommandEncoder> compute_command_encoder(CommandBuffer& commands);

// Compiles Metal Shading Language source; null with `error` set when it
// fails.
std::shared_ptr<Library> new_library_with_source(const Device& device, std::string_view source, std::string* error);
// Null when the library does not declare the kernel or no CPU counterpart
// of that name exists.
std::shared_ptr<Function> new_function_with_name(const Library& library, std::string_view name);
std::shared_ptr<ComputePipelineState> new_compute_pipeline_state(const Device& device, const Function& function,
                                                                 std::string* error);

// CVReturn-style status: 0 is success.
std::int32_t texture_cache_create(const Device& device, std::shared_ptr<TextureCache>* out);
std::int32_t texture_from_image(TextureCache& cache, corevideo::PixelBufferRef buffer, std::uint32_t width,
                                std::uint32_t height, bool shader_write, std::optional<Texture>* out);
// A texture of `format` over `plane` of `buffer` (plane 0 of a single-plane
// buffer); the plane must hold that format and cover width × height.
std::int32_t texture_from_plane(TextureCache& cache, corevideo::PixelBufferRef buffer, PixelFormat format,
                                std::uint32_t width, std::uint32_t height, std::size_t plane, bool shader_write,
                                std::optional<Texture>* out);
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
  // Only the next this many committed buffers end in error.
  std::uint32_t command_buffer_errors_next = 0;
  bool compute_encoder_nil = false;
  // Non-empty: compiling fails with this text.
  std::string compile_error;
  // Non-empty: making a pipeline state fails with this text.
  std::string pipeline_error;
};
void set_faults(const Faults& faults);
void clear_faults();
}  // namespace testing

}  // namespace platform::mac::metal
