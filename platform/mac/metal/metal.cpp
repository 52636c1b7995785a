#include "platform/mac/metal/metal.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <numbers>

namespace platform::mac::metal {
namespace {

std::mutex g_mu;
testing::Faults g_faults;

testing::Faults faults() {
  std::lock_guard lock(g_mu);
  return g_faults;
}

double lanczos3(double x) {
  x = std::abs(x);
  if (x < 1e-9) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// Per output sample: the first source index and the normalised weights.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<float> weights;
  std::size_t width = 0;  // weights per output sample
};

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
    const double center = (o + 0.5) / scale - 0.5;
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
      folded[i] += w[k] / sum;
      min_i = std::min(min_i, i);
      max_i = std::max(max_i, i);
    }
    t.first[o] = min_i;
    t.count[o] = max_i - min_i + 1;
    for (std::uint32_t i = min_i; i <= max_i && i - min_i < t.width; ++i) {
      t.weights[o * t.width + (i - min_i)] = static_cast<float>(folded[i]);
    }
  }
  return t;
}

}  // namespace

void CommandBuffer::commit() {
  const auto seconds = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  gpu_start_s_ = seconds();
  if (faults().command_buffer_error) {
    status_ = Status::Error;
  } else {
    for (auto& w : work_) w();
    status_ = Status::Completed;
  }
  work_.clear();
  gpu_end_s_ = seconds();
}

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

std::int32_t texture_cache_create(const Device&, std::shared_ptr<TextureCache>* out) {
  if (const auto status = faults().texture_cache_status; status != 0) return status;
  *out = std::make_shared<TextureCache>();
  return 0;
}

std::int32_t texture_from_image(TextureCache&, corevideo::PixelBufferRef buffer, std::uint32_t width,
                                std::uint32_t height, bool shader_write, std::optional<Texture>* out) {
  if (const auto status = faults().texture_status; status != 0) return status;
  if (buffer == nullptr || corevideo::pixel_format(buffer) != corevideo::kPixelFormat32BGRA ||
      corevideo::width(buffer) < width || corevideo::height(buffer) < height) {
    return -6661;  // kCVReturnInvalidArgument
  }
  *out = Texture{corevideo::PixelBufferHandle::share(buffer), width, height, shader_write};
  return 0;
}

void flush(TextureCache& cache) { ++cache.flushes; }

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
    corevideo::unlock_base_address(s, corevideo::kLockReadOnly);
  });
}

void lanczos3_bgra(const std::uint8_t* src, std::uint32_t sw, std::uint32_t sh, std::size_t src_stride,
                   std::uint8_t* dst, std::uint32_t dw, std::uint32_t dh, std::size_t dst_stride) {
  if (sw == 0 || sh == 0 || dw == 0 || dh == 0) return;
  const Taps hx = make_taps(sw, dw);
  const Taps vy = make_taps(sh, dh);
  // Horizontal pass into floats, then vertical into bytes.
  std::vector<float> mid(std::size_t{sh} * dw * 4);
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
      for (int c = 0; c < 4; ++c) out[4 * x + c] = static_cast<std::uint8_t>(std::clamp(std::lround(acc[c]), 0L, 255L));
    }
  }
}

namespace testing {
void set_faults(const Faults& f) {
  std::lock_guard lock(g_mu);
  g_faults = f;
}
void clear_faults() { set_faults(Faults{}); }
}  // namespace testing

}  // namespace platform::mac::metal
