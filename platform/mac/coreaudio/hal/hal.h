// The CoreAudio client calls the host makes of the audio system, over a
// scripted world of devices: the device list and names (the system object's
// device list, each device's name), the default input device, and output
// streams that pull interleaved 32-bit floats from a data callback.
//
//   for (AudioObjectID id : devices()) if (auto n = device_name(id)) ...
//   auto s = build_output_stream(id, config, [&](std::span<float> out) { ... }, on_error);
//   if (s) (*s)->play();
//
// Tests script the world (`testing::`): devices appear and vanish, the host
// user changes the default input, setting it fails, a playing stream errors,
// and `render` runs the playing stream's callback on the calling thread.
// A device may instead be served by an audio server (`testing::DeviceIo`,
// the harness's plug-in device): while an output stream plays on it the
// server pulls it in IO cycles, and the input streams on it are handed what
// each cycle's input gave, as an application recording from it is.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::mac::coreaudio::hal {

using AudioObjectID = std::uint32_t;

enum class SampleFormat { f32, i16 };
std::string_view format_name(SampleFormat format) noexcept;

struct ConfigRange {
  std::uint16_t channels = 2;
  SampleFormat format = SampleFormat::f32;
  std::uint32_t min_rate = 48'000;
  std::uint32_t max_rate = 48'000;
};

struct StreamConfig {
  std::uint16_t channels = 2;
  std::uint32_t rate = 48'000;
  SampleFormat format = SampleFormat::f32;
};

// Every device of the system, in list order; nothing when the listing fails.
std::optional<std::vector<AudioObjectID>> devices();
std::optional<std::string> device_name(AudioObjectID device);
// The devices that can play, in list order; an error text when listing fails.
std::expected<std::vector<AudioObjectID>, std::string> output_devices();
std::vector<ConfigRange> supported_output_configs(AudioObjectID device);
std::optional<StreamConfig> default_output_config(AudioObjectID device);

// The system's default input; nothing when it cannot be read.
std::optional<AudioObjectID> default_input();
bool set_default_input(AudioObjectID device);

class OutputStream {
 public:
  virtual ~OutputStream() = default;
  virtual std::expected<void, std::string> play() = 0;
};
using DataCallback = std::function<void(std::span<float> interleaved)>;
using ErrorCallback = std::function<void(const std::string& error)>;
std::expected<std::unique_ptr<OutputStream>, std::string> build_output_stream(AudioObjectID device,
                                                                              const StreamConfig& config,
                                                                              DataCallback data, ErrorCallback error);

// An application's recording from a device's input: `data` is handed each IO
// cycle's input, interleaved, on the device's IO thread, from `play` until the
// stream goes.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual std::expected<void, std::string> play() = 0;
};
using InputCallback = std::function<void(std::span<const float> interleaved)>;
// An error when the device is gone or no audio server serves its input.
std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(AudioObjectID device, InputCallback data);

namespace testing {

// What an audio server does for a device it serves. `start` is called when an
// output stream starts playing on the device: the server then pulls `pull` for
// each cycle's output (interleaved, the stream's channels) and hands each
// cycle's input to `input`, on a thread of its own, until `stop` (called
// before the stream goes, never with the world's lock held) returns.
class DeviceIo {
 public:
  virtual ~DeviceIo() = default;
  virtual void start(const StreamConfig& config, DataCallback pull, InputCallback input) = 0;
  virtual void stop() = 0;
};

struct Device {
  std::optional<std::string> name;  // none: the name cannot be read
  bool output = true;
  std::vector<ConfigRange> configs{ConfigRange{}};
  std::optional<StreamConfig> default_config = StreamConfig{};
  bool open_fails = false;
  bool play_fails = false;
  // Set: an audio server serves the device (its output is pulled, its input readable).
  std::shared_ptr<DeviceIo> io;
};

// An empty world, default input 0 (unreadable).
void reset();
AudioObjectID add_device(Device device);
void remove_device(AudioObjectID device);
// The host user (or anyone else) picks a default input.
void user_sets_default_input(AudioObjectID device);
void fail_set_default_input(bool fail);
void fail_listing(bool fail);
// Runs the playing stream's data callback with `frames` frames; false when
// none plays. The buffer is the stream's channels × frames floats.
bool render(std::size_t frames, std::vector<float>& out);
// The playing stream's error callback fires.
bool fail_playing_stream(const std::string& error);
// The device of the playing stream (0: none), and how many streams were built.
AudioObjectID playing_device();
std::size_t streams_built();

}  // namespace testing

}  // namespace platform::mac::coreaudio::hal
