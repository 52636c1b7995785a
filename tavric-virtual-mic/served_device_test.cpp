// The plug-in's device as the scripted Mac's audio server serves it to
// applications: an output stream playing on it is pulled through the plug-in's
// IO cycle, and an application recording from it hears what was played.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/mac/coreaudio/hal/hal.h"
#include "platform/mac/coreaudio/harness/plugin_device.h"

namespace {

namespace hal = platform::mac::coreaudio::hal;
namespace harness = platform::mac::coreaudio::harness;

// What a recording application heard: the first channel of every cycle.
struct Heard {
  std::mutex mu;
  std::condition_variable more;
  std::vector<float> samples;

  void take(std::span<const float> in) {
    {
      std::lock_guard lock(mu);
      for (std::size_t i = 0; i + 1 < in.size(); i += 2) samples.push_back(in[i]);
    }
    more.notify_all();
  }
  // Waits for `n` samples; the bound is only for a test that fails.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    return more.wait_for(lock, std::chrono::seconds(60), [&] { return samples.size() >= n; });
  }
  std::vector<float> copy() {
    std::lock_guard lock(mu);
    return samples;
  }
};

// The value the playing application writes into frame `k` of its output.
float ramp(std::size_t k) { return static_cast<float>(k % 997) / 997.0F; }

class ServedDevice : public ::testing::Test {
 protected:
  void SetUp() override { hal::testing::reset(); }
  void TearDown() override { hal::testing::reset(); }

  static hal::AudioObjectID serve() {
    auto served = harness::serve_plug_in(TAVRIC_VIRTUAL_MIC_LIBRARY, "TavricMicDriver_Create");
    EXPECT_TRUE(served.has_value()) << served.error();
    return served.value_or(0);
  }

  // Plays the ramp into `device` (stereo, both channels alike) until the
  // recording holds `n` samples; what the recording heard.
  static std::vector<float> play_and_record(hal::AudioObjectID device, std::size_t n) {
    Heard heard;
    auto recording = hal::build_input_stream(device, [&heard](std::span<const float> in) { heard.take(in); });
    EXPECT_TRUE(recording.has_value()) << recording.error();
    if (!recording) return {};
    EXPECT_TRUE((*recording)->play().has_value());
    std::size_t frame = 0;
    auto output = hal::build_output_stream(
        device, {.channels = 2, .rate = 48'000, .format = hal::SampleFormat::f32},
        [&frame](std::span<float> out) {
          for (std::size_t i = 0; i + 1 < out.size(); i += 2, ++frame) out[i] = out[i + 1] = ramp(frame);
        },
        [](const std::string&) {});
    EXPECT_TRUE(output.has_value()) << output.error();
    if (!output) return {};
    EXPECT_TRUE((*output)->play().has_value());
    EXPECT_TRUE(heard.wait_for(n)) << "the device's IO did not run";
    output->reset();  // the IO stops before the stream's callback goes
    return heard.copy();
  }
};

TEST_F(ServedDevice, IsThePlugInsOwnDeviceByName) {
  const auto device = serve();
  EXPECT_EQ(hal::device_name(device), std::optional<std::string>("Tavric Desktop Microphone"));
  const auto outputs = hal::output_devices();
  ASSERT_TRUE(outputs.has_value());
  EXPECT_EQ(*outputs, std::vector<hal::AudioObjectID>{device});
}

TEST_F(ServedDevice, TheInputGivesBackWhatIsPlayedSampleForSample) {
  const auto device = serve();
  // Two seconds: past the ring's 49,152 frames, so its wrap is crossed too.
  const auto heard = play_and_record(device, 96'000);
  ASSERT_GE(heard.size(), 96'000U);
  for (std::size_t k = 0; k < heard.size(); ++k) {
    ASSERT_EQ(heard[k], ramp(k)) << "frame " << k;
  }
}

TEST_F(ServedDevice, AStreamThatPlaysAgainStartsTheDeviceAfresh) {
  const auto device = serve();
  (void)play_and_record(device, 4'096);
  // The second run's StartIO zeroes the ring and its clock starts at 0 again:
  // the input is the second stream's from its first frame.
  const auto again = play_and_record(device, 4'096);
  ASSERT_GE(again.size(), 4'096U);
  for (std::size_t k = 0; k < 4'096; ++k) ASSERT_EQ(again[k], ramp(k)) << "frame " << k;
}

TEST_F(ServedDevice, InputIsReadOnlyFromADeviceAServerServes) {
  const hal::AudioObjectID scripted = hal::testing::add_device({.name = "MacBook Pro Microphone", .output = false});
  struct Case {
    hal::AudioObjectID device;
    std::string error;
  };
  for (const Case& c : {Case{scripted, "no audio server serves the device's input"}, Case{999, "no such device"}}) {
    const auto stream = hal::build_input_stream(c.device, [](std::span<const float>) {});
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error(), c.error);
  }
}

TEST_F(ServedDevice, APlugInThatDoesNotLoadAddsNoDevice) {
  const auto served = harness::serve_plug_in("/nonexistent/plug-in.so", "TavricMicDriver_Create");
  ASSERT_FALSE(served.has_value());
  EXPECT_NE(served.error().find("/nonexistent/plug-in.so"), std::string::npos) << served.error();
  EXPECT_EQ(hal::devices(), std::optional<std::vector<hal::AudioObjectID>>(std::vector<hal::AudioObjectID>{}));
}

}  // namespace
