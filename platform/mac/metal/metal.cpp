/*
 * Carries out encoded GPU work on the CPU: encoders and encode_lanczos append closures to a
 * command buffer, and commit runs them in order on the calling thread. Kernel names found in
 * shader source pass through library, function and pipeline state until dispatch_threadgroups
 * looks them up in a table of C++ functions. Pixel buffers are locked only while a closure runs,
 * so a failed lock shows as untouched output, not as an encoding error. Scripted faults sit behind
 * one mutex and are read when objects are created and when buffers commit.
 */
#include "platform/mac/metal/metal.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <numbers>

namespace platform::mac::metal {
namespace {

std::mutex g_mu;
testing::Faults g_faults;

// Hands out a copy, so callers can read the strings in it after the lock is released.
testing::Faults faults() {
  std::lock_guard lock(g_mu);
  return g_faults;
}

// Whether the next committed buffer ends in error (consumes one scripted
// failure).
bool commit_fails() {
  std::lock_guard lock(g_mu);
  // The permanent fault is tested first and leaves the countdown alone. With only the countdown
  // set to 2, two commits fail and the third completes.
  if (g_faults.command_buffer_error) return true;
  if (g_faults.command_buffer_errors_next == 0) return false;
  --g_faults.command_buffer_errors_next;
  return true;
}

std::size_t bytes_per_pixel(PixelFormat format) {
  switch (format) {
    case PixelFormat::BGRA8Unorm: return 4;
    case PixelFormat::RG8Unorm: return 2;
    case PixelFormat::R8Unorm: return 1;
  }
  // Reached only by a value outside the enum; 0 equals none of the plane sizes 1, 2 and 4 that
  // texture_from_plane compares with, so such a format is refused.
  return 0;
}

// The mapped bytes of a texture's plane while its buffer is locked.
struct Mapped {
  std::uint8_t* base = nullptr;
  std::size_t stride = 0;
};

// Keeps a texture's pixel buffer locked for the lifetime of the object. It holds a plain reference
// taken from the texture, so the texture must outlive it. After a failed lock the mapped base
// stays null, which callers must test before touching pixels.
class PlaneLock {
 public:
  PlaneLock(const Texture& t, bool write) : buffer_(t.buffer.get()), flags_(write ? 0 : corevideo::kLockReadOnly) {
    if (corevideo::lock_base_address(buffer_, flags_) != corevideo::kReturnSuccess) {
      // A null buffer tells the destructor that there is no lock to release.
      buffer_ = nullptr;
      return;
    }
    // A plane count of 0 means a buffer without separate planes, whose memory is reached through
    // the whole-buffer calls.
    if (corevideo::plane_count(buffer_) == 0) {
      mapped_ = {corevideo::base_address(buffer_), corevideo::bytes_per_row(buffer_)};
    } else {
      mapped_ = {corevideo::base_address_of_plane(buffer_, t.plane),
                 corevideo::bytes_per_row_of_plane(buffer_, t.plane)};
    }
  }
  // A copy would unlock the same buffer a second time.
  PlaneLock(const PlaneLock&) = delete;
  PlaneLock& operator=(const PlaneLock&) = delete;
  ~PlaneLock() {
    if (buffer_ != nullptr) corevideo::unlock_base_address(buffer_, flags_);
  }
  const Mapped& mapped() const noexcept { return mapped_; }

 private:
  corevideo::PixelBufferRef buffer_;
  corevideo::LockFlags flags_;
  Mapped mapped_;
};

// A normalised float written to an 8-bit unorm texel: clamped, then rounded
// to nearest, as the GPU converts.
// NOLINTNEXTLINE(bugprone-incorrect-roundings): non-negative after the clamp, so this rounds half up
std::uint8_t to_unorm8(float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f); }

// kernel pack_chroma: texture 0 the BGRA source, texture 1 the W × 2H luma
// output, buffer 0 (W, H); Cb of source row y in rows y < H, Cr in rows
// H + y. Threads past (W, 2H), or past either texture, do nothing. Both
// output rows of a source row are computed together, so each source pixel
// is read once; the arithmetic is the kernel's, on 0..255 components.
void pack_chroma_kernel(const ComputeCommandEncoder::Bindings& b, std::uint32_t grid_w, std::uint32_t grid_h) {
  const auto& src = b.textures[0];
  const auto& dst = b.textures[1];
  // Buffer 0 must hold two 32-bit values, width then height, hence at least 8 bytes.
  if (!src || !dst || b.bytes[0].size() < 8) return;
  std::uint32_t dims[2];
  std::memcpy(dims, b.bytes[0].data(), sizeof dims);
  const std::uint32_t w = dims[0], h = dims[1];
  const PlaneLock in(*src, false);
  const PlaneLock out(*dst, true);
  if (in.mapped().base == nullptr || out.mapped().base == nullptr) return;
  const std::uint32_t xs = std::min({grid_w, w, src->width, dst->width});
  // Computed in 64 bits because twice the height may not fit in 32: a height of 2^31 would wrap to
  // 0 and nothing would be written.
  const auto ys = std::min({std::uint64_t{grid_h}, std::uint64_t{h} * 2, std::uint64_t{dst->height}});
  const auto clamp_code = [](float v) {
    // NOLINTNEXTLINE(bugprone-incorrect-roundings): non-negative after the clamp, so this rounds half up
    return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f) + 0.5f);
  };
  // Each pass handles one source row and up to two output rows. With h = 4 and ys = 6, rows 0 and
  // 1 write both Cb and Cr (output rows 4 and 5), while rows 2 and 3 write Cb alone.
  for (std::uint32_t row = 0; row < std::min(h, src->height); ++row) {
    const bool cb_row = row < ys;
    const bool cr_row = std::uint64_t{h} + row < ys;
    // Both conditions can only turn false as row grows, so the first row that writes nothing ends
    // the loop.
    if (!cb_row && !cr_row) break;
    const std::uint8_t* s = in.mapped().base + std::size_t{row} * in.mapped().stride;
    std::uint8_t* cb = out.mapped().base + std::size_t{row} * out.mapped().stride;
    std::uint8_t* cr = out.mapped().base + (std::size_t{h} + row) * out.mapped().stride;
    for (std::uint32_t x = 0; x < xs; ++x) {
      const std::uint8_t* px = s + std::size_t{4} * x;
      // BGRA stores blue first, so red is byte 2.
      const float r = px[2], g = px[1], bl = px[0];
      // The colour weights in each formula sum to zero, so any grey gives 128. Pure blue gives 128
      // + 127.5 = 255.5, which clamp_code limits to 255.
      if (cb_row) cb[x] = clamp_code(128.0f - 0.1146f * r - 0.3854f * g + 0.5f * bl);
      if (cr_row) cr[x] = clamp_code(128.0f + 0.5f * r - 0.4542f * g - 0.0458f * bl);
    }
  }
}

// kernel fill_uv: texture 0 an RG8 chroma plane, every element (0.5, 0.5).
void fill_uv_kernel(const ComputeCommandEncoder::Bindings& b, std::uint32_t grid_w, std::uint32_t grid_h) {
  const auto& dst = b.textures[0];
  if (!dst) return;
  const PlaneLock out(*dst, true);
  if (out.mapped().base == nullptr) return;
  const std::uint32_t xs = std::min(grid_w, dst->width);
  const std::uint32_t ys = std::min(grid_h, dst->height);
  // 0.5 * 255 + 0.5 is exactly 128, the same neutral value that pack_chroma_kernel gives for grey.
  const std::uint8_t neutral = to_unorm8(0.5f);
  for (std::uint32_t y = 0; y < ys; ++y) {
    // Both bytes of a texel are equal, so memset can fill the row. The length is two bytes per
    // texel and leaves any padding up to the stride alone.
    std::memset(out.mapped().base + std::size_t{y} * out.mapped().stride, neutral, std::size_t{xs} * 2);
  }
}

// The names of `kernel void name(` declarations in MSL source.
std::vector<std::string> declared_kernels(std::string_view src) {
  // A hand-written scan: for "kernel void fill_uv(" it steps over the two keywords and the spaces
  // and keeps "fill_uv". A candidate that breaks the pattern is dropped and the search resumes one
  // character after its start.
  std::vector<std::string> names;
  const auto skip_space = [&](std::size_t i) {
    while (i < src.size() && std::isspace(static_cast<unsigned char>(src[i]))) ++i;
    return i;
  };
  const auto ident = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (std::size_t at = src.find("kernel"); at != std::string_view::npos; at = src.find("kernel", at + 1)) {
    // Skips a longer identifier that merely ends in the word, such as "my_kernel"; the whitespace
    // test below does the same for "kernels".
    if (at > 0 && ident(src[at - 1])) continue;
    std::size_t i = at + 6;
    if (i >= src.size() || !std::isspace(static_cast<unsigned char>(src[i]))) continue;
    i = skip_space(i);
    if (src.substr(i, 4) != "void") continue;
    i += 4;
    if (i >= src.size() || !std::isspace(static_cast<unsigned char>(src[i]))) continue;
    i = skip_space(i);
    const std::size_t start = i;
    while (i < src.size() && ident(src[i])) ++i;
    if (i == start) continue;
    const std::size_t end = i;
    i = skip_space(i);
    if (i < src.size() && src[i] == '(') names.emplace_back(src.substr(start, end - start));
  }
  return names;
}

using Kernel = void (*)(const ComputeCommandEncoder::Bindings&, std::uint32_t, std::uint32_t);
// Never destroyed: a capture run's chroma worker is never joined and may
// still dispatch a pass while the process exits.
const std::map<std::string, Kernel, std::less<>>& cpu_kernels() {
  // The std::less<> comparator lets new_function_with_name look up a string_view without building
  // a string.
  static const auto* kernels = new std::map<std::string, Kernel, std::less<>>{{"pack_chroma", &pack_chroma_kernel},
                                                                              {"fill_uv", &fill_uv_kernel}};
  return *kernels;
}

double lanczos3(double x) {
  x = std::abs(x);
  // The fraction would be 0 / 0 at the centre.
  if (x < 1e-9) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// Per output sample: the first source index and the normalised weights.
struct Taps {
  // Weights for output sample o start at o * width, and only the first count[o] of them apply, to
  // source samples first[o] onwards.
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<float> weights;
  std::size_t width = 0;  // weights per output sample
};

// Both sizes must be non-zero, since each ends up in a divisor; lanczos3_bgra returns early
// otherwise. Going from 4 samples to 2 gives scale 0.5, stretch 2, support 6 and width 13.
Taps make_taps(std::uint32_t in, std::uint32_t out) {
  const double scale = static_cast<double>(out) / in;
  const double stretch = std::max(1.0, 1.0 / scale);  // widen when downscaling
  const double support = 3.0 * stretch;
  Taps t;
  t.width = static_cast<std::size_t>(std::ceil(2 * support)) + 1;
  t.first.resize(out);
  t.count.resize(out);
  t.weights.assign(std::size_t{out} * t.width, 0.0f);
  for (std::uint32_t o = 0; o < out; ++o) {
    // Maps the centre of an output pixel to source coordinates; the half-pixel shifts keep the
    // picture from drifting. From 4 to 2, output 0 lands at 0.5 / 0.5 - 0.5 = 0.5, midway between
    // sources 0 and 1.
    const double center = (o + 0.5) / scale - 0.5;
    // The first whole sample strictly inside the window: for centre 0.5 and support 6 this is
    // floor(-5.5) + 1 = -5, so the 13 taps run from -5 to 7.
    const auto lo = static_cast<std::int64_t>(std::floor(center - support)) + 1;
    double sum = 0;
    std::vector<double> w(t.width, 0.0);
    for (std::size_t k = 0; k < t.width; ++k) {
      w[k] = lanczos3((static_cast<double>(lo + static_cast<std::int64_t>(k)) - center) / stretch);
      sum += w[k];
    }
    // Taps outside the picture fold onto the edge sample.
    std::vector<double> folded(in, 0.0);
    std::uint32_t min_i = in, max_i = 0;
    for (std::size_t k = 0; k < t.width; ++k) {
      const auto i = static_cast<std::uint32_t>(std::clamp<std::int64_t>(lo + static_cast<std::int64_t>(k), 0, in - 1));
      // Dividing by the sum makes the weights add up to 1, so a flat area keeps its brightness. In
      // the 4 to 2 case, taps -5 to 0 all add to source 0 and taps 3 to 7 to source 3.
      folded[i] += w[k] / sum;
      min_i = std::min(min_i, i);
      max_i = std::max(max_i, i);
    }
    t.first[o] = min_i;
    // The taps are consecutive, so after clamping they cover an unbroken range of at most width
    // samples.
    t.count[o] = max_i - min_i + 1;
    for (std::uint32_t i = min_i; i <= max_i && i - min_i < t.width; ++i) {
      t.weights[o * t.width + (i - min_i)] = static_cast<float>(folded[i]);
    }
  }
  return t;
}

}  // namespace

// The work runs to its end before this returns, which is why wait_until_completed has nothing to
// do. A scripted failure drops the work unrun, so outputs keep their old content.
void CommandBuffer::commit() {
  const auto seconds = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  gpu_start_s_ = seconds();
  if (commit_fails()) {
    status_ = Status::Error;
  } else {
    for (auto& w : work_) w();
    status_ = Status::Completed;
  }
  // Releases the textures and bindings the closures captured, after a failure as well.
  work_.clear();
  gpu_end_s_ = seconds();
}

// The fault is looked up on every call, so changing the faults affects later calls but not objects
// already handed out.
std::shared_ptr<Device> create_system_default_device() {
  return faults().no_device ? nullptr : std::make_shared<Device>();
}
std::shared_ptr<CommandQueue> new_command_queue(const Device&) {
  return faults().no_queue ? nullptr : std::make_shared<CommandQueue>();
}
bool lanczos_class_available() { return !faults().no_lanczos_class; }
std::shared_ptr<LanczosScale> new_lanczos_scale(const Device&) {
  return faults().lanczos_init_nil ? nullptr : std::make_shared<LanczosScale>();
}
std::shared_ptr<CommandBuffer> command_buffer(CommandQueue&) {
  return faults().command_buffer_nil ? nullptr : std::make_shared<CommandBuffer>();
}

std::shared_ptr<ComputeCommandEncoder> compute_command_encoder(CommandBuffer& commands) {
  // A committed buffer has already run its work, so anything recorded now would miss that run. The
  // encoder keeps a plain pointer to the buffer, which must therefore outlive the encoding.
  if (faults().compute_encoder_nil || commands.committed()) return nullptr;
  return std::make_shared<ComputeCommandEncoder>(commands);
}

void ComputeCommandEncoder::set_compute_pipeline_state(std::shared_ptr<const ComputePipelineState> pipeline) {
  bound_.pipeline = std::move(pipeline);
}
void ComputeCommandEncoder::set_texture(const Texture& texture, std::size_t index) {
  // An index past the last slot is ignored without an error.
  if (index < kSlots) bound_.textures[index] = texture;
}
void ComputeCommandEncoder::set_bytes(const void* bytes, std::size_t length, std::size_t index) {
  if (index >= kSlots) return;
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  // Copies the bytes, so the caller may reuse its memory at once; a second call for the same slot
  // replaces the first.
  bound_.bytes[index].assign(p, p + length);
}
void ComputeCommandEncoder::dispatch_threadgroups(Size groups, Size threads_per_group) {
  // end_encoding clears the buffer pointer, so a dispatch after it records nothing, as does one
  // without a pipeline.
  if (commands_ == nullptr || !bound_.pipeline) return;
  const auto found = cpu_kernels().find(bound_.pipeline->function);
  if (found == cpu_kernels().end()) return;
  const auto extent = [](std::uint32_t a, std::uint32_t b) {
    const std::uint64_t p = std::uint64_t{a} * b;
    // Saturates instead of wrapping: 65536 groups of 65536 threads would come out as 0 in 32 bits.
    return p > 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(p);
  };
  // Whole groups usually overshoot the picture: a width of 10 in groups of 8 gives 2 * 8 = 16
  // threads. The kernels cut this back to the texture size.
  const std::uint32_t gw = extent(groups.width, threads_per_group.width);
  const std::uint32_t gh = extent(groups.height, threads_per_group.height);
  if (groups.depth * threads_per_group.depth == 0) return;
  // Bindings are captured by value, so the encoder can be rebound for its next dispatch without
  // changing this one.
  commands_->add([kernel = found->second, bindings = bound_, gw, gh] { kernel(bindings, gw, gh); });
}

std::shared_ptr<Library> new_library_with_source(const Device&, std::string_view source, std::string* error) {
  if (auto f = faults(); !f.compile_error.empty()) {
    if (error) *error = f.compile_error;
    return nullptr;
  }
  auto lib = std::make_shared<Library>();
  // Names without a CPU counterpart are recorded too; new_function_with_name is what turns them
  // down.
  for (const auto& name : declared_kernels(source)) lib->kernels.push_back(name);
  return lib;
}

std::shared_ptr<Function> new_function_with_name(const Library& library, std::string_view name) {
  if (std::find(library.kernels.begin(), library.kernels.end(), name) == library.kernels.end()) return nullptr;
  if (!cpu_kernels().contains(name)) return nullptr;
  return std::make_shared<Function>(Function{std::string(name)});
}

std::shared_ptr<ComputePipelineState> new_compute_pipeline_state(const Device&, const Function& function,
                                                                 std::string* error) {
  if (auto f = faults(); !f.pipeline_error.empty()) {
    if (error) *error = f.pipeline_error;
    return nullptr;
  }
  return std::make_shared<ComputePipelineState>(ComputePipelineState{function.name});
}

std::int32_t texture_cache_create(const Device&, std::shared_ptr<TextureCache>* out) {
  if (const auto status = faults().texture_cache_status; status != 0) return status;
  *out = std::make_shared<TextureCache>();
  return 0;
}

std::int32_t texture_from_image(TextureCache&, corevideo::PixelBufferRef buffer, std::uint32_t width,
                                std::uint32_t height, bool shader_write, std::optional<Texture>* out) {
  // A scripted status takes precedence over the argument checks, and on any failure the output is
  // left untouched.
  if (const auto status = faults().texture_status; status != 0) return status;
  // The buffer may be larger than the requested size; the texture then covers its top-left part.
  if (buffer == nullptr || corevideo::pixel_format(buffer) != corevideo::kPixelFormat32BGRA ||
      corevideo::width(buffer) < width || corevideo::height(buffer) < height) {
    return -6661;  // kCVReturnInvalidArgument
  }
  *out = Texture{corevideo::PixelBufferHandle::share(buffer), width, height, shader_write};
  return 0;
}

std::int32_t texture_from_plane(TextureCache&, corevideo::PixelBufferRef buffer, PixelFormat format,
                                std::uint32_t width, std::uint32_t height, std::size_t plane, bool shader_write,
                                std::optional<Texture>* out) {
  if (const auto status = faults().texture_status; status != 0) return status;
  if (buffer == nullptr) return corevideo::kReturnInvalidArgument;
  const std::size_t planes = corevideo::plane_count(buffer);
  std::size_t plane_w = 0, plane_h = 0, plane_bpp = 0;
  if (planes == 0) {
    if (plane != 0 || corevideo::pixel_format(buffer) != corevideo::kPixelFormat32BGRA) {
      return corevideo::kReturnInvalidArgument;
    }
    plane_w = corevideo::width(buffer);
    plane_h = corevideo::height(buffer);
    plane_bpp = 4;
  } else {
    if (plane >= planes) return corevideo::kReturnInvalidArgument;
    plane_w = corevideo::width_of_plane(buffer, plane);
    plane_h = corevideo::height_of_plane(buffer, plane);
    plane_bpp = plane == 0 ? 1 : 2;  // bi-planar 4:2:0: luma, then interleaved chroma
  }
  // The format is matched by bytes per pixel: R8Unorm (1) fits plane 0 of a planar buffer, while
  // RG8Unorm (2) is refused there.
  if (bytes_per_pixel(format) != plane_bpp || plane_w < width || plane_h < height) {
    return corevideo::kReturnInvalidArgument;
  }
  *out = Texture{corevideo::PixelBufferHandle::share(buffer), width, height, shader_write, format, plane};
  return 0;
}

void flush(TextureCache& cache) { ++cache.flushes; }

// The closure owns copies of both textures, and the scaling ratio follows from their widths and
// heights.
void encode_lanczos(const LanczosScale&, CommandBuffer& commands, const Texture& src, const Texture& dst) {
  commands.add([src, dst] {
    auto* s = src.buffer.get();
    auto* d = dst.buffer.get();
    // A texture whose memory cannot be reached is left as it was, as a GPU
    // fault would leave it; the caller does not inspect the completion status.
    if (corevideo::lock_base_address(s, corevideo::kLockReadOnly) != corevideo::kReturnSuccess) return;
    if (corevideo::lock_base_address(d, 0) == corevideo::kReturnSuccess) {
      const std::uint8_t* sp = corevideo::base_address(s);
      std::uint8_t* dp = corevideo::base_address(d);
      if (sp != nullptr && dp != nullptr) {
        lanczos3_bgra(sp, src.width, src.height, corevideo::bytes_per_row(s), dp, dst.width, dst.height,
                      corevideo::bytes_per_row(d));
      }
      corevideo::unlock_base_address(d, 0);
    }
    // Runs even if the destination could not be locked, so the source lock is always paired, with
    // the same flags.
    corevideo::unlock_base_address(s, corevideo::kLockReadOnly);
  });
}

void lanczos3_bgra(const std::uint8_t* src, std::uint32_t sw, std::uint32_t sh, std::size_t src_stride,
                   std::uint8_t* dst, std::uint32_t dw, std::uint32_t dh, std::size_t dst_stride) {
  // make_taps divides by these sizes, so an empty picture must stop here.
  if (sw == 0 || sh == 0 || dw == 0 || dh == 0) return;
  const Taps hx = make_taps(sw, dw);
  const Taps vy = make_taps(sh, dh);
  // Horizontal pass into floats, then vertical into bytes.
  std::vector<float> mid(std::size_t{sh} * dw * 4);
  // The intermediate picture is dw wide but still sh high. Keeping it in floats preserves negative
  // and overshooting values, so rounding and clamping happen once, at the very end.
  for (std::uint32_t y = 0; y < sh; ++y) {
    const std::uint8_t* row = src + y * src_stride;
    float* out = mid.data() + std::size_t{y} * dw * 4;
    for (std::uint32_t x = 0; x < dw; ++x) {
      float acc[4] = {0, 0, 0, 0};
      const float* w = &hx.weights[x * hx.width];
      for (std::uint32_t k = 0; k < hx.count[x]; ++k) {
        const std::uint8_t* p = row + 4 * std::size_t{hx.first[x] + k};
        for (int c = 0; c < 4; ++c) acc[c] += w[k] * static_cast<float>(p[c]);
      }
      for (int c = 0; c < 4; ++c) out[4 * x + c] = acc[c];
    }
  }
  for (std::uint32_t y = 0; y < dh; ++y) {
    std::uint8_t* out = dst + y * dst_stride;
    const float* w = &vy.weights[y * vy.width];
    for (std::uint32_t x = 0; x < dw; ++x) {
      float acc[4] = {0, 0, 0, 0};
      for (std::uint32_t k = 0; k < vy.count[y]; ++k) {
        const float* p = mid.data() + (std::size_t{vy.first[y] + k} * dw + x) * 4;
        for (int c = 0; c < 4; ++c) acc[c] += w[k] * static_cast<float>(p[c]);
      }
      // Negative weights can push a sum outside a byte, and a bare cast would turn 260 into 4;
      // clamping gives 255. Alpha is filtered like the colours.
      for (int c = 0; c < 4; ++c) out[4 * x + c] = static_cast<std::uint8_t>(std::clamp(std::lround(acc[c]), 0L, 255L));
    }
  }
}

namespace testing {
void set_faults(const Faults& f) {
  // Replaces the whole set, including what is left of a failure countdown.
  std::lock_guard lock(g_mu);
  g_faults = f;
}
void clear_faults() { set_faults(Faults{}); }
}  // namespace testing

}  // namespace platform::mac::metal
