#include "platform/mac/coreaudio/harness/plugin_device.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/mac/coreaudio/harness/audio_server.h"
#include "platform/runtime/thread.h"

namespace platform::mac::coreaudio::harness {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint16_t kChannels = 2;
constexpr auto kMostBehind = std::chrono::milliseconds(200);

}  // namespace

struct PlugInDevice::Io {
  std::mutex mu;
  std::condition_variable wake;
  bool stop = false;
  platform::runtime::Thread<void> thread;
};

namespace {

// The IO thread's body: one cycle of the plug-in per period of the device's
// clock, until told to stop.
void run_cycles(const AudioServer& server, std::mutex& mu, std::condition_variable& wake, const bool& stop,
                std::uint32_t rate, const hal::DataCallback& pull, const hal::InputCallback& input) {
  std::vector<float> out(std::size_t{kIoCycleFrames} * kChannels);
  std::vector<float> in(out.size());
  Clock::time_point anchor = Clock::now();
  std::uint64_t anchored_at = 0;
  for (std::uint64_t cycle = 0;; ++cycle) {
    const auto elapsed_ns = ((cycle - anchored_at) * kIoCycleFrames * 1'000'000'000ULL) / rate;
    const Clock::time_point due = anchor + std::chrono::nanoseconds(elapsed_ns);
    {
      std::unique_lock lock(mu);
      if (wake.wait_until(lock, due, [&stop] { return stop; })) return;
    }
    if (Clock::now() - due > kMostBehind) {
      anchor = Clock::now();
      anchored_at = cycle;
    }
    std::ranges::fill(out, 0.0F);
    pull(out);
    const IoRun run{kIoCycleFrames, 1, static_cast<Float64>(cycle * kIoCycleFrames), out, in, nullptr, nullptr};
    server.cycles(kPlugInDeviceObject, run);
    input(in);
  }
}

}  // namespace

PlugInDevice::PlugInDevice(std::unique_ptr<AudioServer> server) : server_(std::move(server)) {}

PlugInDevice::~PlugInDevice() { stop(); }

std::expected<std::string, std::string> PlugInDevice::name() const {
  const AudioObjectPropertyAddress address{four_cc("lnam"), kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  CFStringRef text = nullptr;
  // The data is one CFString reference.
  constexpr UInt32 kRefSize = sizeof(CFStringRef);  // NOLINT(bugprone-sizeof-expression): a reference's own size
  UInt32 written = 0;
  const OSStatus status = server_->table().GetPropertyData(server_->driver(), kPlugInDeviceObject, 0, &address, 0,
                                                           nullptr, kRefSize, &written, &text);
  if (status != 0 || written != kRefSize || text == nullptr) {
    return std::unexpected("the plug-in gives its device no name: " + std::to_string(status));
  }
  std::string name(cf_string_text(text));
  CFRelease(text);
  return name;
}

void PlugInDevice::start(const hal::StreamConfig& config, hal::DataCallback pull, hal::InputCallback input) {
  if (io_ || config.channels != kChannels || config.rate == 0) return;
  server_->table().StartIO(server_->driver(), kPlugInDeviceObject, 0);
  io_ = std::make_unique<Io>();
  io_->thread = platform::runtime::spawn_thread(
      "coreaudiod-io", [this, io = io_.get(), rate = config.rate, pull = std::move(pull), input = std::move(input)] {
        run_cycles(*server_, io->mu, io->wake, io->stop, rate, pull, input);
      });
  if (!io_->thread.joinable()) platform::runtime::panic("spawn coreaudiod-io thread");
}

void PlugInDevice::stop() {
  if (!io_) return;
  {
    std::lock_guard lock(io_->mu);
    io_->stop = true;
  }
  io_->wake.notify_all();
  (void)io_->thread.join();
  io_.reset();
  server_->table().StopIO(server_->driver(), kPlugInDeviceObject, 0);
}

std::expected<hal::AudioObjectID, std::string> serve_plug_in(const std::string& library,
                                                             const std::string& factory_name) {
  auto server = AudioServer::load(library, factory_name);
  if (!server) return std::unexpected(server.error());
  if (auto opened = (*server)->open(); !opened) return std::unexpected(opened.error());
  auto device = std::make_shared<PlugInDevice>(std::move(*server));
  auto name = device->name();
  if (!name) return std::unexpected(name.error());
  return hal::testing::add_device({.name = std::move(*name), .io = std::move(device)});
}

}  // namespace platform::mac::coreaudio::harness
