/*
 * Tests the encoder against real libopus, from framing and silence to bitrate and sound quality.
 * Most tests run a table of cases, each with a fresh encoder, and collect the packets handed to
 * the sink. The last one decodes the packets again and compares the result with the input tone.
 */
#include "host/media/audio/audio_encoder.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace tavric_host::audio {
namespace {

using Packets = std::vector<std::vector<std::uint8_t>>;

AudioEncoder make(std::uint32_t kbps, std::uint16_t channels, bool fec) {
  auto enc = AudioEncoder::create(kbps, channels, fec);
  EXPECT_TRUE(enc.has_value()) << enc.error().message();
  return std::move(*enc);
}

// Interleaved sine of `frames` frames at `hz`, the same on every channel.
std::vector<float> sine(std::size_t frames, unsigned channels, double hz, double amplitude = 0.5) {
  std::vector<float> out;
  out.reserve(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto v =
        static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / SAMPLE_RATE));
    for (unsigned c = 0; c < channels; ++c) out.push_back(v);
  }
  return out;
}

// Feeds consecutive slices of pcm, one per entry of pushes; the entries must not add up to more
// than pcm.size(), which subspan requires.
Packets push_all(AudioEncoder& enc, const std::vector<std::size_t>& pushes, const std::vector<float>& pcm) {
  Packets out;
  std::size_t at = 0;
  for (std::size_t n : pushes) {
    enc.push(std::span(pcm).subspan(at, n), [&](std::vector<std::uint8_t> p) { out.push_back(std::move(p)); });
    at += n;
  }
  return out;
}

// pushes and packets_after run in parallel and must be equally long; pending counts the floats
// left after the last push.
struct SplitCase {
  const char* name;
  std::uint16_t channels;
  std::vector<std::size_t> pushes;         // floats per push
  std::vector<std::size_t> packets_after;  // packets seen after each push
  std::size_t pending;
};

TEST(AudioEncoderTest, WholeFramesGivePacketsAndTheRestWaits) {
  // A frame is 960 floats in mono and 1'920 in stereo. So 4'800 stereo floats give two packets and
  // leave 960, while mono pushes of 959 and 961 give none and then two.
  const std::vector<SplitCase> cases = {
      {"stereo one float short", 2, {1'918}, {0}, 1'918},
      {"stereo completed by two more", 2, {1'918, 2}, {0, 1}, 0},
      {"stereo two and a half frames at once", 2, {4'800}, {2}, 960},
      {"mono requested as 0", 0, {960}, {1}, 0},
      {"mono requested as 1", 1, {959, 961}, {0, 2}, 0},
      {"three channels give stereo", 3, {960, 960}, {0, 1}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioEncoder enc = make(96, c.channels, false);
    const auto pcm = sine(5'000, enc.channels(), 1'000);
    Packets got;
    std::size_t at = 0;
    for (std::size_t i = 0; i < c.pushes.size(); ++i) {
      enc.push(std::span(pcm).subspan(at, c.pushes[i]), [&](std::vector<std::uint8_t> p) {
        EXPECT_FALSE(p.empty());
        EXPECT_LE(p.size(), MAX_PACKET_BYTES);
        got.push_back(std::move(p));
      });
      at += c.pushes[i];
      EXPECT_EQ(got.size(), c.packets_after[i]) << "after push " << i;
    }
    EXPECT_EQ(enc.pending(), c.pending);
    EXPECT_EQ(enc.channels(), c.channels > 1 ? 2 : 1);
  }
}

TEST(AudioEncoderTest, LeftoverSamplesKeepTheirOrder) {
  // A frame pushed in two uneven parts encodes exactly like the frame pushed whole.
  const auto pcm = sine(1'920, 2, 440);
  // Opus carries state from frame to frame, so the packets are comparable only if both encoders
  // start fresh.
  AudioEncoder whole = make(96, 2, false);
  AudioEncoder split = make(96, 2, false);
  const Packets a = push_all(whole, {3'840}, pcm);
  // The second push brings the total to 2'500, which completes one frame and leaves 580; the third
  // adds 1'340 to make exactly the second frame.
  const Packets b = push_all(split, {1'000, 1'500, 1'340}, pcm);
  EXPECT_EQ(a, b);
}

struct SilenceCase {
  const char* name;
  float peak;
  bool fec;
  bool empty_packet;
};

TEST(AudioEncoderTest, SilentFramesAreEmptyOnlyWithoutFec) {
  // Written out instead of using SILENCE_LIMIT, so that a change to that constant fails the rows
  // at the boundary.
  const float limit = 1.0F / 65'536.0F;
  const std::vector<SilenceCase> cases = {
      {"zeros, FEC off", 0.0F, false, true},
      {"zeros, FEC on", 0.0F, true, false},
      {"peak exactly 2^-16", limit, false, true},
      {"negative peak exactly 2^-16", -limit, false, true},
      {"peak just above 2^-16", std::nextafter(limit, 1.0F), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioEncoder enc = make(96, 2, c.fec);
    std::vector<float> frame(1'920, 0.0F);
    // One sample in the middle decides the outcome, so the check has to look at the whole frame.
    frame[777] = c.peak;
    const Packets got = push_all(enc, {frame.size()}, frame);
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0].empty(), c.empty_packet);
  }
}

TEST(AudioEncoderTest, BitrateSettingsMapToOpusRates) {
  const std::vector<std::pair<std::uint32_t, std::int32_t>> cases = {
      {48, 48'000}, {64, 64'000}, {128, 128'000}, {96, 96'000}, {32, 96'000}, {0, 96'000}, {100, 96'000},
  };
  for (const auto& [kbps, bps] : cases) {
    SCOPED_TRACE(kbps);
    EXPECT_EQ(opus_bitrate(kbps), bps);
    EXPECT_EQ(make(kbps, 2, false).bitrate(), bps);
    // Retuning a live encoder goes through the same mapping.
    AudioEncoder live = make(kbps == 48 ? 128 : 48, 1, false);
    // The encoder started at 128 for the 48 row and at 48 for the others, so the retune always has
    // to change the rate.
    EXPECT_TRUE(live.set_bitrate(kbps));
    EXPECT_EQ(live.bitrate(), bps);
  }
}

// How close `out`, delayed by `lag`, follows `ref` over [from, to), in dB.
double snr_db(const std::vector<float>& ref, const std::vector<float>& out, std::size_t lag, std::size_t from,
              std::size_t to) {
  double signal = 0, noise = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double r = ref[i];
    const double d = out[i + lag] - r;
    signal += r * r;
    noise += d * d;
  }
  // The floor on noise avoids a division by zero when both signals match exactly. A result of 20
  // dB means the signal has 100 times the energy of the error.
  return 10.0 * std::log10(signal / std::max(noise, 1e-30));
}

TEST(AudioEncoderTest, StereoSineDecodesAboveTwentyDecibels) {
  AudioEncoder enc = make(96, 2, false);
  const std::size_t frames = 50;  // one second
  const auto pcm = sine(frames * 960, 2, 1'000);
  const Packets packets = push_all(enc, {pcm.size()}, pcm);
  ASSERT_EQ(packets.size(), frames);

  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48'000, 2, &err);
  ASSERT_EQ(err, OPUS_OK);
  std::vector<float> out;
  std::vector<float> buf(std::size_t{960} * 2);
  // One decoder takes the packets in order, since decoding also depends on the frames before.
  for (const auto& p : packets) {
    const int n = opus_decode_float(dec, p.data(), static_cast<opus_int32>(p.size()), buf.data(), 960, 0);
    ASSERT_EQ(n, 960);
    out.insert(out.end(), buf.begin(), buf.end());
  }
  opus_decoder_destroy(dec);

  // Left channel only; the codec's look-ahead delays the output.
  std::vector<float> ref_l, out_l;
  for (std::size_t i = 0; i < pcm.size(); i += 2) ref_l.push_back(pcm[i]);
  for (std::size_t i = 0; i < out.size(); i += 2) out_l.push_back(out[i]);
  double best = -1e9;
  // Tries each delay below one frame and keeps the best match. The window skips the first 100 ms,
  // where the codec is still settling, and its highest index, 39'999 + 958 + 1 = 40'958, stays
  // inside the 48'000 decoded samples. A 1 kHz tone repeats every 48 samples, so several lags can
  // match: the test bounds the quality, not the delay.
  for (std::size_t lag = 0; lag < 960; ++lag) best = std::max(best, snr_db(ref_l, out_l, lag, 4'800, 40'000));
  EXPECT_GT(best, 20.0);
}

}  // namespace
}  // namespace tavric_host::audio
