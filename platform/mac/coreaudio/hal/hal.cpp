/*
 * Plays the part of the audio hardware layer from one process-wide table of scripted devices.
 * Tests add devices, and the code under test lists them, picks a default input and builds streams
 * on them. Playing an output stream makes it the current one and starts the device's IO if it has
 * one; that IO pulls samples from the stream and hands input to the recordings on the same device.
 * Without such IO, a test pulls samples itself with render. One mutex guards the devices and the
 * current stream, a second the recordings.
 */
#include "platform/mac/coreaudio/hal/hal.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

namespace platform::mac::coreaudio::hal {

namespace {

// The callbacks are shared so that render or fail_playing_stream can keep one alive after dropping
// the lock, even if its stream is destroyed meanwhile. The owner is only compared, to tell which
// stream made the entry.
struct Playing {
  AudioObjectID device = 0;
  StreamConfig config;
  std::shared_ptr<DataCallback> data;
  std::shared_ptr<ErrorCallback> error;
  const void* owner = nullptr;
};

struct Recording {
  AudioObjectID device = 0;
  const void* owner = nullptr;
  InputCallback data;
};

struct World {
  std::mutex mu;
  // Held while input is handed out, so a recording that goes waits for a
  // hand-out in progress; never taken with `mu` held.
  std::mutex input_mu;
  std::vector<Recording> recordings;
  std::map<AudioObjectID, testing::Device> devices;
  // Ids only count up, even across reset, so an id kept from a removed device does not match a
  // newer one. Zero is left free to mean no device.
  AudioObjectID next_id = 40;
  AudioObjectID default_input = 0;
  bool fail_set_default = false;
  bool fail_listing = false;
  // At most one output stream counts as playing; a later play replaces the entry.
  std::optional<Playing> playing;
  std::size_t built = 0;
};

World& world() {
  static World w;
  return w;
}

class ScriptedStream final : public OutputStream {
 public:
  ScriptedStream(AudioObjectID device, StreamConfig config, DataCallback data, ErrorCallback error)
      : playing_{device, config, std::make_shared<DataCallback>(std::move(data)),
                 std::make_shared<ErrorCallback>(std::move(error)), this} {}
  // The stream's own address is its owner mark, so a copy would carry the mark of another object.
  ScriptedStream(const ScriptedStream&) = delete;
  ScriptedStream& operator=(const ScriptedStream&) = delete;
  ~ScriptedStream() override {
    // The server's IO ends before the callback it pulls goes.
    if (io_) io_->stop();
    std::lock_guard lock(world().mu);
    // Clears the entry only if it is still this stream's: if A plays, then B plays, destroying A
    // leaves B current.
    if (world().playing && world().playing->owner == this) world().playing.reset();
  }

  std::expected<void, std::string> play() override {
    // Taken out under the lock and started after it, because the started IO can hand out input,
    // which takes input_mu, and that must not happen with mu held.
    std::shared_ptr<testing::DeviceIo> io;
    {
      std::lock_guard lock(world().mu);
      const auto it = world().devices.find(playing_.device);
      if (it == world().devices.end()) return std::unexpected("the device is gone");
      if (it->second.play_fails) return std::unexpected("the device refused to start");
      world().playing = playing_;
      io = it->second.io;
    }
    // A second play makes this stream current again but does not start its IO twice.
    if (io && !io_) {
      io_ = std::move(io);
      // The pull callback holds a share of the data callback and the input callback just the
      // device id, so neither refers to this stream object.
      io_->start(
          playing_.config, [data = playing_.data](std::span<float> out) { (*data)(out); },
          [device = playing_.device](std::span<const float> in) { hand_out_input(device, in); });
    }
    return {};
  }

 private:
  static void hand_out_input(AudioObjectID device, std::span<const float> in) {
    // Stays locked while the callbacks run, so an input callback must not play or destroy an input
    // stream: that would lock the same mutex again on the same thread.
    std::lock_guard lock(world().input_mu);
    for (const Recording& r : world().recordings) {
      if (r.device == device) r.data(in);
    }
  }

  Playing playing_;
  std::shared_ptr<testing::DeviceIo> io_;
};

class ScriptedInput final : public InputStream {
 public:
  ScriptedInput(AudioObjectID device, InputCallback data) : device_(device), data_(std::move(data)) {}
  ScriptedInput(const ScriptedInput&) = delete;
  ScriptedInput& operator=(const ScriptedInput&) = delete;
  ~ScriptedInput() override {
    // Once this lock is held no hand-out is running, and after the erase no later one can reach
    // the callback.
    std::lock_guard lock(world().input_mu);
    std::erase_if(world().recordings, [this](const Recording& r) { return r.owner == this; });
  }

  std::expected<void, std::string> play() override {
    std::lock_guard lock(world().input_mu);
    // A second play changes nothing; a second entry would deliver the same input twice.
    if (std::ranges::any_of(world().recordings, [this](const Recording& r) { return r.owner == this; })) return {};
    world().recordings.push_back({device_, this, data_});
    return {};
  }

 private:
  AudioObjectID device_;
  InputCallback data_;
};

}  // namespace

std::string_view format_name(SampleFormat format) noexcept { return format == SampleFormat::f32 ? "f32" : "i16"; }

// Nothing means that the listing failed, while an empty list means that there are no devices.
std::optional<std::vector<AudioObjectID>> devices() {
  std::lock_guard lock(world().mu);
  if (world().fail_listing) return std::nullopt;
  std::vector<AudioObjectID> out;
  // The map is ordered by id and ids count up, so devices come out in the order they were added.
  for (const auto& [id, d] : world().devices) out.push_back(id);
  return out;
}

std::optional<std::string> device_name(AudioObjectID device) {
  std::lock_guard lock(world().mu);
  const auto it = world().devices.find(device);
  if (it == world().devices.end()) return std::nullopt;
  return it->second.name;
}

std::expected<std::vector<AudioObjectID>, std::string> output_devices() {
  std::lock_guard lock(world().mu);
  if (world().fail_listing) return std::unexpected("the device list could not be read");
  std::vector<AudioObjectID> out;
  for (const auto& [id, d] : world().devices) {
    if (d.output) out.push_back(id);
  }
  return out;
}

std::vector<ConfigRange> supported_output_configs(AudioObjectID device) {
  std::lock_guard lock(world().mu);
  const auto it = world().devices.find(device);
  // An unknown device gives an empty list, the same answer as a device without configurations.
  return it == world().devices.end() ? std::vector<ConfigRange>{} : it->second.configs;
}

std::optional<StreamConfig> default_output_config(AudioObjectID device) {
  std::lock_guard lock(world().mu);
  const auto it = world().devices.find(device);
  if (it == world().devices.end()) return std::nullopt;
  return it->second.default_config;
}

std::optional<AudioObjectID> default_input() {
  std::lock_guard lock(world().mu);
  if (world().default_input == 0) return std::nullopt;
  return world().default_input;
}

bool set_default_input(AudioObjectID device) {
  std::lock_guard lock(world().mu);
  // A refusal leaves the earlier default in place.
  if (world().fail_set_default || !world().devices.contains(device)) return false;
  world().default_input = device;
  return true;
}

// Fails for a missing device or one scripted not to open, and only a success raises the count. The
// device may still go before play, which therefore looks it up again.
std::expected<std::unique_ptr<OutputStream>, std::string> build_output_stream(AudioObjectID device,
                                                                              const StreamConfig& config,
                                                                              DataCallback data, ErrorCallback error) {
  {
    std::lock_guard lock(world().mu);
    const auto it = world().devices.find(device);
    if (it == world().devices.end()) return std::unexpected("no such device");
    if (it->second.open_fails) return std::unexpected("the device could not be opened");
    ++world().built;
  }
  return std::make_unique<ScriptedStream>(device, config, std::move(data), std::move(error));
}

std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(AudioObjectID device, InputCallback data) {
  {
    std::lock_guard lock(world().mu);
    const auto it = world().devices.find(device);
    if (it == world().devices.end()) return std::unexpected("no such device");
    // Input arrives only through a device's IO, so a device without one cannot be recorded. That
    // IO is started by an output stream playing on the same device, so an input stream alone
    // receives nothing.
    if (!it->second.io) return std::unexpected("no audio server serves the device's input");
  }
  return std::make_unique<ScriptedInput>(device, std::move(data));
}

namespace testing {

// Ids keep counting, and recordings are left to their input streams, whose destructors take them
// out.
void reset() {
  std::lock_guard lock(world().mu);
  world().devices.clear();
  world().default_input = 0;
  world().fail_set_default = false;
  world().fail_listing = false;
  world().playing.reset();
  world().built = 0;
}

AudioObjectID add_device(Device device) {
  std::lock_guard lock(world().mu);
  const AudioObjectID id = world().next_id++;
  world().devices.emplace(id, std::move(device));
  return id;
}

void remove_device(AudioObjectID device) {
  std::lock_guard lock(world().mu);
  // The default input and the current stream keep naming the removed device; a later play on it
  // reports that the device is gone.
  world().devices.erase(device);
}

void user_sets_default_input(AudioObjectID device) {
  std::lock_guard lock(world().mu);
  // Stored without the checks of set_default_input, so it works even while that one is scripted to
  // fail.
  world().default_input = device;
}

void fail_set_default_input(bool fail) {
  std::lock_guard lock(world().mu);
  world().fail_set_default = fail;
}

void fail_listing(bool fail) {
  std::lock_guard lock(world().mu);
  world().fail_listing = fail;
}

bool render(std::size_t frames, std::vector<float>& out) {
  std::shared_ptr<DataCallback> data;
  std::size_t channels = 0;
  {
    std::lock_guard lock(world().mu);
    if (!world().playing) return false;
    // Copies the share and releases the lock before the call, so the callback may use the
    // functions here that take mu.
    data = world().playing->data;
    channels = world().playing->config.channels;
  }
  // Sized in samples, not frames: 480 frames of 2 channels make 960. The zeros mean that whatever
  // the callback leaves unwritten is silence. With nothing playing, the buffer is not touched.
  out.assign(frames * channels, 0.0F);
  (*data)(out);
  return true;
}

bool fail_playing_stream(const std::string& error) {
  std::shared_ptr<ErrorCallback> on_error;
  {
    std::lock_guard lock(world().mu);
    if (!world().playing) return false;
    // The callback runs on the caller's thread without the lock, so it may destroy the failed
    // stream or build another. Reporting the error does not itself end the playing entry.
    on_error = world().playing->error;
  }
  (*on_error)(error);
  return true;
}

AudioObjectID playing_device() {
  std::lock_guard lock(world().mu);
  return world().playing ? world().playing->device : 0;
}

std::size_t streams_built() {
  std::lock_guard lock(world().mu);
  // Counts output streams built since the last reset, including those already destroyed; input
  // streams are not counted.
  return world().built;
}

}  // namespace testing

}  // namespace platform::mac::coreaudio::hal
