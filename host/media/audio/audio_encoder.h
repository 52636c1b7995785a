// The Opus encoder of one audio lane: interleaved float PCM at 48 kHz in,
// one packet per 20 ms frame out. With forward error correction off, a
// digitally silent frame costs no encoder call and yields an empty packet.
//
//   auto enc = AudioEncoder::create(96, 2, false);
//   if (!enc) log(enc.error().message());
//   enc->push(samples, [&](std::vector<std::uint8_t> packet) { send(packet); });
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace tavric_host::audio {

inline constexpr std::uint32_t SAMPLE_RATE = 48'000;
inline constexpr std::size_t FRAME_SAMPLES_PER_CHANNEL = 960;  // 20 ms
inline constexpr std::size_t MAX_PACKET_BYTES = 4'000;
// Frames whose every sample is within this magnitude count as silence.
inline constexpr float SILENCE_LIMIT = 1.0F / 65'536.0F;

// The Opus bitrate (bits per second) of a bitrate setting in kbit/s: 48, 64
// and 128 keep their rate, anything else is 96,000.
std::int32_t opus_bitrate(std::uint32_t kbps) noexcept;

struct EncoderError {
  std::string context;  // "opus encoder init", "opus set_bitrate"
  std::string detail;   // libopus's text
  // "<context>: <detail>"
  std::string message() const;
};

class AudioEncoder {
 public:
  using PacketSink = std::function<void(std::vector<std::uint8_t>)>;

  // Channel counts above 1 give stereo, 0 and 1 mono.
  static std::expected<AudioEncoder, EncoderError> create(std::uint32_t kbps, std::uint16_t channels, bool fec);

  AudioEncoder(AudioEncoder&& other) noexcept;
  AudioEncoder& operator=(AudioEncoder&& other) noexcept;
  AudioEncoder(const AudioEncoder&) = delete;
  AudioEncoder& operator=(const AudioEncoder&) = delete;
  ~AudioEncoder();

  // Appends the samples and hands the sink one packet per complete frame, in
  // order; an incomplete frame waits for the next push. A frame libopus
  // refuses is dropped after a warning.
  void push(std::span<const float> samples, const PacketSink& sink);

  // Retunes a live encoder with the same mapping as create; false when libopus refuses.
  bool set_bitrate(std::uint32_t kbps) noexcept;

  // The bitrate libopus encodes at now (bits per second).
  std::int32_t bitrate() const noexcept;
  std::uint8_t channels() const noexcept { return channels_; }
  bool fec() const noexcept { return fec_; }
  std::size_t frame_floats() const noexcept { return FRAME_SAMPLES_PER_CHANNEL * channels_; }
  std::size_t pending() const noexcept { return pending_.size(); }

 private:
  AudioEncoder(void* state, std::uint8_t channels, bool fec);

  std::vector<float> pending_;
  std::vector<std::uint8_t> scratch_;
  void* state_ = nullptr;  // OpusEncoder, kept out of this header
  std::uint8_t channels_ = 1;
  bool fec_ = false;
};

}  // namespace tavric_host::audio
