#include "host/capture/capture_mac/sck_broadcast.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>

namespace tavric_host::capture_mac::sck_broadcast {
namespace at = platform::mac::audiotap;

std::vector<float> f32_le(std::span<const std::uint8_t> bytes) {
  std::vector<float> out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint8_t* p = bytes.data() + 4 * i;
    const std::uint32_t bits =
        std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
    out[i] = std::bit_cast<float>(bits);
  }
  return out;
}

namespace {

std::vector<float> samples_of(const at::AudioBuffer& b) {
  if (!b.bytes) return {};
  return f32_le(*b.bytes);
}

}  // namespace

std::optional<audio_source::AudioChunk> chunk_of(const at::AudioSampleBuffer& sample_buffer) {
  if (!sample_buffer.buffers || sample_buffer.buffers->empty()) return std::nullopt;
  const auto& buffers = *sample_buffer.buffers;
  std::vector<float> samples;
  std::uint8_t channels = 1;
  if (buffers.size() == 1) {
    samples = samples_of(buffers[0]);
    channels = static_cast<std::uint8_t>(std::clamp<std::uint32_t>(buffers[0].channels, 1, 2));
  } else {
    // Planar: at most stereo, as many frames as the shortest plane.
    const auto left = samples_of(buffers[0]);
    const auto right = samples_of(buffers[1]);
    const std::size_t frames = std::min(left.size(), right.size());
    samples.resize(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
      samples[2 * i] = left[i];
      samples[2 * i + 1] = right[i];
    }
    channels = 2;
  }
  if (samples.empty()) return std::nullopt;
  return audio_source::AudioChunk{std::make_shared<const std::vector<float>>(std::move(samples)), channels};
}

void AudioSink::operator()(at::OutputType type, const at::AudioSampleBuffer& sample_buffer) const {
  if (type != at::OutputType::audio) return;
  if (auto chunk = chunk_of(sample_buffer)) bus->publish(std::move(*chunk));
}

std::optional<media_core::frame::DamageRect> clamp_rect(double x, double y, double width, double height,
                                                        std::uint32_t buffer_width, std::uint32_t buffer_height) {
  // A non-finite report says nothing usable about where the change is.
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(width) || !std::isfinite(height)) return std::nullopt;
  const double bw = buffer_width, bh = buffer_height;
  const double cx = std::clamp(std::round(x), 0.0, bw);
  const double cy = std::clamp(std::round(y), 0.0, bh);
  const double cw = std::clamp(std::round(width), 0.0, bw - cx);
  const double ch = std::clamp(std::round(height), 0.0, bh - cy);
  if (cw < 1.0 || ch < 1.0) return std::nullopt;
  return media_core::frame::DamageRect{static_cast<std::uint32_t>(cx), static_cast<std::uint32_t>(cy),
                                       static_cast<std::uint32_t>(cw), static_cast<std::uint32_t>(ch)};
}

}  // namespace tavric_host::capture_mac::sck_broadcast
