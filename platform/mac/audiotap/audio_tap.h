// Stand-in for the system-audio output of a screen-capture stream: sample
// buffers carrying an audio buffer list (one interleaved buffer, or one
// buffer per channel), delivered to a handler together with the output type.
//
// `ScriptedAudioTap` is deterministic: nothing runs on its own. A test (or a
// capture run's stand-in loop) calls `pump` to deliver the next callbacks of
// the script — 48 kHz float32 stereo, a sine or silence — and scripts the
// tap's failures: a start that fails, an error after some callbacks.
//
//   ScriptedAudioTap tap({.signal = TapSignal::Sine, .frequency_hz = 440});
//   tap.start([](OutputType type, const AudioSampleBuffer& sb) { ... });
//   tap.pump(100);  // one second of 10 ms buffers
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform::mac::audiotap {

inline constexpr std::uint32_t kSampleRate = 48'000;

enum class OutputType : std::uint8_t { screen, audio };

// One buffer of an audio buffer list: raw little-endian float32 bytes.
struct AudioBuffer {
  std::uint32_t channels = 0;
  // None: the buffer has no data pointer.
  std::optional<std::vector<std::uint8_t>> bytes;
};

struct AudioSampleBuffer {
  // None: the sample buffer carries no audio buffer list.
  std::optional<std::vector<AudioBuffer>> buffers;
};

using OutputHandler = std::function<void(OutputType, const AudioSampleBuffer&)>;
using ErrorHandler = std::function<void(const std::string&)>;

enum class TapSignal : std::uint8_t { Silence, Sine };

struct TapScript {
  TapSignal signal = TapSignal::Silence;
  double frequency_hz = 440.0;
  float amplitude = 0.25f;
  std::uint32_t channels = 2;
  // Frames per callback (480 = 10 ms).
  std::uint32_t frames_per_buffer = 480;
  // One buffer per channel instead of one interleaved buffer.
  bool planar = false;
  // A start that fails with this text.
  std::optional<std::string> start_error = std::nullopt;
  // After this many callbacks the stream reports this error and stops.
  std::optional<std::uint64_t> error_after = std::nullopt;
  std::string error_text = "The stream was interrupted.";
};

class ScriptedAudioTap {
 public:
  explicit ScriptedAudioTap(TapScript script) : script_(std::move(script)) {}

  std::expected<void, std::string> start(OutputHandler on_output, ErrorHandler on_error = {});
  void stop();
  bool running() const noexcept { return running_; }
  // Delivers up to `callbacks` buffers; returns how many were delivered.
  std::uint64_t pump(std::uint64_t callbacks);
  std::uint64_t delivered() const noexcept { return delivered_; }
  // Frames produced so far (the sine's phase continues across buffers).
  std::uint64_t frames() const noexcept { return frame_; }

  // The sample of channel 0 at a frame of the script (tests compare with it).
  float sample_at(std::uint64_t frame) const;

 private:
  AudioSampleBuffer next_buffer();

  TapScript script_;
  OutputHandler on_output_;
  ErrorHandler on_error_;
  bool running_ = false;
  std::uint64_t delivered_ = 0;
  std::uint64_t frame_ = 0;
};

}  // namespace platform::mac::audiotap
