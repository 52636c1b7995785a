// The audio server serving a plug-in's device to the applications of the
// scripted Mac: `serve_plug_in` loads the plug-in through `AudioServer`, reads
// its device's name and puts that device in the CoreAudio client stand-in's
// world (`hal`). While an application's output stream plays on it, the
// server's IO thread "coreaudiod-io" runs the plug-in's IO cycle at the
// device's rate: StartIO, then for each cycle of 512 frames the stream's
// output pulled and written through the write-mix at the cycle's sample time,
// the input read back at the same sample time and handed to the input
// streams on the device (an application recording from it); StopIO when the
// stream goes.
//
//   auto id = serve_plug_in(TAVRIC_VIRTUAL_MIC_LIBRARY, "TavricMicDriver_Create");
//   // hal::device_name(*id) == "Tavric Desktop Microphone"
//   auto rec = hal::build_input_stream(*id, [](std::span<const float> in) { ... });
//
// Rules:
// - The cycles keep to the device's clock (the stream's rate) by the wall
//   clock; a thread that falls more than 200 ms behind starts its clock again
//   from now rather than running the missed cycles at once.
// - The device's stream format is the plug-in's: interleaved stereo 32-bit
//   float at 48 kHz; an output stream of another channel count is refused at
//   `start` (its IO does not run).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "platform/mac/coreaudio/hal/hal.h"

namespace platform::mac::coreaudio::harness {

class AudioServer;

inline constexpr std::uint32_t kPlugInDeviceObject = 3;
inline constexpr std::uint32_t kIoCycleFrames = 512;

// The plug-in's device as the audio server serves it; `hal::testing::DeviceIo`
// for the client stand-in's world.
class PlugInDevice final : public hal::testing::DeviceIo {
 public:
  explicit PlugInDevice(std::unique_ptr<AudioServer> server);
  ~PlugInDevice() override;
  PlugInDevice(const PlugInDevice&) = delete;
  PlugInDevice& operator=(const PlugInDevice&) = delete;

  // The device's name as the plug-in answers it; nothing when it does not.
  std::expected<std::string, std::string> name() const;
  void start(const hal::StreamConfig& config, hal::DataCallback pull, hal::InputCallback input) override;
  void stop() override;

 private:
  struct Io;
  std::unique_ptr<AudioServer> server_;
  std::unique_ptr<Io> io_;
};

// Loads the plug-in at `library`, opens it, and adds its device to the
// client's world under the name the plug-in gives it; the device's id there.
std::expected<hal::AudioObjectID, std::string> serve_plug_in(const std::string& library,
                                                             const std::string& factory_name);

}  // namespace platform::mac::coreaudio::harness
