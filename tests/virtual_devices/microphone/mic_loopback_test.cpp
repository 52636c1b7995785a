// A 440 Hz tone from a viewer's microphone, as the page sends it (Opus at
// 24 kbit/s, one datagram per 20 ms), reaches a Mac application reading the
// "Tavric Desktop Microphone" input: the host's capture switches the default
// input, its output stream plays into the plug-in's output, and the plug-in's
// input gives the tone back.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include "host/desktop/virtual_mic/mic_core.h"
#include "tests/virtual_devices/replay/replay.h"

namespace {

namespace mc = tavric_host::mic_core;
namespace vr = virtual_devices_replay;

constexpr int kRate = 48'000;
constexpr int kPacket = 960;  // 20 ms

std::vector<std::vector<std::uint8_t>> tone_datagrams(int packets) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(kRate, 1, OPUS_APPLICATION_VOIP, &err);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(24'000));
  std::vector<std::vector<std::uint8_t>> out;
  std::vector<std::int16_t> pcm(kPacket);
  for (int p = 0; p < packets; ++p) {
    for (int i = 0; i < kPacket; ++i) {
      const double t = static_cast<double>((p * kPacket) + i) / kRate;
      pcm[static_cast<std::size_t>(i)] =
          static_cast<std::int16_t>(12'000.0 * std::sin(2.0 * std::numbers::pi * 440.0 * t));
    }
    std::vector<std::uint8_t> d(mc::HEADER_BYTES + 1'500, 0);
    d[0] = mc::MIC_MARKER;
    d[1] = mc::KIND_OPUS;
    for (int b = 0; b < 4; ++b)
      d[6 + b] = static_cast<std::uint8_t>(static_cast<unsigned>(p) >> (8U * static_cast<unsigned>(b)));
    const int n = opus_encode(enc, pcm.data(), kPacket, d.data() + mc::HEADER_BYTES, 1'500);
    d.resize(mc::HEADER_BYTES + static_cast<std::size_t>(n));
    out.push_back(std::move(d));
  }
  opus_encoder_destroy(enc);
  return out;
}

TEST(MicLoopback, TheViewersToneIsHeardOnThePlugInsInput) {
  const auto heard = vr::play_into_plug_in(TAVRIC_VIRTUAL_MIC_LIBRARY, tone_datagrams(60));
  ASSERT_TRUE(heard) << heard.error();
  EXPECT_TRUE(heard->switched);
  ASSERT_GE(heard->input.size(), 48'000U);
  // Past the 60 ms priming and the codec's start-up.
  const auto steady = std::span<const float>(heard->input).subspan(9'600, 38'400);
  const double snr_db = vr::tone_snr_db(steady, 440.0, 0);
  RecordProperty("snr_db", std::to_string(snr_db));
  EXPECT_GT(snr_db, 20.0);
  const double tone = vr::tone_power(steady, 440.0);
  for (const double other : {220.0, 330.0, 550.0, 880.0, 1'000.0})
    EXPECT_GT(tone, 100.0 * vr::tone_power(steady, other));
  EXPECT_TRUE(heard->restored);
}

}  // namespace
