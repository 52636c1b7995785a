/*
 * Wraps a libopus encoder so that samples can arrive in pieces of any length. They gather in
 * pending_ until a frame is complete; the frame is then encoded into the reused scratch_ buffer
 * and copied out to the sink, or answered with an empty packet when silent. Each object is the
 * sole owner of its encoder state, so a move leaves a null behind, and the moved-from object is
 * fit only for destruction or assignment.
 */
#include "host/media/audio/audio_encoder.h"

#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/log/log.h"

namespace tavric_host::audio {
namespace {

OpusEncoder* enc(void* state) { return static_cast<OpusEncoder*>(state); }

// The limit is inclusive, and a single louder sample makes the frame audible; so does a NaN,
// because its comparison is false.
bool silent(std::span<const float> frame) {
  return std::ranges::all_of(frame, [](float s) { return std::fabs(s) <= SILENCE_LIMIT; });
}

}  // namespace

std::int32_t opus_bitrate(std::uint32_t kbps) noexcept {
  switch (kbps) {
    case 48: return 48'000;
    case 64: return 64'000;
    case 128: return 128'000;
    default: return 96'000;
  }
}

std::string EncoderError::message() const { return context + ": " + detail; }

std::expected<AudioEncoder, EncoderError> AudioEncoder::create(std::uint32_t kbps, std::uint16_t channels, bool fec) {
  const int count = channels > 1 ? 2 : 1;
  int err = OPUS_OK;
  OpusEncoder* state = opus_encoder_create(static_cast<opus_int32>(SAMPLE_RATE), count, OPUS_APPLICATION_AUDIO, &err);
  if (state == nullptr || err != OPUS_OK) {
    if (state != nullptr) opus_encoder_destroy(state);
    return std::unexpected(EncoderError{"opus encoder init", opus_strerror(err)});
  }
  err = opus_encoder_ctl(state, OPUS_SET_BITRATE(opus_bitrate(kbps)));
  // Until the AudioEncoder built at the end takes ownership, state is a bare pointer, so an error
  // return has to destroy it first.
  if (err != OPUS_OK) {
    opus_encoder_destroy(state);
    return std::unexpected(EncoderError{"opus set_bitrate", opus_strerror(err)});
  }
  if (fec) {
    // Best effort: an encoder without FEC still carries the audio.
    (void)opus_encoder_ctl(state, OPUS_SET_INBAND_FEC(1));
    (void)opus_encoder_ctl(state, OPUS_SET_PACKET_LOSS_PERC(10));
  }
  return AudioEncoder(state, static_cast<std::uint8_t>(count), fec);
}

AudioEncoder::AudioEncoder(void* state, std::uint8_t channels, bool fec)
    : scratch_(MAX_PACKET_BYTES), state_(state), channels_(channels), fec_(fec) {
  // Room for two frames, 3'840 floats in stereo; a larger push still works by growing the vector.
  pending_.reserve(2 * FRAME_SAMPLES_PER_CHANNEL * channels_);
}

AudioEncoder::AudioEncoder(AudioEncoder&& other) noexcept
    : pending_(std::move(other.pending_)),
      scratch_(std::move(other.scratch_)),
      state_(std::exchange(other.state_, nullptr)),
      channels_(other.channels_),
      fec_(other.fec_) {}

AudioEncoder& AudioEncoder::operator=(AudioEncoder&& other) noexcept {
  // Without this check, self-assignment would destroy the encoder and then keep the dangling
  // pointer.
  if (this != &other) {
    if (state_ != nullptr) opus_encoder_destroy(enc(state_));
    pending_ = std::move(other.pending_);
    scratch_ = std::move(other.scratch_);
    state_ = std::exchange(other.state_, nullptr);
    channels_ = other.channels_;
    fec_ = other.fec_;
  }
  return *this;
}

AudioEncoder::~AudioEncoder() {
  if (state_ != nullptr) opus_encoder_destroy(enc(state_));
}

bool AudioEncoder::set_bitrate(std::uint32_t kbps) noexcept {
  return opus_encoder_ctl(enc(state_), OPUS_SET_BITRATE(opus_bitrate(kbps))) == OPUS_OK;
}

std::int32_t AudioEncoder::bitrate() const noexcept {
  opus_int32 rate = 0;
  (void)opus_encoder_ctl(enc(state_), OPUS_GET_BITRATE(&rate));
  return rate;
}

// The sink runs inside the loop and must not push to the same encoder: until the final erase,
// pending_ still holds the frames already handled.
void AudioEncoder::push(std::span<const float> samples, const PacketSink& sink) {
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  const std::size_t frame = frame_floats();
  std::size_t done = 0;
  // Frames are consumed from the front in place; one erase at the end keeps
  // the leftover in order without shifting it once per frame.
  while (pending_.size() - done >= frame) {
    const std::span<const float> pcm(pending_.data() + done, frame);
    // Advanced before encoding, so the silent and failed paths, which both continue, still move on
    // to the next frame.
    done += frame;
    if (!fec_ && silent(pcm)) {
      sink({});
      continue;
    }
    // libopus wants the frame size per channel, 960, although pcm holds 1'920 floats in stereo.
    const opus_int32 n = opus_encode_float(enc(state_), pcm.data(), static_cast<int>(FRAME_SAMPLES_PER_CHANNEL),
                                           scratch_.data(), static_cast<opus_int32>(scratch_.size()));
    if (n < 0) {
      TAVRIC_WARN("tavric_host::audio", std::string("opus encode error: ") + opus_strerror(n));
      continue;
    }
    // The sink gets its own copy because the next frame overwrites scratch_.
    sink(std::vector<std::uint8_t>(scratch_.begin(), scratch_.begin() + n));
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(done));
}

}  // namespace tavric_host::audio
