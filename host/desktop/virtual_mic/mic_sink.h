// The virtual microphone on the Mac: the `Sink` the host composition builds
// once holds the shared `MicCore`, the `MacOutput` that makes the virtual
// device the default input while a viewer's microphone is live, the driver
// installer, and the output thread "tavric-mic-out" that plays the queue into
// the device's output (the plug-in loops it back to its input).
//
//   Sink sink({});                                     // nothing runs yet
//   mic_core::Capture c = sink.begin_capture();        // may show the admin prompt once; starts "tavric-mic-out"
//   sink.push_packet(datagram, c.generation, c.capture);
//   sink.end_capture(c.capture);
//   if (!sink.microphone_offered()) ...                // viewers are not offered a microphone
//
// Rules:
// - The queue never plays to the system's default output: only a device named
//   by TAVRIC_MIC_OUT_DEVICE, else one whose name holds "tavric desktop mic",
//   else "blackhole". Without one the thread retries every 2 s.
// - The default input is put back at the last end unless the host user
//   picked another one meanwhile.
// - The driver is installed at most once a process, and only a bundle whose
//   files match the SHA-256 digests recorded when it was built; it is checked
//   in a private copy, and that copy is what the administrator step installs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/desktop/virtual_mic/mic_core.h"
#include "platform/mac/coreaudio/hal/hal.h"
#include "platform/runtime/poison_mutex.h"
#include "platform/runtime/thread.h"

namespace tavric_host::mic_sink {

using platform::mac::coreaudio::hal::AudioObjectID;

inline constexpr std::string_view DRIVER_NAME = "Tavric Desktop Microphone.driver";
inline constexpr std::string_view INSTALLED_DRIVER = "/Library/Audio/Plug-Ins/HAL/Tavric Desktop Microphone.driver";

// The first of `devices` whose name holds `needle` (case-insensitive).
std::optional<AudioObjectID> pick_output_device(std::span<const AudioObjectID> devices, std::string_view needle);
// The stream that plays `core` into the virtual device; `dead` is set by its
// error callback.
std::expected<std::unique_ptr<platform::mac::coreaudio::hal::OutputStream>, std::string> build_stream(
    mic_core::MicCore& core, const std::shared_ptr<std::atomic<bool>>& dead);

// What the default-input swap recorded, under "dev state".
struct DevSwitch {
  std::optional<AudioObjectID> switched_to;
  std::optional<AudioObjectID> previous;
};

class MacOutput final : public mic_core::MicOutput {
 public:
  explicit MacOutput(std::shared_ptr<std::atomic<bool>> live) : live_(std::move(live)) {}
  void acquire() override;
  void release() override;
  bool live() override { return live_->load(std::memory_order_acquire); }

 private:
  platform::runtime::PoisonMutex<DevSwitch> dev_;
  std::shared_ptr<std::atomic<bool>> live_;
};

// Waits `delay`; false once the loop is to stop.
using LoopWait = std::function<bool(std::chrono::milliseconds delay)>;
// The output thread's body: build, play, watch for a dead stream, rebuild,
// with 2 s between tries; returns when `wait` says stop.
void run_output_loop(mic_core::MicCore& core, std::atomic<bool>& live, const LoopWait& wait);

// One file of the driver bundle as built: its path inside the bundle
// ("Contents/Info.plist") and its SHA-256 digest in lower-case hex.
struct DriverFile {
  std::string path;
  std::string sha256;
};

// Whether `folder` holds exactly the files `digests` lists with those
// digests (no links, nothing else); the error names the first difference.
std::expected<void, std::string> verify_driver(const std::filesystem::path& folder,
                                               std::span<const DriverFile> digests);
// The files of the plug-in's bundle this host was built with (Contents/Info.plist
// and Contents/MacOS/Tavric Desktop Microphone), recorded at build time.
std::vector<DriverFile> built_driver_digests();
// The bundle beside `executable`: two folders up, then
// "Resources/Tavric Desktop Microphone.driver"; none without two parents.
std::optional<std::filesystem::path> bundled_driver_source(const std::filesystem::path& executable);
// The AppleScript run with administrator privileges; the source path is its
// first run argument, never part of its text.
std::string_view installer_script();

struct InstallSetup {
  std::filesystem::path installed{INSTALLED_DRIVER};
  // None: this program's own path.
  std::optional<std::filesystem::path> executable;
  // The bundle's files as recorded when it was built; none recorded: no install.
  std::vector<DriverFile> digests = built_driver_digests();
};

// The first-use driver installation; one attempt a process, whatever its end.
class DriverInstaller {
 public:
  explicit DriverInstaller(InstallSetup setup) : setup_(std::move(setup)) {}
  void ensure_driver_installed();
  // Whether something is at the installed path (the audio server loads it).
  bool installed() const;
  // Whether a first use would still install it: not installed, installing not
  // switched off, not tried yet, and a bundle that matches the digests beside
  // the program.
  bool can_install() const;

 private:
  void install_from(const std::filesystem::path& source);
  std::optional<std::filesystem::path> source() const;
  std::atomic<bool> attempted_{false};
  InstallSetup setup_;
};

class Sink {
 public:
  struct Options {
    InstallSetup install;
    // Off in tests that drive `run_output_loop` themselves.
    bool start_output_thread = true;
  };
  explicit Sink(Options options);
  // Stops the output thread and waits for it.
  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Runs the installation check, then begins a capture.
  mic_core::Capture begin_capture();
  void push_packet(std::span<const std::uint8_t> datagram, std::uint64_t generation, std::uint64_t capture);
  void end_capture(std::uint64_t capture);
  // Whether a viewer's microphone would reach the Mac's applications, so that
  // viewers are offered it: a virtual output device is there, or its driver is
  // installed, or a first use can still install it. Asked once per session.
  bool microphone_offered() const;

  mic_core::MicCore& core() noexcept { return core_; }
  MacOutput& output() noexcept { return output_; }

 private:
  bool wait(std::chrono::milliseconds delay);
  // Starts "tavric-mic-out" the first time it is called (not at all with `start_output_thread` off).
  void start_output_thread();

  mic_core::MicCore core_{"coreaudio"};
  std::shared_ptr<std::atomic<bool>> live_ = std::make_shared<std::atomic<bool>>(false);
  MacOutput output_{live_};
  DriverInstaller installer_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  bool start_output_thread_;
  std::once_flag output_started_;
  platform::runtime::Thread<void> thread_;
};

// One session's microphone on the shared sink, in the shape the session's
// capture guard and datagram reader use: begin answers the generation the
// reader is given, and the reader's datagrams carry this session's capture.
class SessionMicrophone {
 public:
  explicit SessionMicrophone(Sink& sink) : sink_(sink) {}
  std::uint64_t begin_capture();
  void end_capture();
  void push(std::span<const std::uint8_t> datagram, std::uint64_t generation);

 private:
  Sink& sink_;
  // Written before the generation is published to the reader, read after.
  std::atomic<std::uint64_t> capture_{0};
};

}  // namespace tavric_host::mic_sink
