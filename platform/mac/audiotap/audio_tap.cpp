/*
 * Produces scripted audio on demand: pump() builds buffers from a running frame position and hands
 * them to the output handler on the caller's own thread. start() has to succeed first, since
 * pump() delivers nothing while the tap is not running.
 */
#include "platform/mac/audiotap/audio_tap.h"

#include <cmath>
#include <cstring>
#include <numbers>

namespace platform::mac::audiotap {
namespace {

void append_f32(std::vector<std::uint8_t>& out, float v) {
  std::uint8_t b[4];
  std::memcpy(b, &v, 4);  // the stand-in runs on little-endian hosts only
  out.insert(out.end(), b, b + 4);
}

}  // namespace

// A scripted failure returns before the handlers or the running flag change. Starting again after
// a stop does not rewind: the frame position and delivered count carry on.
std::expected<void, std::string> ScriptedAudioTap::start(OutputHandler on_output, ErrorHandler on_error) {
  if (script_.start_error) return std::unexpected(*script_.start_error);
  on_output_ = std::move(on_output);
  on_error_ = std::move(on_error);
  running_ = true;
  return {};
}

void ScriptedAudioTap::stop() { running_ = false; }

// Computed from the absolute frame, so buffer boundaries cause no phase jump. At 1000 Hz, frame 12
// is a quarter period (12 / 48000 * 1000 = 0.25), which gives the full amplitude.
float ScriptedAudioTap::sample_at(std::uint64_t frame) const {
  if (script_.signal == TapSignal::Silence) return 0.0f;
  const double t = static_cast<double>(frame) / kSampleRate;
  return static_cast<float>(script_.amplitude * std::sin(2.0 * std::numbers::pi * script_.frequency_hz * t));
}

AudioSampleBuffer ScriptedAudioTap::next_buffer() {
  const std::uint32_t channels = script_.channels;
  const std::uint32_t frames = script_.frames_per_buffer;
  std::vector<AudioBuffer> buffers;
  if (script_.planar) {
    buffers.resize(channels, AudioBuffer{1, std::vector<std::uint8_t>{}});
    for (std::uint32_t i = 0; i < frames; ++i) {
      const float s = sample_at(frame_ + i);
      for (std::uint32_t c = 0; c < channels; ++c) append_f32(*buffers[c].bytes, s);
    }
  } else {
    AudioBuffer b{channels, std::vector<std::uint8_t>{}};
    b.bytes->reserve(std::size_t{frames} * channels * 4);
    for (std::uint32_t i = 0; i < frames; ++i) {
      const float s = sample_at(frame_ + i);
      for (std::uint32_t c = 0; c < channels; ++c) append_f32(*b.bytes, s);
    }
    buffers.push_back(std::move(b));
  }
  frame_ += frames;
  return AudioSampleBuffer{std::move(buffers)};
}

std::uint64_t ScriptedAudioTap::pump(std::uint64_t callbacks) {
  std::uint64_t n = 0;
  // The flag is read again before each buffer, so a handler may call stop(); the buffer it was
  // handling still counts.
  for (; n < callbacks && running_; ++n) {
    // Checked before delivery and against the total over all pumps: with error_after = 2, a first
    // pump(5) delivers two buffers, reports the error and returns 2.
    if (script_.error_after && delivered_ >= *script_.error_after) {
      running_ = false;
      if (on_error_) on_error_(script_.error_text);
      break;
    }
    const AudioSampleBuffer sb = next_buffer();
    ++delivered_;
    on_output_(OutputType::audio, sb);
  }
  return n;
}

}  // namespace platform::mac::audiotap
