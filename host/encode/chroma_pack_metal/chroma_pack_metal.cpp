/*
 * Compiles two compute kernels once per packer and runs them back to back for each frame, one
 * writing Cb and Cr into the luma plane, the other a constant into the chroma plane. Construction
 * checks the size, then builds the device, queue, pipelines, texture cache and buffer pool in the
 * order they depend on each other, returning an error text at the first step that fails. Packing
 * wraps the source and a fresh pool buffer as textures, encodes both passes in one command buffer
 * and waits for it. The device objects stay with the packer between frames, while textures and
 * command buffers last for one call.
 */
#include "host/encode/chroma_pack_metal/chroma_pack_metal.h"

#include <fmt/format.h>

#include <cstdint>

namespace tavric_host::chroma_pack_metal {
namespace cv = platform::mac::corevideo;
namespace mtl = platform::mac::metal;

// The function names and the texture and buffer indices here must agree with the lookups in
// make_from_source and the bindings in pack. Both kernels return early outside their picture
// because the dispatch is rounded up to whole 8 × 8 groups. Texture reads give 0..1 in r, g, b
// order even from a BGRA surface, hence the scaling by 255 and back. In the fill, 0.5 stands for
// 127.5 of 255 and is stored as 128.
const std::string_view kKernelSource = R"msl(
#include <metal_stdlib>
using namespace metal;

// One thread per output luma sample: Cb of source row y in rows y < H,
// Cr of source row y - H below.
kernel void pack_chroma(texture2d<float, access::read> src [[texture(0)]],
                        texture2d<float, access::write> luma [[texture(1)]],
                        constant uint2& dims [[buffer(0)]],
                        uint2 gid [[thread_position_in_grid]]) {
  const uint w = dims.x;
  const uint h = dims.y;
  if (gid.x >= w || gid.y >= 2 * h) return;
  const bool cb = gid.y < h;
  const uint row = cb ? gid.y : gid.y - h;
  const float4 px = src.read(uint2(gid.x, row)) * 255.0;
  const float v = cb ? 128.0 - 0.1146 * px.r - 0.3854 * px.g + 0.5 * px.b
                     : 128.0 + 0.5 * px.r - 0.4542 * px.g - 0.0458 * px.b;
  luma.write(float4(clamp(v, 0.0, 255.0) / 255.0, 0.0, 0.0, 1.0), gid);
}

// Neutral chroma everywhere.
kernel void fill_uv(texture2d<float, access::write> uv [[texture(0)]],
                    uint2 gid [[thread_position_in_grid]]) {
  if (gid.x >= uv.get_width() || gid.y >= uv.get_height()) return;
  uv.write(float4(0.5, 0.5, 0.0, 1.0), gid);
}
)msl";

namespace {

// Rounds up so that a partial group still runs: 10 samples take 2 groups, 16 threads, and the
// kernel discards the last 6. The 64-bit parameter lets callers pass a doubled height without
// wrapping.
std::uint32_t groups_of_8(std::uint64_t n) { return static_cast<std::uint32_t>((n + 7) / 8); }

const char* status_text(mtl::CommandBuffer::Status status) {
  switch (status) {
    case mtl::CommandBuffer::Status::NotCommitted: return "not committed";
    case mtl::CommandBuffer::Status::Completed: return "completed";
    case mtl::CommandBuffer::Status::Error: return "error";
  }
  // Reached for a status value outside the cases above; with no default label, the compiler can
  // warn when an enumerator is added.
  return "unknown";
}

}  // namespace

std::expected<mtl::Texture, std::string> wrap(mtl::TextureCache& cache, cv::PixelBufferRef buffer,
                                              mtl::PixelFormat format, std::uint32_t width, std::uint32_t height,
                                              std::size_t plane, bool shader_write) {
  std::optional<mtl::Texture> texture;
  // Creation can fail in two ways, reported apart: a non-zero status, or a zero status with no
  // texture behind it.
  if (const auto status = mtl::texture_from_plane(cache, buffer, format, width, height, plane, shader_write, &texture);
      status != 0) {
    return std::unexpected(
        fmt::format("CVMetalTextureCacheCreateTextureFromImage(plane {}) failed: {}", plane, status));
  }
  if (!texture) return std::unexpected(fmt::format("CVMetalTextureGetTexture(plane {}) returned nil", plane));
  return std::move(*texture);
}

std::expected<MetalChromaPacker, std::string> MetalChromaPacker::make(std::uint32_t width, std::uint32_t height) {
  return make_from_source(width, height, kKernelSource);
}

std::expected<MetalChromaPacker, std::string> MetalChromaPacker::make_from_source(std::uint32_t width,
                                                                                  std::uint32_t height,
                                                                                  std::string_view source) {
  // The chroma plane is W / 2 samples wide, so an odd width has no exact plane. An odd height is
  // accepted because the output height, 2H, is even regardless.
  if (width == 0 || width % 2 != 0 || height == 0) {
    return std::unexpected(fmt::format("MetalChromaPacker: bad dims {}×{} (w must be even, non-zero)", width, height));
  }
  // Filled in step by step and returned only when complete; an early return destroys whatever was
  // built so far.
  MetalChromaPacker p;
  p.width_ = width;
  p.height_ = height;
  p.device_ = mtl::create_system_default_device();
  if (!p.device_) return std::unexpected(std::string("MTLCreateSystemDefaultDevice returned nil (no Metal device)"));
  p.queue_ = mtl::new_command_queue(*p.device_);
  if (!p.queue_) return std::unexpected(std::string("newCommandQueue failed"));
  // Shared by the library build and both pipeline builds; each message is read right after its own
  // call fails.
  std::string error;
  const auto library = mtl::new_library_with_source(*p.device_, source, &error);
  if (!library) return std::unexpected("MSL compile failed: " + error);
  const auto pack_fn = mtl::new_function_with_name(*library, "pack_chroma");
  if (!pack_fn) return std::unexpected(std::string("MSL function pack_chroma not found"));
  const auto fill_fn = mtl::new_function_with_name(*library, "fill_uv");
  if (!fill_fn) return std::unexpected(std::string("MSL function fill_uv not found"));
  p.pack_pipeline_ = mtl::new_compute_pipeline_state(*p.device_, *pack_fn, &error);
  if (!p.pack_pipeline_) return std::unexpected("pack pipeline failed: " + error);
  p.fill_pipeline_ = mtl::new_compute_pipeline_state(*p.device_, *fill_fn, &error);
  if (!p.fill_pipeline_) return std::unexpected("fill pipeline failed: " + error);
  if (const auto status = mtl::texture_cache_create(*p.device_, &p.cache_); status != 0) {
    return std::unexpected(fmt::format("CVMetalTextureCacheCreate failed: {}", status));
  }
  // W × 2H can pass u32 only for a height no capture has.
  if (std::uint64_t{height} * 2 > UINT32_MAX) {
    // Refused before the pool is built, since height * 2 below is 32-bit arithmetic and would
    // wrap.
    return std::unexpected(fmt::format("CVPixelBufferPoolCreate(420f) failed: {}", cv::kReturnInvalidArgument));
  }
  // For 1920 × 1080 the pool hands out 1920 × 2160 buffers, with a chroma plane of 960 × 1080
  // pairs.
  p.pool_ = std::make_shared<cv::PixelBufferPool>(width, height * 2, cv::kPixelFormat420YpCbCr8BiPlanarFullRange);
  return p;
}

std::expected<RetainedChromaBuffer, std::string> MetalChromaPacker::pack(cv::PixelBufferRef source) {
  if (source == nullptr) return std::unexpected(std::string("pack: null source pixel buffer"));
  // The texture is requested at the packer's own size, not the source's, so a source too small for
  // it fails here.
  auto src = wrap(*cache_, source, mtl::PixelFormat::BGRA8Unorm, width_, height_, 0, false);
  if (!src) return std::unexpected(std::move(src.error()));
  cv::PixelBufferRef raw = nullptr;
  if (const auto status = pool_->create_pixel_buffer(&raw); status != 0 || raw == nullptr) {
    return std::unexpected(fmt::format("CVPixelBufferPoolCreatePixelBuffer failed: {}", status));
  }
  // Takes over the reference that creation returned, so each error return below gives the buffer
  // back.
  auto out = cv::PixelBufferHandle::adopt(raw);
  auto luma = wrap(*cache_, out.get(), mtl::PixelFormat::R8Unorm, width_, height_ * 2, 0, true);
  if (!luma) return std::unexpected(std::move(luma.error()));
  // Each RG8 texel is one Cb and Cr pair. The plane is half the buffer in both directions: W / 2
  // wide and, from 2H, H high.
  auto uv = wrap(*cache_, out.get(), mtl::PixelFormat::RG8Unorm, width_ / 2, height_, 1, true);
  if (!uv) return std::unexpected(std::move(uv.error()));
  const auto commands = mtl::command_buffer(*queue_);
  if (!commands) return std::unexpected(std::string("commandBuffer nil"));
  const auto encoder = mtl::compute_command_encoder(*commands);
  if (!encoder) return std::unexpected(std::string("computeCommandEncoder nil"));
  // Holds the source height, not the doubled one; the kernel does the doubling itself.
  const std::uint32_t dims[2] = {width_, height_};
  encoder->set_compute_pipeline_state(pack_pipeline_);
  encoder->set_texture(*src, 0);
  encoder->set_texture(*luma, 1);
  encoder->set_bytes(dims, sizeof dims, 0);
  // For 1920 × 1080 this is 240 × 270 groups of 8 × 8 threads.
  encoder->dispatch_threadgroups({groups_of_8(width_), groups_of_8(std::uint64_t{height_} * 2), 1}, {8, 8, 1});
  encoder->set_compute_pipeline_state(fill_pipeline_);
  // Slot 0 changes from the source to the chroma plane. The first dispatch is already encoded with
  // its own bindings and is not affected.
  encoder->set_texture(*uv, 0);
  encoder->dispatch_threadgroups({groups_of_8(width_ / 2), groups_of_8(height_), 1}, {8, 8, 1});
  encoder->end_encoding();
  commands->commit();
  // Waiting here keeps the local texture wrappers alive until the GPU has finished with them, and
  // makes the status below final.
  commands->wait_until_completed();
  // Lets the cache release textures no longer in use. It comes before the status check so that a
  // failed frame is flushed too.
  mtl::flush(*cache_);
  // A pass that did not complete leaves the pool buffer stale or undefined;
  // encoding it would publish a wrong picture as good.
  if (const auto status = commands->status(); status != mtl::CommandBuffer::Status::Completed) {
    return std::unexpected(fmt::format("command buffer did not complete (status {})", status_text(status)));
  }
  return RetainedChromaBuffer(std::move(out));
}

}  // namespace tavric_host::chroma_pack_metal
