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
#include <string>
#include <vector>

#include "host/desktop/virtual_mic/mic_core.h"
#include "host/desktop/virtual_mic/mic_sink.h"
#include "platform/mac/coreaudio/hal/hal.h"
#include "platform/mac/coreaudio/harness/audio_server.h"

namespace {

namespace hal = platform::mac::coreaudio::hal;
namespace harness = platform::mac::coreaudio::harness;
namespace mc = tavric_host::mic_core;
namespace ms = tavric_host::mic_sink;

constexpr int kRate = 48'000;
constexpr int kPacket = 960;  // 20 ms
constexpr UInt32 kCycle = 512;
constexpr AudioObjectID kPlugInDevice = 3;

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

// The tone's share of the signal: a least-squares fit of a sine at `hz`.
double tone_power(const std::vector<float>& x, double hz) {
  double s = 0;
  double c = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double w = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / kRate;
    s += x[i] * std::sin(w);
    c += x[i] * std::cos(w);
  }
  const double n = static_cast<double>(x.size());
  return 2.0 * ((s * s) + (c * c)) / (n * n);
}

TEST(MicLoopback, TheViewersToneIsHeardOnThePlugInsInput) {
  auto server = harness::AudioServer::load(TAVRIC_VIRTUAL_MIC_LIBRARY, "TavricMicDriver_Create");
  ASSERT_TRUE(server) << server.error();
  ASSERT_TRUE((*server)->open());

  hal::testing::reset();
  const AudioObjectID builtin = hal::testing::add_device({.name = "MacBook Pro Microphone", .output = false});
  hal::testing::user_sets_default_input(builtin);
  const AudioObjectID virt = hal::testing::add_device({.name = "Tavric Desktop Microphone"});
  ms::Sink sink({.install = {.installed = "/"}, .start_output_thread = false});
  ms::SessionMicrophone viewer(sink);
  const std::uint64_t generation = viewer.begin_capture();
  EXPECT_EQ(hal::default_input(), virt);

  auto stream = ms::build_stream(sink.core(), std::make_shared<std::atomic<bool>>(false));
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->play());

  // Datagrams arrive in step with the device's clock: one every 20 ms of cycles.
  const auto datagrams = tone_datagrams(60);
  std::vector<float> heard;
  std::vector<float> out;
  std::vector<float> in(std::size_t{kCycle} * 2);
  std::size_t sent = 0;
  double produced = 0;
  for (std::uint64_t cycle = 0; cycle < 100; ++cycle) {
    while (sent < datagrams.size() && produced <= static_cast<double>((cycle + 4) * kCycle)) {
      viewer.push(datagrams[sent++], generation);
      produced += kPacket;
    }
    ASSERT_TRUE(hal::testing::render(kCycle, out));
    const harness::IoRun run{kCycle, 1, static_cast<Float64>(cycle * kCycle), out, in, nullptr, nullptr};
    (*server)->cycles(kPlugInDevice, run);
    for (std::size_t f = 0; f < kCycle; ++f) heard.push_back(in[2 * f]);
  }
  // Past the 60 ms priming and the codec's start-up.
  const std::vector<float> steady(heard.begin() + 9'600, heard.begin() + 48'000);
  double total = 0;
  for (const float v : steady) total += static_cast<double>(v) * v;
  total /= static_cast<double>(steady.size());
  const double tone = tone_power(steady, 440.0);
  const double snr_db = 10.0 * std::log10(tone / std::max(total - tone, 1e-12));
  RecordProperty("snr_db", std::to_string(snr_db));
  EXPECT_GT(snr_db, 20.0);
  for (const double other : {220.0, 330.0, 550.0, 880.0, 1'000.0}) EXPECT_GT(tone, 100.0 * tone_power(steady, other));

  viewer.end_capture();
  EXPECT_EQ(hal::default_input(), builtin);
  hal::testing::reset();
}

}  // namespace
