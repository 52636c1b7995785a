// What the capture stream hands beside the screen: the system-audio output,
// published as interleaved float PCM on the audio bus the capture run is
// handed, and the conversion of reported dirty rectangles into damage
// rectangles.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "host/capture/audio_source/audio_source.h"
#include "media-core/frame/frame.h"
#include "platform/mac/audiotap/audio_tap.h"

namespace tavric_host::capture_mac::sck_broadcast {

inline constexpr std::size_t AUDIO_BUS_CAPACITY = 32;

// The stream's audio output handler. Publishes one chunk per sample buffer
// that carries samples on `bus`; never waits on consumers.
struct AudioSink {
  std::shared_ptr<audio_source::AudioBus> bus;
  void operator()(platform::mac::audiotap::OutputType type,
                  const platform::mac::audiotap::AudioSampleBuffer& sample_buffer) const;
};

// The chunk a sample buffer yields (none without samples); what AudioSink publishes.
std::optional<audio_source::AudioChunk> chunk_of(const platform::mac::audiotap::AudioSampleBuffer& sample_buffer);

// Little-endian float32 samples of the bytes, a trailing partial group
// ignored; no alignment assumed.
std::vector<float> f32_le(std::span<const std::uint8_t> bytes);

// A reported rectangle (buffer pixels, f64) clamped to the buffer, rounded
// half away from zero; none when it degenerates or is not finite.
std::optional<media_core::frame::DamageRect> clamp_rect(double x, double y, double width, double height,
                                                        std::uint32_t buffer_width, std::uint32_t buffer_height);

}  // namespace tavric_host::capture_mac::sck_broadcast
