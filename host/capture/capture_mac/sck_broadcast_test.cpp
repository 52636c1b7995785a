#include "host/capture/capture_mac/sck_broadcast.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace tavric_host::capture_mac::sck_broadcast {
namespace {

namespace at = platform::mac::audiotap;

std::vector<std::uint8_t> bytes_of(const std::vector<float>& v, std::size_t extra = 0) {
  std::vector<std::uint8_t> out(v.size() * 4 + extra, 0xAB);
  std::memcpy(out.data(), v.data(), v.size() * 4);
  return out;
}

std::vector<float> ramp(std::size_t n, float base) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = base + static_cast<float>(i);
  return v;
}

TEST(SystemAudio, ChunksFromSampleBuffers) {
  struct Case {
    const char* name;
    at::AudioSampleBuffer sb;
    std::optional<std::size_t> samples;  // none: nothing published
    std::uint8_t channels = 0;
  };
  const std::vector<Case> cases = {
      {"mono interleaved", {std::vector<at::AudioBuffer>{{1, bytes_of(ramp(480, 0))}}}, 480, 1},
      {"zero channels counts as one", {std::vector<at::AudioBuffer>{{0, bytes_of(ramp(10, 0))}}}, 10, 1},
      {"stereo interleaved", {std::vector<at::AudioBuffer>{{2, bytes_of(ramp(960, 0))}}}, 960, 2},
      {"six channels clamp to two", {std::vector<at::AudioBuffer>{{6, bytes_of(ramp(12, 0))}}}, 12, 2},
      {"planar 480 and 479",
       {std::vector<at::AudioBuffer>{{1, bytes_of(ramp(480, 0))}, {1, bytes_of(ramp(479, 1000))}}},
       958,
       2},
      {"three planes publish two",
       {std::vector<at::AudioBuffer>{
           {1, bytes_of(ramp(4, 0))}, {1, bytes_of(ramp(4, 10))}, {1, bytes_of(ramp(4, 20))}}},
       8,
       2},
      {"trailing bytes dropped", {std::vector<at::AudioBuffer>{{1, bytes_of(ramp(3, 0), 3)}}}, 3, 1},
      {"no buffer list", {std::nullopt}, std::nullopt},
      {"empty list", {std::vector<at::AudioBuffer>{}}, std::nullopt},
      {"no data pointer", {std::vector<at::AudioBuffer>{{2, std::nullopt}}}, std::nullopt},
      {"fewer than four bytes", {std::vector<at::AudioBuffer>{{1, std::vector<std::uint8_t>{1, 2, 3}}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto chunk = chunk_of(c.sb);
    ASSERT_EQ(chunk.has_value(), c.samples.has_value()) << c.name;
    if (!chunk) continue;
    EXPECT_EQ(chunk->samples->size(), *c.samples) << c.name;
    EXPECT_EQ(chunk->channels, c.channels) << c.name;
  }
  // Planar data is interleaved frame by frame.
  const auto planar = chunk_of(cases[4].sb);
  EXPECT_EQ((*planar->samples)[0], 0.0f);
  EXPECT_EQ((*planar->samples)[1], 1000.0f);
  EXPECT_EQ((*planar->samples)[957], 1478.0f);
}

TEST(SystemAudio, LittleEndianWithoutAlignment) {
  const std::vector<std::uint8_t> raw = {0xFF, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0, 0x7F};
  // Read from an odd address: bytes 1..8 hold 1.0f and -2.0f.
  const auto v = f32_le(std::span(raw).subspan(1, 8));
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0], 1.0f);
  EXPECT_EQ(v[1], -2.0f);
  EXPECT_EQ(f32_le(std::span(raw).subspan(1, 9)).size(), 2u);  // a partial group is ignored
}

TEST(SystemAudio, ScriptedTapThroughTheSinkOntoTheBus) {
  const auto bus = std::make_shared<audio_source::AudioBus>(AUDIO_BUS_CAPACITY);
  auto rx = bus->subscribe();
  at::ScriptedAudioTap tap({.signal = at::TapSignal::Sine, .frequency_hz = 1000, .amplitude = 0.5f});
  ASSERT_TRUE(tap.start(AudioSink{bus}));
  EXPECT_EQ(tap.pump(10), 10u);
  std::vector<float> all;
  for (int i = 0; i < 10; ++i) {
    auto chunk = rx.try_recv();
    ASSERT_TRUE(chunk) << i;
    EXPECT_EQ(chunk->channels, 2);
    all.insert(all.end(), chunk->samples->begin(), chunk->samples->end());
  }
  ASSERT_EQ(all.size(), 2u * 4800);
  for (std::uint64_t f = 0; f < 4800; f += 37) {
    EXPECT_EQ(all[2 * f], tap.sample_at(f));
    EXPECT_EQ(all[2 * f + 1], tap.sample_at(f));
  }
  // A screen callback reaching the audio handler publishes nothing.
  AudioSink{bus}(at::OutputType::screen, at::AudioSampleBuffer{std::vector<at::AudioBuffer>{{1, bytes_of({1.0f})}}});
  EXPECT_FALSE(rx.try_recv());
}

TEST(SystemAudio, TapStartAndErrorScripts) {
  at::ScriptedAudioTap refused({.start_error = "The user declined TCCs for application, window, display capture"});
  auto r = refused.start([](at::OutputType, const at::AudioSampleBuffer&) {});
  ASSERT_FALSE(r);
  EXPECT_FALSE(refused.running());

  std::vector<std::string> errors;
  int outputs = 0;
  at::ScriptedAudioTap failing({.planar = true, .error_after = 3});
  ASSERT_TRUE(failing.start(
      [&](at::OutputType, const at::AudioSampleBuffer& sb) {
        ++outputs;
        const auto chunk = chunk_of(sb);  // planar silence: two planes of zeros
        ASSERT_TRUE(chunk);
        EXPECT_EQ(chunk->channels, 2);
        EXPECT_EQ(chunk->samples->size(), 960u);
        EXPECT_EQ(std::count(chunk->samples->begin(), chunk->samples->end(), 0.0f), 960);
      },
      [&](const std::string& e) { errors.push_back(e); }));
  EXPECT_EQ(failing.pump(10), 3u);
  EXPECT_EQ(outputs, 3);
  EXPECT_EQ(errors, std::vector<std::string>{"The stream was interrupted."});
  EXPECT_FALSE(failing.running());
  EXPECT_EQ(failing.pump(5), 0u);
}

TEST(DirtyRects, Clamp) {
  using media_core::frame::DamageRect;
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    double x, y, w, h;
    std::optional<DamageRect> out;
  };
  for (const auto& c : std::vector<Case>{
           {"negative origin, half rounds away", -5.4, 10.5, 30, 20, DamageRect{0, 11, 30, 20}},
           {"clipped at the corner", 95, 48, 20, 20, DamageRect{95, 48, 5, 2}},
           {"no width left", 100, 0, 10, 10, std::nullopt},
           {"0.4 pixel wide", 10, 10, 0.4, 10, std::nullopt},
           {"0.5 pixel wide rounds to 1", 10, 10, 0.5, 10, DamageRect{10, 10, 1, 10}},
           {"infinite size", 0, 0, inf, 10, std::nullopt},
           {"not a number", std::nan(""), 0, 10, 10, std::nullopt},
           {"huge origin", 1e300, 0, 10, 10, std::nullopt},
           {"huge size clamps without wrapping", 5, 5, 4294967295.0, 4294967295.0, DamageRect{5, 5, 95, 45}},
       }) {
    EXPECT_EQ(clamp_rect(c.x, c.y, c.w, c.h, 100, 50), c.out) << c.name;
  }
}

}  // namespace
}  // namespace tavric_host::capture_mac::sck_broadcast
