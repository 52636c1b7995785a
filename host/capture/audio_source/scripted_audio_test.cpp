/*
 * Checks the scripted audio from the switch text, through the computed samples, to a live feed on
 * a bus. The first two tests call pure functions; the last one starts the real thread and relies
 * on its destructor to join.
 */
#include "host/capture/audio_source/scripted_audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace tavric_host::audio_source {
namespace {

TEST(ScriptedAudioTest, TheSwitchNamesTheSignalOrIsRefused) {
  struct Case {
    std::optional<std::string> value;
    std::optional<ScriptedSignal> signal;
    bool refused;
  };
  // The "Sine" row pins that the match is case-sensitive, and the empty string counts as unset
  // rather than as an error.
  const Case cases[] = {
      {std::nullopt, std::nullopt, false},         {"", std::nullopt, false},    {"sine", ScriptedSignal::Sine, false},
      {"silence", ScriptedSignal::Silence, false}, {"Sine", std::nullopt, true}, {"noise", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    const auto got = scripted_audio_from(platform::env::Value::of(c.value));
    ASSERT_EQ(got.has_value(), !c.refused);
    if (got) EXPECT_EQ(*got, c.signal);
    if (!got) EXPECT_TRUE(got.error().starts_with("TAVRIC_SCRIPTED_AUDIO must be \"sine\" or \"silence\""));
  }
}

TEST(ScriptedAudioTest, ChunksAreTenMillisecondsOfStereoWithAContinuousSine) {
  const auto a = scripted_chunk(ScriptedSignal::Sine, 0);
  const auto b = scripted_chunk(ScriptedSignal::Sine, 1);
  ASSERT_EQ(a.size(), 960U);
  // Left equals right; the second chunk goes on where the first ended.
  for (std::size_t i = 0; i < a.size(); i += 2) EXPECT_EQ(a[i], a[i + 1]);
  const double step = 2.0 * 3.14159265358979 * 1'000.0 / 48'000.0;
  // Frame 480 is ten whole 48-frame periods in, so the expected value is practically 0.
  EXPECT_NEAR(b[0], 0.25 * std::sin(480 * step), 1e-5);
  // The peak falls on frame 12, a quarter of the period, where the sine is 1 and the sample equals
  // the amplitude.
  EXPECT_NEAR(*std::ranges::max_element(a), 0.25, 1e-3);
  const auto quiet = scripted_chunk(ScriptedSignal::Silence, 7);
  EXPECT_TRUE(std::ranges::all_of(quiet, [](float v) { return v == 0.0F; }));
}

TEST(ScriptedAudioTest, TheFeedPublishesUntilDestroyed) {
  AudioBus bus;
  // The subscription has to exist before the feed, which is already gone by the time the test
  // reads.
  auto rx = bus.subscribe();
  { ScriptedAudio feed(ScriptedSignal::Sine, bus); }  // the first chunk goes out at once
  // The thread publishes before it first looks at the stop flag and the destructor joins it, so
  // one chunk is waiting here and a non-blocking read is enough.
  const auto got = rx.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->channels, 2);
  EXPECT_EQ(got->samples->size(), 960U);
}

}  // namespace
}  // namespace tavric_host::audio_source
